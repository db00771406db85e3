/*
 * Moves frames from the channel, or from a subclass's own source, to each session at the pace of
 * its socket. process_consumer gives frames to sessions that hold none, and send_newest_frame
 * writes them on writable callbacks; finish_frame then lets go of the frame and tries at once for
 * a newer one. A session's state, held frame and `wants_from` mark carry its progress between
 * these calls, so a frame attached by take_frame must be let go of exactly once, in finish_frame
 * or session_gone.
 */
#include "mv_newest_stream.h"

#include <libwebsockets.h>

#include <cerrno>
#include <cstring>

#include "mv_log_levels.h"
#include "mv_socket_tuning.h"
#include "mvr_log.h"

void NewestFrameStream::process_consumer() {
  if (wake_.fault_pending()) {
    wake_.set_fault_pending(false);
    shutdown_sessions();
    frames_.drop_latest();
    on_ring_fault();
    return;
  }
  watch_peers();
  // Nobody to hold the newest frame for: its ring slot goes back.
  if (sessions.empty() && other_viewers() == 0) {
    frames_.drop_latest();
    return;
  }
  const uint64_t published = frames_.latest_seq();
  frames_.set_viewers(viewers());
  for (WssSession* ws : sessions) {
    auto* s = static_cast<StreamingSession*>(ws);
    switch (s->state()) {
      case StreamingSession::OFF: s->clear_wants_from(); break;
      // With 41 as the latest sequence number the mark becomes 42, so a session fed by the channel
      // stays in ON_REQ until 42 is published. Later passes keep the mark; setting it anew each
      // time would push the start ahead forever.
      case StreamingSession::ON_REQ:
        // Frames start with the first one published after the request.
        if (!s->wants_from_set()) s->set_wants_from(published + 1);
        take_frame(s);
        break;
      case StreamingSession::ON_FRAME:
      case StreamingSession::ON_IDLE:
        if (s->frame() == nullptr) take_frame(s);
        break;
      case StreamingSession::OFF_REQ:
        // Its frame is complete (or it never had one): it stops here.
        if (s->frame() == nullptr) {
          s->set_state(StreamingSession::OFF);
          s->clear_wants_from();
        }
        break;
      default:
        logMsg(mv_log::ERR, fmtToString("%s: Found session %p in state %d (%s) (ignoring)",
                                          "virtual void StreamingProtocol::process_consumer()", ptr(s), s->state(),
                                          s->state_name()));
        break;
    }
  }
}

// `also` is counted whatever its state and skipped in the loop, so it counts once: take_frame
// passes a session that may still be in ON_REQ.
int NewestFrameStream::viewers(const StreamingSession* also) const {
  int n = (also != nullptr ? 1 : 0) + other_viewers();
  for (const WssSession* ws : sessions) {
    const auto* s = static_cast<const StreamingSession*>(ws);
    const int state = s->state();
    if (ws != also && (state == StreamingSession::ON_FRAME || state == StreamingSession::ON_IDLE) &&
        !takes_other_frames(s))
      ++n;
  }
  return n;
}

bool NewestFrameStream::take_frame(StreamingSession* s) {
  // Must come before takes_other_frames(), since a change made at the boundary can alter which
  // source the session takes from.
  if (!at_frame_boundary(s)) return false;
  Frame* f = nullptr;
  if (takes_other_frames(s)) {
    f = take_other_frame(s);
  } else {
    if (!s->wants_from_set()) s->set_wants_from(1);
    // The viewers as they are now, this one included: a count from before
    // a newcomer joined would let the producer fetch ahead of a viewer that
    // is still writing the newest frame, and that viewer would skip one.
    frames_.set_viewers(viewers(s));
    f = frames_.acquire_latest(s->wants_from());
    // A session that wanted 10 and got 13 has skipped 3 frames.
    if (f != nullptr && f->seq > s->wants_from()) mv_metrics::viewer_skipped(counted_as, f->seq - s->wants_from());
  }
  if (f == nullptr) return false;
  fit_unsent_bound(s, f->frame_length);
  s->attach_frame(f);
  s->set_state(StreamingSession::ON_FRAME);
  s->request_writable();
  return true;
}

// A bound of -1 marks the connection as not tunable: fit_unsent_bound then returns at once for
// every later frame.
void NewestFrameStream::keep_frames_fresh(StreamingSession* s, const char* fn) {
  switch (mv_ws::bound_unsent_bytes(s->wsi(), mv_ws::MIN_UNSENT_BYTES)) {
    case mv_ws::UnsentBound::SET: s->set_unsent_bound(mv_ws::MIN_UNSENT_BYTES); break;
    case mv_ws::UnsentBound::SHARED: s->set_unsent_bound(-1); break;
    case mv_ws::UnsentBound::FAILED:
      s->set_unsent_bound(-1);
      logMsg(mv_log::WARN, fmtToString("%s: cannot bound the unsent bytes of connection %d: %s", fn,
                                       fd_of(s->wsi()), std::strerror(errno)));
      break;
  }
}

