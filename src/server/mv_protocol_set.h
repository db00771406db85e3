// The program's set of protocols: the lws protocol table and the handler of
// every sub-protocol. The one place that knows every concrete protocol; the
// service loop reaches it for its per-pass writable requests.
//
// Threads: main thread only.
#pragma once

#include <libwebsockets.h>

#include <optional>

class mvWSSDownloadProtocol;
class mvWSSLiveViewProtocol;
class mvWSSPlaybackProtocol;

// Owner of the lws protocol table and of every protocol handler. The one
// instance has static storage and is never destroyed before exit.
class ProtocolSet {
 public:
  enum : int { NOT_CREATED = 0, CREATED = 1, CREATION_FAILED = 2 };

  static ProtocolSet* instance();

  // Fills the table and creates the handlers; call once, after the Camera
  // Server link is connected. Returns CREATED or CREATION_FAILED.
  int create();
  // Points the context-creation record's protocol list at the table (no-op
  // for null). The table stays valid for the life of the process.
  void attach(lws_context_creation_info* info) const;
  // Once per service-loop pass: asks for writable callbacks on the
  // connections that may have something to send: the register protocols'
  // and the HTTP door's requests whose credentials verdict came.
  void kick_writable(lws_context* ctx) const;

  int state() const { return state_; }

  // The streaming handlers; null until created.
  mvWSSLiveViewProtocol* live_view() const { return live_view_; }
  mvWSSPlaybackProtocol* playback() const { return playback_; }
  mvWSSDownloadProtocol* download() const { return download_; }

 private:
  // Registration records of the plain-callback protocols: each fills its
  // table entry (when given one) and records in `ready` whether it did.
  struct HttpRegistration {
    explicit HttpRegistration(lws_protocols* entry);
    bool ready = false;
  };
  struct MrpRegistration {
    explicit MrpRegistration(lws_protocols* entry);
    bool ready = false;
  };
  // Ready only when the listener set-up (which registers its Camera Server
  // callback) succeeded as well.
  struct ListenerRegistration {
    explicit ListenerRegistration(lws_protocols* entry);
    bool ready = false;
  };

  void register_table_entries();

  int state_ = NOT_CREATED;
  std::optional<HttpRegistration> http_;  // table entry 0
  std::optional<MrpRegistration> mrp_;    // table entry 1
  std::optional<ListenerRegistration> listener_;  // table entry 2
  // The streaming handlers, never deleted.
  mvWSSLiveViewProtocol* live_view_ = nullptr;  // entry 3
  mvWSSPlaybackProtocol* playback_ = nullptr;   // entry 4
  mvWSSDownloadProtocol* download_ = nullptr;   // entry 5
  // Entry 6 is the service loop's wake-up watch (service_wake_entry).
};
