#include "mv_download_protocol.h"

#include <libwebsockets.h>

#include <algorithm>
#include <exception>

#include "mv_log_levels.h"
#include "mvr_log.h"

namespace {

int fd_of(lws* wsi) { return lws_get_socket_fd(wsi); }
void* ptr(const void* p) { return const_cast<void*>(p); }

StreamingProtocol::SendTexts send_texts(const char* fn) {
  return {fn, "%s: Frame Header write failed: 0x%08X", "%s: Frame data write failed: 0x%08X", "", true};
}

}  // namespace

// Trace lines are tagged with this file and line.
#define DL_TRACE(...) logTagMsg(__FILE__, __LINE__, fmtToString(__VA_ARGS__))

mvWSSDownloadProtocol::mvWSSDownloadProtocol(lws_protocols* entry) : StreamingProtocol(entry) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  entry->name = NAME;
  entry->rx_buffer_size = RX_BUFFER_SIZE;
  // Images are taken from the ring only for a client, and given back only
  // once it has them.
  queue.set_release_on_delivery(true);
  queue.set_accepting(false);
}

mvWSSDownloadProtocol::~mvWSSDownloadProtocol() {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  for (WssSession* s : sessions) delete s;
  sessions.clear();
}

int mvWSSDownloadProtocol::accept(lws* /*wsi*/, WssSession** /*session*/) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  return sessions.empty() ? 0 : 1;
}

int mvWSSDownloadProtocol::established(lws* wsi, WssSession** session) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  try {
    auto* s = new DownloadSession(this, wsi);
    s->set_state(StreamingSession::ON_REQ);
    add_session(s);
    *session = s;
    queue.set_accepting(true);
    queue.notify_producer();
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

int mvWSSDownloadProtocol::receive(lws* /*wsi*/, WssSession* /*session*/, uint8_t* /*data*/, size_t /*len*/) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  return 0;
}

void mvWSSDownloadProtocol::release_image_memory_buffer(void* client) {
  DL_TRACE("%s: buf_id=%d", __PRETTY_FUNCTION__, queue.buf_id);
  release_ring_slot(client);
}

int mvWSSDownloadProtocol::closed(lws* wsi, WssSession** slot) {
  DL_TRACE("%s", __PRETTY_FUNCTION__);
  auto* s = slot != nullptr ? static_cast<StreamingSession*>(*slot) : nullptr;
  if (s == nullptr) {
    logMsg(mv_log::WARN, fmtToString("%s: Closing absent Download session", __PRETTY_FUNCTION__));
    return 0;
  }
  DL_TRACE("%s: close download session", __PRETTY_FUNCTION__);
  s->set_state(StreamingSession::OFF);
  int result = 0;
  try {
    close_session(wsi, slot, s);
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString("%s: Exception shutting down Download session: %p: %s", __PRETTY_FUNCTION__,
                                ptr(s), e.what()));
    result = 1;
  }
  logMsg(mv_log::INFO, fmtToString("%s: Finished close callback", __PRETTY_FUNCTION__));
  return result;
}

// Forgets the session. The images taken for it and not delivered (the one
// it was in the middle of, and those waiting in Buffers or still being
// copied) are abandoned: the producer gives them back to the ring, so the
// next client receives them, and every filled Buffer is dropped.
void mvWSSDownloadProtocol::close_session(lws* wsi, WssSession** slot, StreamingSession* s) {
  queue.set_accepting(false);
  request_abandon();
  auto it = std::find(sessions.begin(), sessions.end(), s);
  if (it != sessions.end()) {
    DL_TRACE("%s: Erase Download session %p/%d from sessions vector", __PRETTY_FUNCTION__, ptr(s), fd_of(wsi));
    sessions.erase(it);
    *slot = nullptr;
  }
  if (queue.tx_contains(s)) {
    DL_TRACE("%s: Download session %p/%d on Tx queue (faulted, remove it)", __PRETTY_FUNCTION__, ptr(s), fd_of(wsi));
    queue.tx_remove(s);
  } else {
    DL_TRACE("%s: Download session %p/%d closed; not on Tx queue", __PRETTY_FUNCTION__, ptr(s), fd_of(wsi));
  }
  if (queue.read_buffer_filled()) queue.release_one();
  queue.release_all();
  delete s;
}

// ---------------------------------------------------------------------------
// Sending

int mvWSSDownloadProtocol::writable(lws* wsi, WssSession* session) {
  auto* s = static_cast<StreamingSession*>(session);
  if (s == nullptr) return 0;
  DL_TRACE("%s: state=%d (%s)", __PRETTY_FUNCTION__, s->state(), s->state_name());
  if (!queue.tx_contains(s)) {
    DL_TRACE("%s: Spurious write callback for Download protocol", __PRETTY_FUNCTION__);
    return 0;
  }
  if (s->state() != StreamingSession::ON_FRAME && s->state() != StreamingSession::OFF_REQ)
    logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d while on TxQ", __PRETTY_FUNCTION__,
                                ptr(s), fd_of(wsi), s->state()));
  // Goes on with the next Buffer while it is handed over at once and the
  // socket takes it (see StreamingProtocol::send_read_buffer).
  for (int i = 0; i < MAX_BUFFERS_PER_CALLBACK; ++i) {
    const int r = write_buffer(wsi, s, __PRETTY_FUNCTION__);
    if (r != 0 || !more_for(wsi, s)) return r;
  }
  return 0;
}

