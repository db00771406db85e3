// The live view protocol ("mv-liveview-protocol").
//
// A client connects and sends {"liveview":"ON"}; from the start of the next
// frame on it receives every live frame the acquisition thread takes from
// the image ring, each as a 12-byte header message followed by one binary
// data message (fragmented every 65536 image bytes). A value
// beginning with "OFF" stops it after the frame in progress. Nothing is ever
// answered.
//
// The protocol also switches the camera's local streaming
// (GIGE_REG_LOCALSTREAM_CONTROL = 4) on while at least one client listens
// and the camera state (GIGE_REG_CAMERA_STATE 1, 2 or 4) allows live view,
// and off (0) otherwise, so the camera feeds the ring only when somebody
// watches.
//
// Threads: every handler and process_consumer run on the service thread;
// on_liveview_event runs on the Camera Server event thread (between
// register_events and unregister_events, which main calls);
// next_live_frame_number and release_image_memory_buffer run on the
// acquisition thread. The service thread alone touches `sessions`, the
// session states and `cs_is_liveview`; `cs_is_liveview_update` is an atomic
// written by the event thread and the Camera Server worker and read by the
// service thread; `live_frame_count` belongs to the acquisition thread.
// `state_mutex` (a leaf lock) orders the worker's read of the camera state
// against the events, so an older value read never overwrites a newer one
// an event brought. Both wake the service loop with service_wake().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mv_newest_stream.h"

class LiveViewSession : public StreamingSession {
 public:
  using StreamingSession::StreamingSession;
};

class mvWSSLiveViewProtocol : public NewestFrameStream {
 public:
  static constexpr const char* NAME = "mv-liveview-protocol";
  static constexpr size_t RX_BUFFER_SIZE = 0xC000;
  // A whole fragment (64 KiB, the image header and the framing) per send.
  static constexpr size_t TX_PACKET_SIZE = 0x11000;

  // Fills `entry` (table entry 3).
  explicit mvWSSLiveViewProtocol(lws_protocols* entry);

  // Follows the camera state from now on (on_liveview_event), until
  // unregister_events. Main calls both, after the protocol table is built
  // and before it goes; register_events waits for the Camera Server's
  // subscription.
  void register_events();
  void unregister_events();

  int established(lws* wsi, WssSession** session) override;
  int closed(lws* wsi, WssSession** session) override;
  int writable(lws* wsi, WssSession* session) override;
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override;
  // Local stream control, then the common consumer step.
  void process_consumer() override;

  // Camera-state handler: a cs_event_callback with the handler as context.
  // Only GIGE_REG_CAMERA_STATE (and the Camera Server's return) counts.
  static void on_liveview_event(void* handler, int reg, int value);

  // Acquisition thread: the number of the next live image (1, 2, 3, ...;
  // wraps modulo 2^32).
  uint32_t next_live_frame_number() { return ++live_frame_count; }

 private:
  // The Camera Server requests run on its worker (cs_post_job), never on
  // the service thread; these post them.
  void read_camera_state();
  void read_camera_state_now();  // worker
  // state_mutex held.
  void publish_camera_state(int value);
  void switch_on();
  void switch_off();
  void on_request(StreamingSession* session, const char* value);

  bool cs_is_liveview = false;                      // service thread
  std::atomic<bool> cs_is_liveview_update{false};  // event thread writes, service thread reads
  uint32_t live_frame_count = 0;                    // acquisition thread
  std::atomic<bool> resync_pending{false};  // the Camera Server came back: the service thread switches on again
  std::mutex state_mutex;             // see above
  uint64_t camera_state_events = 0;  // state_mutex; camera state events seen
};
