/*
 * Writes ring frames to the listening session in order, each split into fragments.
 * process_consumer attaches the next frame to a session that has none and asks for a writable
 * callback; from that callback send_in_order writes fragments and takes the following frame itself
 * when one ends. The session keeps the position (frame, fragment index, header sent), so a send
 * stopped by back-pressure resumes at the same fragment. A frame leaves the session through
 * frames_.deliver after its last fragment, or through frames_.close when the connection goes.
 */
#include "mv_ordered_stream.h"

#include <libwebsockets.h>

#include "mv_log_levels.h"
#include "mvr_log.h"

void OrderedFrameStream::process_consumer() {
  if (wake_.fault_pending()) {
    // Lowered before the connections are dropped, so a fault raised during the shutdown stays
    // pending for the next pass.
    wake_.set_fault_pending(false);
    shutdown_sessions();
    return;
  }
  watch_peers();
  for (WssSession* ws : sessions) {
    auto* s = static_cast<StreamingSession*>(ws);
    const int state = s->state();
    const bool taking =
        state == StreamingSession::ON_REQ || state == StreamingSession::ON_FRAME || state == StreamingSession::ON_IDLE;
    // take_next attaches what it acquires, so a session still in a frame must be ruled out first
    // or its unfinished frame would be replaced.
    if (taking && s->frame() == nullptr && take_next(s)) s->request_writable();
  }
}

bool OrderedFrameStream::take_next(StreamingSession* s) {
  Frame* f = frames_.acquire_next();
  if (f == nullptr) return false;
  s->attach_frame(f);
  s->set_state(StreamingSession::ON_FRAME);
  return true;
}

void OrderedFrameStream::session_gone(lws* wsi, StreamingSession* s, const char* fn, bool erased) {
  if (erased) trace(Trace::ERASED, {fn, wsi, s, 0, 0});
  trace(s->frame() != nullptr ? Trace::LEFT_WRITING : Trace::LEFT_IDLE, {fn, wsi, s, 0, 0});
  frames_.close(s->detach_frame());
}

int OrderedFrameStream::send_in_order(lws* wsi, WssSession* session, const SendTexts& t) {
  auto* s = static_cast<StreamingSession*>(session);
  if (s == nullptr) return 0;
  trace(Trace::WRITABLE, {t.fn, wsi, s, 0, 0});
  if (s->frame() == nullptr) {
    trace(Trace::SPURIOUS, {t.fn, wsi, s, 0, 0});
    return 0;
  }
  if (!frame_to_write(wsi, s, t)) return 0;
  bool ask = true;
  // `done` counts fragments, not passes: after a batch of 4 the next call may write at most 12.
  for (int done = 0; done < MAX_FRAGMENTS_PER_CALLBACK;) {
    const int n = write_next_fragments(wsi, s, t, ask, MAX_FRAGMENTS_PER_CALLBACK - done);
    if (n <= 0) return n;
    done += n;
    if (s->frame() == nullptr && !take_next(s)) {
      // With nothing left to write, a silent socket is no stall; the next request_writable starts
      // the timer again.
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

OrderedFrameStream::TraceArgs OrderedFrameStream::trace_args(lws* wsi, StreamingSession* s, const char* fn) {
  const Frame& f = *s->frame();
  const size_t k = s->fragment();
  return {fn, wsi, s, static_cast<long>(f.fragment_size(k)), fragment_flags(f, k)};
}

int OrderedFrameStream::write_next_fragments(lws* wsi, StreamingSession* s, const SendTexts& t, bool ask,
                                             int limit) {
  const TraceArgs at = trace_args(wsi, s, t.fn);
  trace(Trace::PART, at);
  if (ask && pipe_choked(wsi)) {
    trace(Trace::CHOKED, at);
    s->request_writable();
    return 0;
  }
  trace(Trace::DATA, at);
  const Frame& f = *s->frame();
  const size_t k = s->fragment();
  // A fragment 0 put off after its header comes through here again; write_frame_header then
  // returns 0 and the content follows.
  const int header = k == 0 ? write_frame_header(wsi, s, t) : 0;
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
    // The batch's first fragment was traced before the write. A batch ends at the latest with its
    // frame, so only the last pass can detach it and trace_args still finds a frame here.
    if (i > 0) {
      const TraceArgs next = trace_args(wsi, s, t.fn);
      trace(Trace::PART, next);
      trace(Trace::DATA, next);
    }
    ++fragment_count_;
    next_fragment(wsi, s, t.fn);
  }
  return n;
}

void OrderedFrameStream::next_fragment(lws* wsi, StreamingSession* s, const char* fn) {
  trace(Trace::FINISHED, {fn, wsi, s, 0, 0});
  s->next_fragment();
  if (s->fragment() == s->frame()->fragments()) {
    if (s->state() == StreamingSession::ON_FRAME) {
      trace(Trace::FRAME_DONE, {fn, wsi, s, 0, 0});
      s->set_state(StreamingSession::ON_IDLE);
      mv_metrics::frame_sent(counted_as);
    } else {
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer", fn,
                                        ptr(s), fd_of(wsi), s->state()));
    }
    // The client has the image whole: its slot may leave the ring.
    frames_.deliver(s->detach_frame());
  }
  trace(Trace::TX_EMPTY, {fn, wsi, s, 0, 0});
}

// The first fragment is the image header (in `first`) and the first image
// bytes from the image; every later fragment comes from the image.
mv_ws::DataFrame OrderedFrameStream::fragment_frame(const Frame& f, size_t k) const {
  mv_ws::DataFrame d{content_write_type(fragment_flags(f, k)), {}, 0};
  // first_size covers the image header plus first_image bytes, so the difference is the header
  // alone: 65636 - 65536 leaves 100.
  if (k == 0) d.pieces[d.count++] = {f.first, f.first_size - f.first_image};
  d.pieces[d.count++] = {f.image + (k == 0 ? 0 : f.fragment_offset(k)), k == 0 ? f.first_image : f.fragment_length(k)};
  return d;
}
