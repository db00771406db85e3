// The live view protocol ("mv-liveview-protocol").
//
// A client connects and sends {"liveview":"ON"}; from the start of the next
// frame on it receives every live frame the acquisition thread takes from
// the image ring, each as a 12-byte header message followed by one binary
// data message (fragmented every 65536 image bytes). A value
// beginning with "OFF" stops it after the frame in progress.
//
// A client may ask for JPEG frames instead ("encoding":"jpeg", with
// "quality" and "scale"; mv_liveview_request.h): its session then writes
// the encoded frames JpegFrames makes, laid out as raw frames are (the
// image header, then one JPEG file), through the same send path. A request
// that cannot be met is answered with one text message {"error":"..."},
// the only thing the protocol ever answers, and only to clients that used
// those keys; a client that names none of them is served as always.
//
// The protocol also switches the camera's local streaming
// (GIGE_REG_LOCALSTREAM_CONTROL = 4) on while at least one viewer watches
// (a listening session, or an HTTP compressed viewer of /stream.mjpeg or
// /snapshot.jpg) and the camera state (GIGE_REG_CAMERA_STATE 1, 2 or 4)
// allows live view, and off (0) otherwise, so the camera feeds the ring
// only when somebody watches.
//
// Threads: every handler and process_consumer run on the service thread;
// on_liveview_event runs on the Camera Server event thread (between
// register_events and unregister_events, which main calls);
// next_live_frame_number and release_image_memory_buffer run on the
// acquisition thread. The service thread alone touches `sessions`, the
// session states and `cs_is_liveview`; `cs_is_liveview_update` is an atomic
// written by the event thread and the Camera Server worker and read by the
// service thread; `live_frame_count` belongs to the acquisition thread.
// The JPEG encoder's thread belongs to `jpeg_` (see mv_jpeg_frames.h); main
// stops it (jpeg_frames().stop()) before the acquisition object goes.
// `state_mutex` (a leaf lock) orders the worker's read of the camera state
// against the events, so an older value read never overwrites a newer one
// an event brought. Both wake the service loop with service_wake().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "mv_jpeg_frames.h"
#include "mv_liveview_request.h"
#include "mv_newest_stream.h"

class LiveViewSession : public StreamingSession {
 public:
  using StreamingSession::StreamingSession;

  // What the client's last accepted "ON" asked for.
  LiveRequest asked;
  // Compressed: its place among the JPEG viewers (null: raw frames), and
  // the encoded frame it writes (its `frame` is the session's frame).
  JpegFrames::Viewer* viewer = nullptr;
  EncodedPtr encoded;
  // A change of what it asked for while streaming, made at the next frame
  // boundary: the place it then takes from (null: raw frames).
  bool switch_pending = false;
  JpegFrames::Viewer* next_viewer = nullptr;
  // Refusals of requests, written in order before the next frame; a
  // client that sends more bad requests without reading gets the first
  // MAX_PENDING_ERRORS answered.
  static constexpr size_t MAX_PENDING_ERRORS = 16;
  std::deque<std::string> pending_errors;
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

  // The compressed live frames, encoded from this protocol's channel for
  // its compressed sessions and the HTTP viewers (MJPEG, SNAPSHOT), who
  // join it themselves; they count as listeners for local streaming.
  // Service thread.
  JpegFrames& jpeg_frames() { return jpeg_; }

  // Whether the camera state lets live view run: UNKNOWN until a camera
  // state read or event has come since the first viewer (of any kind)
  // arrived; ALLOWED for state 1, 2 or 4. Service thread.
  enum class LiveAvailability { UNKNOWN, ALLOWED, NOT_ALLOWED };
  LiveAvailability live_availability() const;

 protected:
  bool takes_other_frames(const StreamingSession* s) const override;
  Frame* take_other_frame(StreamingSession* s) override;
  bool release_other_frame(StreamingSession* s, bool whole) override;
  bool at_frame_boundary(StreamingSession* s) override;
  int other_viewers() const override;
  void on_ring_fault() override;
  void session_gone(lws* wsi, StreamingSession* s, const char* fn, bool erased) override;

 private:
  // The Camera Server requests run on its worker (cs_post_job), never on
  // the service thread; these post them.
  void read_camera_state();
  void read_camera_state_now();  // worker
  // state_mutex held.
  void publish_camera_state(int value);
  void switch_on();
  void switch_off();
  void on_request(LiveViewSession* session, const char* value, const JsonDoc& doc);
  // The client asked "ON" with `r`: joins what it asks for, now or at the
  // next frame boundary; false (the reason in `error`) when it cannot.
  bool apply_request(LiveViewSession* s, const LiveRequest& r, std::string& error);
  // The session's places among the JPEG viewers go (it is OFF or gone).
  void leave_jpeg(LiveViewSession* s);
  // Refuses a request: the reason goes out as a text before the next frame.
  void refuse(LiveViewSession* s, const std::string& reason);
  // Writes the pending refusals when no frame is in progress: 0 all
  // written, 1 later, -1 a write failed.
  int write_pending_errors(lws* wsi, LiveViewSession* s);
  // Listeners of every kind: listening sessions and HTTP compressed viewers.
  int all_viewers() const;
  // The first viewer of any kind has come: the camera state is read anew.
  void first_viewer_arrived();

  bool cs_is_liveview = false;                      // service thread
  std::atomic<bool> cs_is_liveview_update{false};  // event thread writes, service thread reads
  uint32_t live_frame_count = 0;                    // acquisition thread
  std::atomic<bool> resync_pending{false};  // the Camera Server came back: the service thread switches on again
  mutable std::mutex state_mutex;     // see above
  uint64_t camera_state_events = 0;  // state_mutex; camera state events seen
  bool camera_state_known = false;   // state_mutex; read or reported since the first viewer came
  bool had_viewers = false;          // service thread: all_viewers() was above 0 at the last look
  JpegFrames jpeg_{newest_frames()};  // after the channel it reads
};
