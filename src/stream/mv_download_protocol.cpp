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
mvWSSDownloadProtocol::mvWSSDownloadProtocol(lws_protocols* entry) : OrderedFrameStream(entry) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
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
    open_stream();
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
  static constexpr SendTexts texts{__PRETTY_FUNCTION__, "%s: Frame Header write failed: 0x%08X",
                                   "%s: Frame data write failed: 0x%08X"};
  return send_in_order(wsi, session, texts);
}

// ---------------------------------------------------------------------------
// Trace lines

namespace {

// The trace texts, one per trace point (the data point has four, by where
// the fragment lies in its frame). They keep the words of the time when
// each image was copied into Buffers and written from there (a session
// "on the Tx queue" is one with a frame to write; a fragment is "a
// Buffer"): download logs in the field are read by these texts.
struct TraceTexts {
  const char* writable;            // fn, state, state name
  const char* spurious;            // fn
  const char* part;                // fn, id, soFar, total, sof, eof, bytesToWrite
  const char* choked;              // fn
  const char* data_only;           // fn, session, fd
  const char* data_first;          // fn, session, fd, frame number, frame length
  const char* data_last;           // fn, session, fd
  const char* data_continuation;   // fn, session, fd
  const char* choked_after_header; // fn
  const char* finished;            // fn, session, fd
  const char* frame_done;          // fn, session, fd
  const char* tx_empty;            // fn, session, fd
  const char* erased;              // close step fn, session, fd
  const char* left_writing;        // close step fn, session, fd
  const char* left_idle;           // close step fn, session, fd
};

constexpr TraceTexts TRACE_TEXTS{
    "%s: state=%d (%s)",
    "%s: Spurious write callback for Download protocol",
    "%s: id=%d, soFar=%d, total=%d, sof=%d, eof=%d, bytesToWrite=%d",
    "%s: Partial buffered, schedule writing",
    "%s: Session %p/%d: write first (and last) data for frame",
    "%s: Session %p/%d: write first data for frame %d (size=%d)",
    "%s: Session %p/%d: write last data for frame",
    "%s: Session %p/%d: write continuation for frame",
    "%s: Partial buffered after header, schedule writing",
    "%s: Session %p/%d: finished writing data from Buffer",
    "%s: Session %p/%d: This buffer had END_OF_FRAME (ON_FRAME -> ON_IDLE)",
    "%s: Session %p/%d:Tx queue is empty",
    "%s: Erase Download session %p/%d from sessions vector",
    "%s: Download session %p/%d on Tx queue (faulted, remove it)",
    "%s: Download session %p/%d closed; not on Tx queue",
};

}  // namespace

void mvWSSDownloadProtocol::trace(Trace point, const TraceArgs& a) const {
  if (!logLevelOn(mv_log::DEBUG)) return;
  const TraceTexts& t = TRACE_TEXTS;
  const int sof = (a.flags & Frame::START_OF_FRAME) != 0 ? 1 : 0;
  const int eof = (a.flags & Frame::END_OF_FRAME) != 0 ? 1 : 0;
  void* s = ptr(a.s);
  const int fd = a.s != nullptr ? fd_of(a.wsi) : -1;
  switch (point) {
    case Trace::WRITABLE: DL_TRACE(t.writable, a.fn, a.s->state(), a.s->state_name()); break;
    case Trace::SPURIOUS: DL_TRACE(t.spurious, a.fn); break;
    case Trace::PART:
      DL_TRACE(t.part, a.fn, static_cast<int>(fragments_written() % TRACE_IDS), 0, static_cast<int>(a.total), sof,
               eof, static_cast<int>(a.total));
      break;
    case Trace::CHOKED: DL_TRACE(t.choked, a.fn); break;
    case Trace::DATA:
      if (sof && eof)
        DL_TRACE(t.data_only, a.fn, s, fd);
      else if (sof)
        DL_TRACE(t.data_first, a.fn, s, fd, static_cast<int>(a.s->frame()->frame_number),
                 static_cast<int>(a.s->frame()->frame_length));
      else if (eof)
        DL_TRACE(t.data_last, a.fn, s, fd);
      else
        DL_TRACE(t.data_continuation, a.fn, s, fd);
      break;
    case Trace::CHOKED_AFTER_HEADER: DL_TRACE(eof ? t.choked : t.choked_after_header, a.fn); break;
    case Trace::FINISHED: DL_TRACE(t.finished, a.fn, s, fd); break;
    case Trace::FRAME_DONE: DL_TRACE(t.frame_done, a.fn, s, fd); break;
    case Trace::TX_EMPTY: DL_TRACE(t.tx_empty, a.fn, s, fd); break;
    case Trace::ERASED: DL_TRACE(t.erased, CLOSE_STEP_FN, s, fd); break;
    case Trace::LEFT_WRITING: DL_TRACE(t.left_writing, CLOSE_STEP_FN, s, fd); break;
    case Trace::LEFT_IDLE: DL_TRACE(t.left_idle, CLOSE_STEP_FN, s, fd); break;
  }
}
