// The send path of the protocols whose sessions write shared frames (live
// view, playback): every session at its own pace. The fragment writer is
// the download's too (mv_every_stream.cpp).
#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "mv_log_levels.h"
#include "mv_streaming_protocol.h"
#include "mv_ws_direct.h"
#include "mvr_log.h"

// Hands the newest frame to every session that waits for one. Sessions
// that are still writing an older frame are left alone: they take the
// newest when they have finished theirs (finish_frame).
void StreamingProtocol::frame_consumer() {
  if (queue.fault_pending()) {
    queue.set_fault_pending(false);
    flush_frames();
    return;
  }
  // Nobody to hold the newest frame for: its ring slot goes back.
  if (sessions.empty()) {
    frames_->drop_latest();
    return;
  }
  const uint64_t published = frames_->latest_seq();
  int viewers = 0;
  for (WssSession* ws : sessions) {
    const int state = static_cast<StreamingSession*>(ws)->state();
    if (state == StreamingSession::ON_FRAME || state == StreamingSession::ON_IDLE) ++viewers;
  }
  frames_->set_viewers(viewers);
  for (WssSession* ws : sessions) {
    auto* s = static_cast<StreamingSession*>(ws);
    switch (s->state()) {
      case StreamingSession::OFF: s->clear_wants_from(); break;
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
          --active_listeners;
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

bool StreamingProtocol::take_frame(StreamingSession* s) {
  if (!s->wants_from_set()) s->set_wants_from(1);
  // The viewers as they are now, this one included: a count from before a
  // newcomer joined would let the producer fetch ahead of a viewer that is
  // still writing the newest frame, and that viewer would skip one.
  int viewers = 1;
  for (WssSession* ws : sessions) {
    const int state = static_cast<StreamingSession*>(ws)->state();
    if (ws != s && (state == StreamingSession::ON_FRAME || state == StreamingSession::ON_IDLE)) ++viewers;
  }
  frames_->set_viewers(viewers);
  Frame* f = frames_->acquire_latest(s->wants_from());
  if (f == nullptr) return false;
  if (f->seq > s->wants_from()) mv_metrics::viewer_skipped(counted_as, f->seq - s->wants_from());
  s->attach_frame(f);
  s->set_state(StreamingSession::ON_FRAME);
  s->request_writable();
  return true;
}

void StreamingProtocol::let_go_frame(StreamingSession* s) {
  Frame* f = s->detach_frame();
  if (frames_->every())
    frames_->close(f);
  else if (f != nullptr)
    frames_->release(f);
}

void StreamingProtocol::flush_frames() {
  for (WssSession* s : sessions) s->shutdown_connection();
  frames_->drop_latest();
}

bool StreamingProtocol::frame_to_write(lws* wsi, StreamingSession* s, const SendTexts& t) {
  if (s->frame() == nullptr) {
    trace(Trace::SPURIOUS, {t.fn, wsi, s, 0, 0, 0});
    return false;
  }
  if (s->state() != StreamingSession::ON_FRAME && s->state() != StreamingSession::OFF_REQ)
    logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d while on TxQ", t.fn, ptr(s),
                                      fd_of(wsi), s->state()));
  return true;
}

// Writes the session's frame on while the socket takes it: the header,
// then fragment after fragment; a finished frame is followed at once by
// the newest one when there is a newer one. Back-pressure waits for the
// next writable callback (the socket's buffer bounds what one callback
// writes). -1 closes the connection.
int StreamingProtocol::write_frames(lws* wsi, StreamingSession* s, const SendTexts& t) {
  if (!frame_to_write(wsi, s, t)) return 0;
  bool first = true;
  while (s->frame() != nullptr) {
    if (first ? pipe_choked(wsi) : write_backed_up(wsi)) {
      s->request_writable();
      return 0;
    }
    first = false;
    const Frame& f = *s->frame();
    if (!s->header_sent()) {
      if (write_frame_header(wsi, s, t, f.frame_length, f.frame_number) < 0) return -1;
      continue;
    }
    const size_t k = s->fragment();
    const int want = static_cast<int>(f.fragments() - k);
    const int n = write_fragments(wsi, f, k, want, t);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
      mv_metrics::bytes_sent(counted_as, f.fragment_size(k + static_cast<size_t>(i)));
      s->next_fragment();
    }
    if (s->fragment() == f.fragments()) finish_frame(wsi, s, t.fn);
  }
  return 0;
}

