#include "mv_download_protocol.h"

#include <libwebsockets.h>

#include <exception>

#include "mv_log_levels.h"
#include "mvr_log.h"

// Trace lines are tagged with this file and line, and formatted only when
// trace lines are wanted at all.
#define DL_TRACE(...)                                                                     \
  do {                                                                                    \
    if (logLevelOn(mv_log::DEBUG)) logTagMsg(__FILE__, __LINE__, fmtToString(__VA_ARGS__)); \
  } while (0)

namespace {

// The function text the close trace lines carry. Download logs in the
// field are read by these texts, so they stay as they were when the close
// steps were a function of this name.
constexpr const char* CLOSE_STEP_FN = "void mvWSSDownloadProtocol::close_session(lws*, WssSession**, StreamingSession*)";

}  // namespace

// Every image goes to the one client, in ring order, written from the slot
// held for it.
mvWSSDownloadProtocol::mvWSSDownloadProtocol(lws_protocols* entry) : StreamingProtocol(entry) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  use_frames(FrameChannel::Order::EVERY);
  entry->name = NAME;
  counted_as = mv_metrics::DOWNLOAD;
  entry->rx_buffer_size = RX_BUFFER_SIZE;
  entry->tx_packet_size = TX_PACKET_SIZE;
}

mvWSSDownloadProtocol::~mvWSSDownloadProtocol() { DL_TRACE("%s", __PRETTY_FUNCTION__); }

namespace {
constexpr const char* REFUSED_REASON = "another client is downloading";
constexpr const char* DISPLACED_REASON = "download given to another client after idling";
}  // namespace

int mvWSSDownloadProtocol::accept(lws* /*wsi*/, WssSession** /*session*/) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  if (!sessions.empty()) displace_idle_holder();
  return 0;
}

// The holder's session ends now (its images in flight go back to the ring,
// as when it leaves), so the newcomer finds the slot free; its connection
// is closed with the reason at its next writable callback.
void mvWSSDownloadProtocol::displace_idle_holder() {
  auto* holder = static_cast<DownloadSession*>(sessions.front());
  if (holder->frame() != nullptr || !mv_slots::is_idle(holder->last_active_us, mv_slots::now_us())) return;
  lws* wsi = holder->wsi();
  logMsg(mv_log::INFO, fmtToString("%s: download given to a new client: session %p/%d was idle for %d s",
                                   __PRETTY_FUNCTION__, ptr(holder), fd_of(wsi), mv_slots::idle_limit_s()));
  closed(wsi, static_cast<WssSession**>(lws_wsi_user(wsi)));
  turned_away_.add(wsi);
  mv_slots::ask_to_close(wsi);
}

int mvWSSDownloadProtocol::established(lws* wsi, WssSession** session) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  if (!sessions.empty()) {
    DL_TRACE("%s: download in use: refused", __PRETTY_FUNCTION__);
    turned_away_.add(wsi);
    return mv_slots::close_with_reason(wsi, REFUSED_REASON);
  }
  try {
    auto* s = new DownloadSession(this, wsi);
    s->last_active_us = mv_slots::now_us();
    s->set_state(StreamingSession::ON_REQ);
    add_session(s);
    *session = s;
    frames()->open();
    DL_TRACE("%s: new download session.", __PRETTY_FUNCTION__);
    return 0;
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString("%s: Exception establishing download session: %s", __PRETTY_FUNCTION__, e.what()));
    return 1;
  }
}

int mvWSSDownloadProtocol::destroy(lws* /*wsi*/, WssSession* /*session*/) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  return 0;
}

int mvWSSDownloadProtocol::receive(lws* wsi, WssSession* session, uint8_t* /*data*/, size_t /*len*/) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  if (turned_away_.contains(wsi)) return mv_slots::close_with_reason(wsi, DISPLACED_REASON);
  if (session != nullptr) static_cast<DownloadSession*>(session)->last_active_us = mv_slots::now_us();
  return 0;
}

void mvWSSDownloadProtocol::release_image_memory_buffer(void* client, int buf_id) {
  DL_TRACE("%s: buf_id=%d", __PRETTY_FUNCTION__, buf_id);
  StreamingProtocol::release_image_memory_buffer(client, buf_id);
}

// ---------------------------------------------------------------------------
// Closing

int mvWSSDownloadProtocol::closed(lws* wsi, WssSession** slot) {
  // A connection turned away has no session (any more).
  if (turned_away_.remove(wsi)) return 0;
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  static constexpr CloseTexts texts{__PRETTY_FUNCTION__, "%s: Closing absent Download session",
                                    "%s: Exception shutting down Download session: %p: %s", nullptr, nullptr};
  return close_session(wsi, slot, texts);
}

void mvWSSDownloadProtocol::session_leaving(lws* /*wsi*/, StreamingSession* s, const CloseTexts& t) {
  DL_TRACE("%s: close download session", t.fn);
  s->set_state(StreamingSession::OFF);
}

