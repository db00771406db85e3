// The newest-frame streams (live view, playback): every viewer writes the
// newest frame at its own pace, straight from the ring slot held for it,
// and then takes the newest one published since, skipping the ones in
// between; so a slow or stalled viewer holds only its own frame, never the
// stream of the others.
//
// Threads: service thread, except what the acquisition thread reaches
// through frames() and wake() (their own rules).
#pragma once

#include "mv_frame.h"
#include "mv_streaming_protocol.h"

class NewestFrameStream : public StreamingProtocol {
 public:
  explicit NewestFrameStream(lws_protocols* entry) : StreamingProtocol(entry), frames_(wake_) {}

  // Hands the newest frame to every session that waits for one. Sessions
  // that are still writing an older frame are left alone: they take the
  // newest when they have finished theirs. A ring fault drops every
  // connection.
  void process_consumer() override;
  FrameChannel& frames() override { return frames_; }
  NewestFrames& newest_frames() { return frames_; }

 protected:
  // The writable handler: writes the session's frame on while the socket
  // takes it, the header, then fragment after fragment; a finished frame
  // is followed at once by the newest one when there is a newer one.
  // Back-pressure waits for the next writable callback (the socket's
  // buffer bounds what one callback writes). -1 closes the connection.
  int send_newest_frame(lws* wsi, WssSession* session, const SendTexts& t);
  // Sessions listening (ON_REQ to OFF_REQ).
  int active_listeners() const { return listeners(); }
  // For a new session's connection: the kernel keeps only a small queue
  // of its unsent bytes (mv_socket_tuning.h), so a slow viewer skips here,
  // to the newest frame, instead of reading frames that waited in the
  // socket's buffer. The bound starts at its least and follows the size
  // of the frames the session takes. `fn` names the established handler
  // in the log line of a refusal, which leaves the connection working as
  // before.
  void keep_frames_fresh(StreamingSession* s, const char* fn);

  // ---- What a kind of stream adds (live view's compressed viewers). A
  // session may take its frames from somewhere other than the channel;
  // such a frame is written by the same send path and let go of through
  // these instead of the channel.
  // Whether the session takes its next frame from elsewhere.
  virtual bool takes_other_frames(const StreamingSession* /*s*/) const { return false; }
  // Its next frame from there (the session then writes it), or null.
  virtual Frame* take_other_frame(StreamingSession* /*s*/) { return nullptr; }
  // The session lets go of the frame it held, `whole`: written to the end.
  // False when the frame was the channel's.
  virtual bool release_other_frame(StreamingSession* /*s*/, bool /*whole*/) { return false; }
  // Called where a session would take a frame (it holds none): false when
  // it must not take one now. The session's own changes that wait for a
  // frame boundary are made here.
  virtual bool at_frame_boundary(StreamingSession* /*s*/) { return true; }
  // Viewers of the channel besides the sessions that take its frames (they
  // count for fetching ahead, and the newest frame is kept for them also
  // when no session is there).
  virtual int other_viewers() const { return 0; }
  // A ring fault has dropped every connection.
  virtual void on_ring_fault() {}
  // The session lets go of the frame it held (the channel's or another).
  void session_gone(lws* wsi, StreamingSession* s, const char* fn, bool erased) override;

 private:
  // Gives the session the newest frame it may take, if there is one.
  bool take_frame(StreamingSession* s);
  // Sets the bound on the session's unsent bytes for frames of
  // `frame_bytes` when it is off by a factor of 1.5 or more, so frames
  // whose size wanders (JPEG) cost no system call each.
  static void fit_unsent_bound(StreamingSession* s, size_t frame_bytes);
  // The session has written its frame whole: the reference goes, and the
  // session takes the newest frame published since, if any.
  void finish_frame(lws* wsi, StreamingSession* s, const char* fn);
  // Sessions writing or waiting for frames (ON_FRAME, ON_IDLE), `also`
  // counted as one of them.
  int viewers(const StreamingSession* also = nullptr) const;
  mv_ws::DataFrame fragment_frame(const Frame& f, size_t k) const override;

  NewestFrames frames_;
};