// The frame header in front of a frame's first Buffer, once per frame.
// 0: go on with the content; 1: back-pressure after the header (the rest
// waits for the next callback); -1: failed.
int mvWSSDownloadProtocol::write_header(lws* wsi, StreamingSession* s, int flags, const char* fn) {
  const bool last = (flags & Buffer::END_OF_FRAME) != 0;
  if (last)
    DL_TRACE("%s: Session %p/%d: write first (and last) data for frame", fn, ptr(s), fd_of(wsi));
  else
    DL_TRACE("%s: Session %p/%d: write first data for frame %d (size=%d)", fn, ptr(s), fd_of(wsi),
             static_cast<int>(queue.read_frame_number()), static_cast<int>(queue.read_frame_length()));
  const int written = write_frame_header(wsi, s, send_texts(fn));
  if (written <= 0) return written;
  if (!pipe_choked(wsi)) return 0;
  if (last)
    DL_TRACE("%s: Partial buffered, schedule writing", fn);
  else
    DL_TRACE("%s: Partial buffered after header, schedule writing", fn);
  s->request_writable();
  return 1;
}

int mvWSSDownloadProtocol::write_buffer(lws* wsi, StreamingSession* s, const char* fn) {
  const auto total = static_cast<long>(queue.read_length());
  const long offset = s->offset();
  const long bytes_to_write = total - offset;
  const int flags = queue.read_flags();
  if (total == 0 || bytes_to_write <= 0) {
    logMsg(mv_log::ERR, fmtToString("%s: Session %p/%d On Tx queue, but Buffer empty: total == %d, bytesToWrite == %ld "
                                "(forcing close)",
                                fn, ptr(s), fd_of(wsi), static_cast<int>(total), bytes_to_write));
    return -1;
  }
  DL_TRACE("%s: id=%d, soFar=%d, total=%d, sof=%d, eof=%d, bytesToWrite=%d", fn, queue.read_index(),
           static_cast<int>(offset), static_cast<int>(total), (flags & Buffer::START_OF_FRAME) != 0 ? 1 : 0,
           (flags & Buffer::END_OF_FRAME) != 0 ? 1 : 0, static_cast<int>(bytes_to_write));
  if (pipe_choked(wsi)) {
    DL_TRACE("%s: Partial buffered, schedule writing", fn);
    s->request_writable();
    return 0;
  }
  if ((flags & Buffer::START_OF_FRAME) != 0) {
    const int h = write_header(wsi, s, flags, fn);
    if (h != 0) return h < 0 ? -1 : 0;
  } else if ((flags & Buffer::END_OF_FRAME) != 0) {
    DL_TRACE("%s: Session %p/%d: write last data for frame", fn, ptr(s), fd_of(wsi));
  } else {
    DL_TRACE("%s: Session %p/%d: write continuation for frame", fn, ptr(s), fd_of(wsi));
  }
  const long n = write_content(wsi, offset, bytes_to_write, flags, send_texts(fn));
  if (n < 0) return -1;
  s->set_offset(static_cast<int>(offset + n));
  if (offset + n < total) {
    DL_TRACE("%s: Schedule writing", fn);
    s->request_writable();
    return 0;
  }
  return finish_buffer(s, fn);
}

int mvWSSDownloadProtocol::finish_buffer(StreamingSession* s, const char* fn) {
  lws* wsi = s->wsi();
  DL_TRACE("%s: Session %p/%d: finished writing data from Buffer", fn, ptr(s), fd_of(wsi));
  queue.tx_remove(s);
  s->stop_stall_timer();
  bool delivered = false;
  if ((queue.read_flags() & Buffer::END_OF_FRAME) != 0) {
    if (s->state() == StreamingSession::ON_FRAME) {
      DL_TRACE("%s: Session %p/%d: This buffer had END_OF_FRAME (ON_FRAME -> ON_IDLE)", fn, ptr(s),
               fd_of(wsi));
      s->set_state(StreamingSession::ON_IDLE);
      // The session joined at the image's first Buffer: it has it whole.
      queue.note_delivered();
      delivered = true;
    } else if (s->state() != StreamingSession::OFF_REQ) {
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer",
                                  fn, ptr(s), fd_of(wsi), s->state()));
    }
  }
  if (queue.tx_empty()) {
    DL_TRACE("%s: Session %p/%d:Tx queue is empty", fn, ptr(s), fd_of(wsi));
    queue.release_one();
    process_consumer();
  }
  // The producer gives the delivered image's slot back at its next look at
  // the ring; a release above wakes it only when it was short of a Buffer.
  if (delivered) queue.notify_producer();
  return 0;
}

// ---------------------------------------------------------------------------
// Consumer step

void mvWSSDownloadProtocol::request_abandon() {
  if (queue.abandon_state() == BufferQueue::ABANDON_NONE) queue.set_abandon_state(BufferQueue::ABANDON_REQUESTED);
  queue.notify_producer();
}

// The common step, except that images are never dropped for want of a
// session: while an abandon is under way every filled Buffer belongs to
// the abandoned images and is dropped without dispatching, and a filled
// Buffer with no session left (an image taken just as its client went)
// starts an abandon, which gives its image back to the ring.
void mvWSSDownloadProtocol::process_consumer() {
  if (!queue.fault_pending()) {
    if (sessions.empty() && queue.read_buffer_filled()) request_abandon();
    const int abandon = queue.abandon_state();
    if (abandon != BufferQueue::ABANDON_NONE) {
      queue.release_all();
      if (abandon == BufferQueue::ABANDON_DONE) {
        // The producer committed nothing after its answer: what was filled
        // is gone now, and it may take images again.
        queue.set_abandon_state(BufferQueue::ABANDON_NONE);
        queue.notify_producer();
      }
      return;
    }
  }
  StreamingProtocol::process_consumer();
}
