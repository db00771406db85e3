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
  for (int i = 0; i < MAX_BUFFERS_PER_CALLBACK; ++i) {
    const int r = write_every_fragment(wsi, s, t, ask);
    if (r <= 0) return r;
    if (!next_every_fragment(wsi, s, t.fn)) {
      s->stop_stall_timer();
      return 0;
    }
    if (write_backed_up(wsi)) {
      s->request_writable();
      return 0;
    }
    ask = false;  // the socket took the whole fragment
  }
  s->request_writable();
  return 0;
}

int StreamingProtocol::write_every_fragment(lws* wsi, StreamingSession* s, const SendTexts& t, bool ask) {
  const Frame& f = *s->frame();
  const size_t k = s->fragment();
  int flags = 0;
  if (k == 0) flags |= Buffer::START_OF_FRAME;
  if (k + 1 == f.fragments()) flags |= Buffer::END_OF_FRAME;
  const long total = static_cast<long>(k == 0 ? f.first_size : f.fragment_length(k));
  const TraceArgs at{t.fn, wsi, s, 0, total, flags};
  trace(Trace::PART, at);
  if (ask && pipe_choked(wsi)) {
    trace(Trace::CHOKED, at);
    s->request_writable();
    return 0;
  }
  trace(Trace::DATA, at);
  const int header = k == 0 ? write_frame_header(wsi, s, t, f.frame_length, f.frame_number) : 0;
  if (header < 0) return -1;
  // The content waits for the next callback rather than pile up in lws
  // behind the header.
  if (header > 0 && pipe_choked(wsi)) {
    trace(Trace::CHOKED_AFTER_HEADER, at);
    s->request_writable();
    return 0;
  }
  if (write_fragment(wsi, f, k, t) < 0) return -1;
  mv_metrics::bytes_sent(counted_as, static_cast<uint64_t>(total));
  ++fragment_count_;
  return 1;
}

bool StreamingProtocol::next_every_fragment(lws* wsi, StreamingSession* s, const char* fn) {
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
  return s->frame() != nullptr || take_next(s);
}