int StreamingProtocol::fragment_flags(const Frame& f, size_t k) {
  int flags = 0;
  if (k == 0) flags |= Buffer::START_OF_FRAME;
  if (k + 1 == f.fragments()) flags |= Buffer::END_OF_FRAME;
  return flags;
}

// Fragment k of the frame's data message as pieces: a shared frame's first
// fragment is its `first` block (image header and first image bytes); the
// download's first fragment is the image header (in `first`) and the first
// image bytes from the image; every later fragment comes from the image.
mv_ws::DataFrame StreamingProtocol::fragment_frame(const Frame& f, size_t k) const {
  mv_ws::DataFrame d{content_write_type(fragment_flags(f, k)), {}, 0};
  if (k == 0 && !frames_->every()) {
    d.pieces[d.count++] = {f.first, f.first_size};
  } else {
    if (k == 0) d.pieces[d.count++] = {f.first, f.first_size - f.first_image};
    d.pieces[d.count++] = {f.image + (k == 0 ? 0 : f.fragment_offset(k)), k == 0 ? f.first_image : f.fragment_length(k)};
  }
  return d;
}

// Fragments k, k+1, ... of the frame, at most `want` and not past its end;
// returns how many were written (at least 1; lws may hold the rest of the
// last), or -1 when the write failed (logged; the connection must be
// closed).
//
// On a plain connection the fragments go out with their framing in one
// system call, straight from where they lie. Otherwise lws writes the
// framing of one fragment into room in front of it (WRITE_ROOM): `first`
// has its own room, anything else goes through the protocol's scratch
// area. The bytes in front of a fragment inside the image belong to the
// camera's memory, which the camera and the ring's other clients
// (recording among them) may be reading at the same moment, so they are
// never written, not even for the length of one write.
int StreamingProtocol::write_fragments(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t) {
  if (mv_ws::direct_write_possible(wsi)) {
    mv_ws::DataFrame batch[mv_ws::MAX_FRAMES];
    const int most = pipe_choked_hooked() ? 1 : mv_ws::MAX_FRAMES;
    int count = 0;
    while (count < want && count < most && k + static_cast<size_t>(count) < f.fragments()) {
      batch[count] = fragment_frame(f, k + static_cast<size_t>(count));
      ++count;
    }
    const int written = mv_ws::write_frames(wsi, batch, count);
    if (written < 0) logMsg(mv_log::ERR, fmtToString(t.data_failed, t.fn, written));
    return written;
  }
  const mv_ws::DataFrame d = fragment_frame(f, k);
  const auto type = static_cast<lws_write_protocol>(d.type);
  long bytes = 0;
  for (int i = 0; i < d.count; ++i) bytes += static_cast<long>(d.pieces[i].len);
  long n = 0;
  if (d.pieces[0].data == f.first && d.count == 1) {
    n = lws_write(wsi, f.first, f.first_size, type);
  } else {
    if (scratch_ == nullptr) {
      scratch_ = static_cast<uint8_t*>(std::malloc(WRITE_ROOM + Frame::FIRST_MAX));
      if (scratch_ == nullptr) throw std::bad_alloc();
    }
    uint8_t* at = scratch_ + WRITE_ROOM;
    for (int i = 0; i < d.count; ++i) at = static_cast<uint8_t*>(std::memcpy(at, d.pieces[i].data, d.pieces[i].len)) + d.pieces[i].len;
    n = lws_write(wsi, scratch_ + WRITE_ROOM, static_cast<size_t>(bytes), type);
  }
  return checked_write(n, bytes, t) < 0 ? -1 : 1;
}

// The session has written its frame whole: the reference goes, and the
// session takes the newest frame published since, if any.
void StreamingProtocol::finish_frame(lws* wsi, StreamingSession* s, const char* fn) {
  Frame* f = s->detach_frame();
  s->set_wants_from(f->seq + 1);
  frames_->release(f);
  s->stop_stall_timer();
  switch (s->state()) {
    case StreamingSession::ON_FRAME:
      s->set_state(StreamingSession::ON_IDLE);
      mv_metrics::frame_sent(counted_as);
      take_frame(s);
      break;
    case StreamingSession::OFF_REQ:
      s->set_state(StreamingSession::OFF);
      s->clear_wants_from();
      --active_listeners;
      break;
    default:
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer", fn,
                                        ptr(s), fd_of(wsi), s->state()));
      break;
  }
}
