// The playback protocol ("mv-playback-protocol").
//
// A client is a listener from the moment it connects: while the camera is
// ready for playback (camera state 8 with part state 3) it receives, from
// the next frame start on, every frame the camera plays back into the image
// ring, in the same frame transfer format as live view. Whatever it sends
// is ignored.
//
// The protocol switches the camera's local streaming
// (GIGE_REG_LOCALSTREAM_CONTROL) to 1 + bit 0 of GIGE_REG_PB_CONTROL (the
// ring's two playback modes) while the camera is ready and somebody
// listens, and to 0 when the camera stops being ready or the last listener
// leaves.
//
// Threads: every handler and process_consumer run on the service thread;
// on_playback_event runs on the Camera Server event thread (between
// register_events and unregister_events, which main calls);
// release_image_memory_buffer runs on the acquisition thread. `pb_mutex`
// (a leaf lock: nothing else is locked while it is held, and no Camera
// Server request is made under it) guards pb_eval_state, the three register
// copies, pb_is_playback and pb_mode; the event thread and the worker wake
// the service loop with service_wake(). The service thread alone writes
// pb_is_playback and pb_mode, so it reads them without the lock in
// established and closed. `sessions` and the session states are service
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mv_newest_stream.h"

class PlaybackSession : public StreamingSession {
 public:
  using StreamingSession::StreamingSession;
};

class mvWSSPlaybackProtocol : public NewestFrameStream {
 public:
  static constexpr const char* NAME = "mv-playback-protocol";
  static constexpr size_t RX_BUFFER_SIZE = 0xC000;
  // Whole fragments per send, as the download (see there).
  static constexpr size_t TX_PACKET_SIZE = 0x11000;

  // pb_eval_state values.
  enum : int { EVAL_UNREAD = 0, EVAL_READ = 1, EVAL_PENDING = 2, EVAL_DONE = 3 };

  // Fills `entry` (table entry 4).
  explicit mvWSSPlaybackProtocol(lws_protocols* entry);

  // Follows the playback registers from now on (on_playback_event), until
  // unregister_events. Main calls both, after the protocol table is built
  // and before it goes; register_events waits for the Camera Server's
  // subscription.
  void register_events();
  void unregister_events();

  int established(lws* wsi, WssSession** session) override;
  int closed(lws* wsi, WssSession** session) override;
  int writable(lws* wsi, WssSession* session) override;
  // Evaluates the playback registers (switching local streaming when the
  // result changed), then runs the common consumer step.
  void process_consumer() override;

  // Camera Server event callback (event thread), the handler as context.
  // Follows GIGE_REG_CAMERA_STATE, GIGE_REG_PART_STATE and bit 0 of
  // GIGE_REG_PB_CONTROL once the first evaluation has read them; a change marks the evaluation pending and wakes the
  // service loop. An event before the first read has ended makes the
  // first read happen again.
  static void on_playback_event(void* handler, int reg, int value);

 private:
  // The Camera Server requests run on its worker (cs_post_job), never on
  // the service thread; these post them.
  void read_registers();
  void read_registers_now();  // worker
  // The evaluation table: updates the flags (lock held) and returns the
  // local stream value to write, or -1 for none.
  int evaluate_locked();
  void write_local_stream(int value);
  // Also switches local streaming off when the last listener leaves.
  void session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t) override;

  std::mutex pb_mutex;
  int pb_eval_state = EVAL_UNREAD;  // pb_mutex
  bool pb_is_playback = false;      // pb_mutex; written by the service thread only
  uint8_t pb_mode = 0;              // pb_mutex; written by the service thread only
  int pb_camera_state = 0;          // pb_mutex
  int pb_control = 0;               // pb_mutex
  int pb_part_state = 0;            // pb_mutex
  bool pb_event_while_reading = false;  // pb_mutex; a followed event came while still unread
  bool pb_reading = false;  // pb_mutex; a read of the registers is posted and not yet done
  bool pb_resync = false;   // pb_mutex; the Camera Server came back: read again, switch on again
};
