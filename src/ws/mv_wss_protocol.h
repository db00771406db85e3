// WebSocket protocol framework: an object layer over the lws protocol table.
//
// lws dispatches every connection event through a table of protocol entries,
// each with a plain function callback. Handlers of the image-streaming
// protocols are WssProtocol objects instead: their table entries carry the
// shared dispatcher `wss_protocol_dispatch` and the handler object in
// `user`, and the dispatcher turns each lws event into a virtual call. The register protocols
// and the HTTP file server keep plain callbacks in the same table.
//
// Threads: everything here runs on the main thread (inside lws_service or
// the service loop); nothing is locked.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mv_peer_watch.h"

class WssProtocol;

// One open connection of a WssProtocol. Created by the handler on the
// established event (its address goes into the connection's per-session
// slot) and deleted on the closed event.
class WssSession {
 public:
  WssSession(WssProtocol* protocol, lws* wsi) : wsi_(wsi), protocol_(protocol) {}
  virtual ~WssSession() = default;
  WssSession(const WssSession&) = delete;
  WssSession& operator=(const WssSession&) = delete;

  virtual WssProtocol* protocol() const { return protocol_; }
  virtual lws* wsi() const { return wsi_; }

  // Forces the connection's socket down. lws notices the dead socket in its
  // own time and delivers the closed event then; this object stays valid
  // until that event. Failures are logged, not returned.
  void shutdown_connection();

  // Whether its client left while lws holds bytes for it (mv_peer_watch.h);
  // the dispatcher keeps it around writable callbacks, the protocol looks
  // once per pass.
  mv_ws::PeerWatch& peer_watch() { return peer_watch_; }

 private:
  lws* wsi_;
  WssProtocol* protocol_;
  mv_ws::PeerWatch peer_watch_;
};

// Handler of one sub-protocol. Every operation returns 0 to let the
// connection go on; anything else makes lws refuse (accept) or close it.
class WssProtocol {
 public:
  // Fills `entry` (a slot of the lws protocol table, which must outlive the
  // lws context) with the dispatcher, this object as `user`, a per-session
  // size of one session pointer and the name "unspecified"; the subclass
  // then writes its own name and buffer sizes into the same entry.
  explicit WssProtocol(lws_protocols* entry);
  virtual ~WssProtocol() = default;
  WssProtocol(const WssProtocol&) = delete;
  WssProtocol& operator=(const WssProtocol&) = delete;

  // lws's protocol filter, before the handshake completes. `session` is the
  // connection's per-session slot (no session exists yet).
  virtual int accept(lws* wsi, WssSession** session);
  // `session` is the per-session slot: established stores the new session
  // there, closed deletes it and clears the slot.
  virtual int established(lws* wsi, WssSession** session) = 0;
  virtual int closed(lws* wsi, WssSession** session) = 0;
  // Once per protocol when the lws context is destroyed; `session` is
  // whatever lws hands over (normally null).
  virtual int destroy(lws* wsi, WssSession* session) = 0;
  virtual int writable(lws* wsi, WssSession* session) = 0;
  virtual int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) = 0;

 protected:
  std::vector<WssSession*> sessions;  // open connections, in connection order
};

// The dispatcher installed in the table entries of WssProtocol handlers:
// routes established, closed, receive, server-writeable, protocol filter and
// protocol-destroy events to the entry's handler object; every other event
// is answered 0 without touching the handler. Around a session's writable
// callback it keeps the session's peer watch (mv_peer_watch.h).
int wss_protocol_dispatch(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