void NewestFrameStream::fit_unsent_bound(StreamingSession* s, size_t frame_bytes) {
  const int now = s->unsent_bound();
  if (now < 0) return;
  const int wanted = mv_ws::unsent_bound_for_frame(frame_bytes);
  // With a bound of 60000, a wanted 80000 changes nothing (160000 < 180000), while 90000 is
  // exactly 1.5 times as much and is applied. A zero on one side only skips the ratio test and is
  // applied as well.
  if (wanted == now || (wanted > 0 && now > 0 && 2 * wanted < 3 * now && 2 * now < 3 * wanted)) return;
  // The new value is recorded only when the socket took it, so after a failure the next frame is
  // compared with the old bound again.
  if (mv_ws::bound_unsent_bytes(s->wsi(), wanted) == mv_ws::UnsentBound::SET) s->set_unsent_bound(wanted);
}

void NewestFrameStream::session_gone(lws* /*wsi*/, StreamingSession* s, const char* /*fn*/, bool /*erased*/) {
  // Detaching first leaves the session without a pointer to a frame it no longer holds. The other
  // source is asked first, and only when it disowns the frame does the channel get it back, so it
  // is never released twice.
  if (Frame* f = s->detach_frame())
    if (!release_other_frame(s, false)) frames_.release(f);
}

int NewestFrameStream::send_newest_frame(lws* wsi, WssSession* session, const SendTexts& t) {
  auto* s = static_cast<StreamingSession*>(session);
  if (s == nullptr || !frame_to_write(wsi, s, t)) return 0;
  bool first = true;
  while (s->frame() != nullptr) {
    // The header and fragment position live in the session, so returning here loses nothing: the
    // next writable callback resumes at the same place.
    if (first ? pipe_choked(wsi) : write_backed_up(wsi)) {
      s->request_writable();
      return 0;
    }
    first = false;
    const Frame& f = *s->frame();
    if (!s->header_sent()) {
      if (write_frame_header(wsi, s, t) < 0) return -1;
      // Goes back through the back-pressure check before any image data follows the header.
      continue;
    }
    const size_t k = s->fragment();
    // Asks for all remaining fragments, but the position advances only by the number reported as
    // written.
    const int n = write_fragments(wsi, f, k, static_cast<int>(f.fragments() - k), t);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) s->next_fragment();
    // finish_frame may release `f` and attach a newer frame, so `f` must not be used after this
    // call; the loop then goes on with the new frame, or ends if there is none.
    if (s->fragment() == f.fragments()) finish_frame(wsi, s, t.fn);
  }
  return 0;
}

// A shared frame's first fragment is its `first` block (image header and
// first image bytes, copied once for every viewer); every later fragment
// comes from the image.
mv_ws::DataFrame NewestFrameStream::fragment_frame(const Frame& f, size_t k) const {
  mv_ws::DataFrame d{content_write_type(fragment_flags(f, k)), {}, 0};
  if (k == 0)
    d.pieces[d.count++] = {f.first, f.first_size};
  else
    d.pieces[d.count++] = {f.image + f.fragment_offset(k), f.fragment_length(k)};
  return d;
}

void NewestFrameStream::finish_frame(lws* wsi, StreamingSession* s, const char* fn) {
  Frame* f = s->detach_frame();
  const bool other = release_other_frame(s, true);
  if (!other) {
    // The sequence number is read before release, while the reference is still held. After frame
    // 13 the session accepts 14 or later, so it never gets the same frame twice.
    s->set_wants_from(f->seq + 1);
    frames_.release(f);
  }
  s->stop_stall_timer();
  switch (s->state()) {
    case StreamingSession::ON_FRAME:
      // Idle is set before trying for another frame: if none is ready the session stays ON_IDLE,
      // where process_consumer will serve it.
      s->set_state(StreamingSession::ON_IDLE);
      if (!other) mv_metrics::frame_sent(counted_as);
      take_frame(s);
      break;
    case StreamingSession::OFF_REQ:
      // A stop requested in mid-frame takes effect here, after the last fragment, and no further
      // frame is taken.
      s->set_state(StreamingSession::OFF);
      s->clear_wants_from();
      break;
    default:
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer", fn,
                                        ptr(s), fd_of(wsi), s->state()));
      break;
  }
}
