// The ordered stream (the download): its one client writes every frame in
// ring order, each frame's data message in fragments (the first holds the
// image header and up to 65536 image bytes, each later one 65536). The
// image bytes are copied into the send path's scratch area only where lws
// must frame a fragment itself; the acquisition thread copies none.
//
// Every step of the send and close paths has a trace point, which the
// download turns into its trace lines.
//
// Threads: service thread, except what the acquisition thread reaches
// through frames() and wake() (their own rules).
#pragma once

#include "mv_frame.h"
#include "mv_streaming_protocol.h"

class OrderedFrameStream : public StreamingProtocol {
 public:
  explicit OrderedFrameStream(lws_protocols* entry) : StreamingProtocol(entry), frames_(wake_) {}

  // Hands the oldest frame not yet sent to a listening session that has
  // none. A ring fault drops the connection (its frames go for good, see
  // OrderedFrames::doom_all).
  void process_consumer() override;
  FrameChannel& frames() override { return frames_; }
  // The acquisition thread's side of the download's own rules (returns,
  // ring faults).
  OrderedFrames& ordered_frames() { return frames_; }

 protected:
  // Fragments one writable callback writes at most, so other connections
  // get their turn.
  static constexpr int MAX_FRAGMENTS_PER_CALLBACK = 16;

  // Trace points along the send and close paths.
  enum class Trace {
    WRITABLE,             // writable callback for a session
    SPURIOUS,             // ... that has no frame to write
    PART,                 // about to write a fragment
    CHOKED,               // the socket takes nothing now: next callback
    DATA,                 // the frame header (first fragment) or content follows
    CHOKED_AFTER_HEADER,  // the header went, the socket is full again
    FINISHED,             // the session has written a fragment
    FRAME_DONE,           // ... which ended its frame (ON_FRAME -> ON_IDLE)
    TX_EMPTY,             // ... and has nothing more of it to write
    ERASED,               // a closing session left `sessions`
    LEFT_WRITING,         // ... in the middle of a frame
    LEFT_IDLE,            // ... with no frame to write
  };
  struct TraceArgs {
    const char* fn;
    lws* wsi;
    StreamingSession* s;
    long total;  // PART: the fragment's length
    int flags;   // PART, DATA, CHOKED_AFTER_HEADER: the fragment's flags
  };
  virtual void trace(Trace /*point*/, const TraceArgs& /*args*/) const {}
  // Fragments written (the trace numbers them).
  unsigned fragments_written() const { return fragment_count_; }

  // The client is there: frames may be taken.
  void open_stream() { frames_.open(); }
  // The writable handler: fragment after fragment while the socket takes
  // them, up to MAX_FRAGMENTS_PER_CALLBACK; a finished frame is followed
  // at once by the next one when it is there. -1 closes the connection.
  int send_in_order(lws* wsi, WssSession* session, const SendTexts& t);
  // The images taken for the client and not delivered (the one it was in
  // the middle of, and those queued for it) are returned: the producer
  // gives them back to the ring, so the next client receives them.
  void session_gone(lws* wsi, StreamingSession* s, const char* fn, bool erased) override;

 private:
  // Gives the session the oldest frame it has not had, if there is one.
  bool take_next(StreamingSession* s);
  // Fragments of the session's frame from its next one on, at most
  // `limit`, with their trace lines in the order one fragment at a time
  // writes them: how many were written (the frame may have been finished
  // and let go), 0 back-pressure (the rest waits for the next callback),
  // -1 failed. `ask` false: the socket was just seen to take more.
  int write_next_fragments(lws* wsi, StreamingSession* s, const SendTexts& t, bool ask, int limit);
  // The trace arguments of the session's next fragment.
  static TraceArgs trace_args(lws* wsi, StreamingSession* s, const char* fn);
  // The session has written a fragment; at the frame's end the frame is
  // delivered and let go.
  void next_fragment(lws* wsi, StreamingSession* s, const char* fn);
  // The header, then the first image bytes from the image.
  mv_ws::DataFrame fragment_frame(const Frame& f, size_t k) const override;

  OrderedFrames frames_;
  unsigned fragment_count_ = 0;  // fragments written (wraps)
};