// The images taken for the client and not delivered (the one it was in the
// middle of, and those queued for it) are returned: the producer gives them
// back to the ring, so the next client receives them. A session with a
// frame to write is the one the trace calls on the Tx queue.
void mvWSSDownloadProtocol::leave_tx_queue(lws* wsi, StreamingSession* s, const char* /*fn*/) {
  if (s->frame() != nullptr)
    DL_TRACE("%s: Download session %p/%d on Tx queue (faulted, remove it)", CLOSE_STEP_FN, ptr(s), fd_of(wsi));
  else
    DL_TRACE("%s: Download session %p/%d closed; not on Tx queue", CLOSE_STEP_FN, ptr(s), fd_of(wsi));
  let_go_frame(s);
}

void mvWSSDownloadProtocol::log_close_finished(const char* fn) {
  logMsg(mv_log::INFO, fmtToString("%s: Finished close callback", fn));
}

// ---------------------------------------------------------------------------
// Sending

int mvWSSDownloadProtocol::writable(lws* wsi, WssSession* session) {
  if (turned_away_.contains(wsi)) return mv_slots::close_with_reason(wsi, DISPLACED_REASON);
  // A client being sent an image is active.
  auto* s = static_cast<DownloadSession*>(session);
  if (s != nullptr && s->frame() != nullptr) s->last_active_us = mv_slots::now_us();
  static constexpr SendTexts texts{
      __PRETTY_FUNCTION__, "%s: Frame Header write failed: 0x%08X", "%s: Frame data write failed: 0x%08X",
      "%s: Session %p/%d On Tx queue, but Buffer empty: total == %d, bytesToWrite == %ld (forcing close)", true};
  return write_queued(wsi, session, texts);
}

void mvWSSDownloadProtocol::trace(Trace point, const TraceArgs& a) const {
  const bool sof = (a.flags & Buffer::START_OF_FRAME) != 0;
  const bool eof = (a.flags & Buffer::END_OF_FRAME) != 0;
  switch (point) {
    case Trace::WRITABLE: DL_TRACE("%s: state=%d (%s)", a.fn, a.s->state(), a.s->state_name()); break;
    case Trace::SPURIOUS: DL_TRACE("%s: Spurious write callback for Download protocol", a.fn); break;
    case Trace::PART:
      DL_TRACE("%s: id=%d, soFar=%d, total=%d, sof=%d, eof=%d, bytesToWrite=%d", a.fn,
               static_cast<int>(fragments_written() % TRACE_IDS),
               static_cast<int>(a.offset), static_cast<int>(a.total), sof ? 1 : 0, eof ? 1 : 0,
               static_cast<int>(a.total - a.offset));
      break;
    case Trace::CHOKED: DL_TRACE("%s: Partial buffered, schedule writing", a.fn); break;
    case Trace::DATA: trace_data(a); break;
    case Trace::CHOKED_AFTER_HEADER:
      if (eof)
        DL_TRACE("%s: Partial buffered, schedule writing", a.fn);
      else
        DL_TRACE("%s: Partial buffered after header, schedule writing", a.fn);
      break;
    case Trace::SCHEDULE: DL_TRACE("%s: Schedule writing", a.fn); break;
    case Trace::FINISHED:
      DL_TRACE("%s: Session %p/%d: finished writing data from Buffer", a.fn, ptr(a.s), fd_of(a.wsi));
      break;
    case Trace::FRAME_DONE:
      DL_TRACE("%s: Session %p/%d: This buffer had END_OF_FRAME (ON_FRAME -> ON_IDLE)", a.fn, ptr(a.s),
               fd_of(a.wsi));
      break;
    case Trace::TX_EMPTY: DL_TRACE("%s: Session %p/%d:Tx queue is empty", a.fn, ptr(a.s), fd_of(a.wsi)); break;
    case Trace::ERASED:
      DL_TRACE("%s: Erase Download session %p/%d from sessions vector", CLOSE_STEP_FN, ptr(a.s), fd_of(a.wsi));
      break;
  }
}

void mvWSSDownloadProtocol::trace_data(const TraceArgs& a) const {
  const bool sof = (a.flags & Buffer::START_OF_FRAME) != 0;
  const bool eof = (a.flags & Buffer::END_OF_FRAME) != 0;
  if (sof && eof)
    DL_TRACE("%s: Session %p/%d: write first (and last) data for frame", a.fn, ptr(a.s), fd_of(a.wsi));
  else if (sof)
    DL_TRACE("%s: Session %p/%d: write first data for frame %d (size=%d)", a.fn, ptr(a.s), fd_of(a.wsi),
             static_cast<int>(a.s->frame()->frame_number), static_cast<int>(a.s->frame()->frame_length));
  else if (eof)
    DL_TRACE("%s: Session %p/%d: write last data for frame", a.fn, ptr(a.s), fd_of(a.wsi));
  else
    DL_TRACE("%s: Session %p/%d: write continuation for frame", a.fn, ptr(a.s), fd_of(a.wsi));
}
