// Compressed live frames: the newest live view frame encoded as JPEG once,
// for every compressed viewer that asked for the same quality and scale.
//
// Compressed viewers are the live view WebSocket sessions that asked for
// "jpeg" and the HTTP viewers of /stream.mjpeg and /snapshot.jpg. Each
// joins the variant of its (quality, scale); at most MAX_VARIANTS distinct
// variants are in use at once, so the encoder's work per frame is bounded
// whatever the number of viewers. The encoder takes the newest live frame
// like one more viewer of the live view channel (a reference, nothing
// copied), encodes it once per variant in use on a thread of its own and
// publishes each result; every viewer then takes the newest encoded frame
// of its variant at its own pace, skipping the ones it was too slow for,
// as raw viewers do.
//
// Memory: an encoded frame lives while its variant holds it as the newest
// or a viewer is still writing it, so at most MAX_VARIANTS newest frames
// plus one per viewer (a viewer that stops reading is cut by its stall
// timer), plus the encoder's scratch for one image.
//
// Threads: the service thread calls everything here except what the
// encoder thread runs itself (its loop, private). The encoder never
// touches the frame channel: the service thread acquires the source frame
// for it and releases it once the encoder is done with it (pump), so the
// channel keeps its one consumer thread. `mutex_` (a leaf, row 4 of the
// lock table) guards the job handed to the encoder and its results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mv_frame.h"
#include "mv_jpeg_settings.h"

// One encoded frame, read-only once published. `frame` is the send path's
// view of it, laid out as a raw frame is: the first fragment holds the
// image header as the ring gave it followed by the first JPEG bytes, and
// `image` / `image_size` are the JPEG file; frame_length is header plus
// JPEG bytes, frame_number the live frame's own number.
struct EncodedFrame {
  Frame frame;
  JpegSettings settings;
  uint64_t source_seq = 0;  // the live frame's seq in the live view channel
  uint64_t index = 0;       // 1, 2, ... within its variant
  uint32_t width = 0;       // of the JPEG (after the down-scale)
  uint32_t height = 0;
  uint32_t sequence = 0;     // the image header's sequence number
  uint64_t capture_ns = 0;   // the image header's capture time; 0 when unknown
  uint64_t encode_us = 0;    // time the encoder took for it
  std::vector<uint8_t> storage;  // Frame::FIRST_ROOM, image header, JPEG

  const uint8_t* jpeg() const { return frame.image; }
  size_t jpeg_size() const { return frame.image_size; }
};
using EncodedPtr = std::shared_ptr<const EncodedFrame>;

// The ways a compressed viewer is connected, as the figures count them.
enum class JpegViewerKind : int { WEBSOCKET = 0, MJPEG = 1, SNAPSHOT = 2 };
inline constexpr int JPEG_VIEWER_KINDS = 3;

class JpegFrames {
 public:
  // Distinct (quality, scale) pairs encoded at once.
  static constexpr int MAX_VARIANTS = 4;

  struct Viewer;  // a compressed viewer's place in its variant (opaque)

  // `source` is live view's channel; the encoder thread starts here and
  // waits for work.
  explicit JpegFrames(NewestFrames& source);
  // stop(), if the owner has not called it yet.
  ~JpegFrames();
  JpegFrames(const JpegFrames&) = delete;
  JpegFrames& operator=(const JpegFrames&) = delete;

  // ---- Service thread.
  // A new viewer of `settings`' variant: it gets frames encoded from live
  // frames published after it joined. Null, with the short reason in
  // `reason`, when MAX_VARIANTS other variants are in use.
  Viewer* join(const JpegSettings& settings, JpegViewerKind kind, std::string& reason);
  // The viewer goes (any frame it took stays valid while its EncodedPtr
  // lives). A variant nobody uses any more is dropped.
  void leave(Viewer* v);
  // The newest frame of the viewer's variant it has not taken yet; null
  // when there is none. Frames it passed over are counted as skipped.
  EncodedPtr take(Viewer* v);
  // Once per service-loop pass: takes over the encoder's finished work
  // (releases the source frame, publishes the encoded frames) and hands the
  // encoder the newest live frame when it is idle and a viewer waits for a
  // newer one. True when frames were published since the last call, so
  // the callers ask for their viewers' writable callbacks.
  bool pump();
  // Drops the source frame the channel would hand over next and every
  // encoded frame not yet taken, as after a ring fault.
  void reset();

  // Viewers connected, of one kind or in all.
  int viewers(JpegViewerKind kind) const;
  int viewers() const;
  // Encoded frames published so far (all variants): a consumer that saw
  // this change has something new to look at.
  uint64_t published() const { return published_; }
  // Test seam and figures: live frames the encoder has run on (once per
  // frame whatever the number of viewers and variants).
  uint64_t frames_encoded() const;

  // Stops and joins the encoder thread now (an encode under way finishes
  // the image it is on) and gives back the source frame it held; from then
  // on nothing more is encoded. The owner calls it before the frames'
  // producer goes (its mappings hold the image the encoder reads); the
  // destructor does it too. Service thread.
  void stop();

 private:
  // Implementation state; see mv_jpeg_frames.cpp.
  struct Variant;
  struct Job;
  void encoder_loop();
  // Encoder thread: every variant of the job from its source frame.
  void encode_job(Job& job, class JpegEncoder& encoder, std::vector<uint8_t>& scratch);
  bool stopping() const;
  // Service thread.
  Variant* find_variant(const JpegSettings& settings) const;
  void collect(std::unique_ptr<Job> job);
  bool dispatch();
  bool newer_wanted(uint64_t& need) const;

  NewestFrames& source_;
  std::vector<std::unique_ptr<Variant>> variants_;  // service thread
  int viewers_[JPEG_VIEWER_KINDS] = {};            // service thread
  uint64_t published_ = 0;                          // service thread
  bool busy_ = false;     // service thread: job_ is with the encoder
  bool stopped_ = false;  // service thread: stop() has run

  mutable std::mutex mutex_;  // see above
  std::condition_variable work_;
  std::unique_ptr<Job> job_;  // mutex_
  bool stop_ = false;         // mutex_
  std::atomic<uint64_t> frames_encoded_{0};
  std::thread thread_;
};
