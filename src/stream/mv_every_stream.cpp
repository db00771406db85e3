// The send path of the download: its one client writes every frame in ring
// order, each frame's data message in fragments cut as the Buffers cut it
// (the first one holds the image header and up to 65536 image bytes, each
// later one 65536), with the trace lines the Buffer path wrote at the same
// points of the byte stream. The image bytes are copied into the scratch
// area right before their write; the acquisition thread copies none.
#include <libwebsockets.h>

#include "mv_log_levels.h"
#include "mv_streaming_protocol.h"
#include "mvr_log.h"

// Hands the oldest frame not yet sent to the client when it has none. A
// ring fault drops the connection (its frames go for good, see doom_all).
void StreamingProtocol::every_consumer() {
  if (queue.fault_pending()) {
    queue.set_fault_pending(false);
    flush_frames();
    return;
  }
  for (WssSession* ws : sessions) {
    auto* s = static_cast<StreamingSession*>(ws);
    const int state = s->state();
    const bool listening =
        state == StreamingSession::ON_REQ || state == StreamingSession::ON_FRAME || state == StreamingSession::ON_IDLE;
    if (listening && s->frame() == nullptr && take_next(s)) s->request_writable();
  }
}

bool StreamingProtocol::take_next(StreamingSession* s) {
  Frame* f = frames_->acquire_next();
  if (f == nullptr) return false;
  s->attach_frame(f);
  s->set_state(StreamingSession::ON_FRAME);
  return true;
}

// Writes fragment after fragment while the socket takes them, up to
// MAX_BUFFERS_PER_CALLBACK, so other connections get their turn; a
// finished frame is followed at once by the next one when it is there.
// -1 closes the connection.
int StreamingProtocol::write_every(lws* wsi, StreamingSession* s, const SendTexts& t) {
  if (!frame_to_write(wsi, s, t)) return 0;
  bool ask = true;
  for (int done = 0; done < MAX_BUFFERS_PER_CALLBACK;) {
    const int n = write_every_fragments(wsi, s, t, ask, MAX_BUFFERS_PER_CALLBACK - done);
    if (n <= 0) return n;
    done += n;
    if (s->frame() == nullptr && !take_next(s)) {
      s->stop_stall_timer();
      return 0;
    }
    if (write_backed_up(wsi)) {
      s->request_writable();
      return 0;
    }
    ask = false;  // the socket took the whole fragments
  }
  s->request_writable();
  return 0;
}

StreamingProtocol::TraceArgs StreamingProtocol::every_trace_args(lws* wsi, StreamingSession* s, const char* fn) {
  const Frame& f = *s->frame();
  const size_t k = s->fragment();
  return {fn, wsi, s, 0, static_cast<long>(f.fragment_size(k)), fragment_flags(f, k)};
}

// Fragments of the session's frame from its next one on, at most `limit`,
// with their trace lines in the order one fragment at a time writes them.
// Returns how many were written (the frame may have been finished and
// let go: next_every_fragment), 0 back-pressure (the rest waits for the
// next callback), -1 failed. `ask` false: the socket was just seen to take
// more.
int StreamingProtocol::write_every_fragments(lws* wsi, StreamingSession* s, const SendTexts& t, bool ask,
                                             int limit) {
  const TraceArgs at = every_trace_args(wsi, s, t.fn);
  trace(Trace::PART, at);
  if (ask && pipe_choked(wsi)) {
    trace(Trace::CHOKED, at);
    s->request_writable();
    return 0;
  }
  trace(Trace::DATA, at);
  const Frame& f = *s->frame();
  const size_t k = s->fragment();
  const int header = k == 0 ? write_frame_header(wsi, s, t, f.frame_length, f.frame_number) : 0;
  if (header < 0) return -1;
  // The content waits for the next callback rather than pile up in lws
  // behind the header.
  if (header > 0 && pipe_choked(wsi)) {
    trace(Trace::CHOKED_AFTER_HEADER, at);
    s->request_writable();
    return 0;
  }
  const int n = write_fragments(wsi, f, k, limit, t);
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      const TraceArgs next = every_trace_args(wsi, s, t.fn);
      trace(Trace::PART, next);
      trace(Trace::DATA, next);
    }
    mv_metrics::bytes_sent(counted_as, f.fragment_size(k + static_cast<size_t>(i)));
    ++fragment_count_;
    next_every_fragment(wsi, s, t.fn);
  }
  return n;
}

void StreamingProtocol::next_every_fragment(lws* wsi, StreamingSession* s, const char* fn) {
  trace(Trace::FINISHED, {fn, wsi, s, 0, 0, 0});
  s->next_fragment();
  if (s->fragment() == s->frame()->fragments()) {
    if (s->state() == StreamingSession::ON_FRAME) {
      trace(Trace::FRAME_DONE, {fn, wsi, s, 0, 0, 0});
      s->set_state(StreamingSession::ON_IDLE);
      mv_metrics::frame_sent(counted_as);
    } else {
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer", fn,
                                        ptr(s), fd_of(wsi), s->state()));
    }
    // The client has the image whole: its slot may leave the ring.
    frames_->deliver(s->detach_frame());
  }
  trace(Trace::TX_EMPTY, {fn, wsi, s, 0, 0, 0});
}
