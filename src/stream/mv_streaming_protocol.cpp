#include "mv_streaming_protocol.h"

#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "lssm.h"
#include "mv_log_levels.h"
#include "mvr_log.h"

namespace {
constexpr const char* STATE_NAMES[] = {"NONE", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ"};
}  // namespace

const char* state_name(int state) {
  if (state < 0 || state > StreamingSession::OFF_REQ) return "";
  return STATE_NAMES[state];
}

// ---------------------------------------------------------------------------
// StreamingSession

namespace {
int g_stall_timeout_s = 5;  // service thread
}

void StreamingSession::request_writable() {
  lws_callback_on_writable(wsi());
  stall_since_us_ = mv_metrics::now_us();
  lws_set_timeout(wsi(), PENDING_TIMEOUT_USER_OK, g_stall_timeout_s);
}

void StreamingSession::stop_stall_timer() {
  lws_set_timeout(wsi(), NO_PENDING_TIMEOUT, 0);
  stall_since_us_ = 0;
}

// The timer is started before lws starts its own, on the same monotonic
// clock, so lws never closes for a stall before this says so.
bool StreamingSession::stall_expired() const {
  return stall_since_us_ != 0 &&
         mv_metrics::now_us() - stall_since_us_ >= static_cast<uint64_t>(g_stall_timeout_s) * 1000000u;
}

void StreamingSession::set_stall_timeout_s(int s) { g_stall_timeout_s = s; }

const char* StreamingSession::state_name() const { return ::state_name(state_); }

// ---------------------------------------------------------------------------
// StreamingProtocol

StreamingProtocol::StreamingProtocol(lws_protocols* entry, int buffers) : WssProtocol(entry), queue(buffers) {
  entry->per_session_data_size = sizeof(WssSession*);
  sessions.clear();
}

StreamingProtocol::~StreamingProtocol() {
  for (WssSession* s : sessions) delete s;
  sessions.clear();
  delete frames_;
  std::free(scratch_);
}

void StreamingProtocol::use_frames(FrameChannel::Order order) {
  if (frames_ == nullptr) frames_ = new FrameChannel(queue, order);
}

int StreamingProtocol::destroy(lws* /*wsi*/, WssSession* /*session*/) { return 0; }

int StreamingProtocol::receive(lws* /*wsi*/, WssSession* /*session*/, uint8_t* /*data*/, size_t /*len*/) {
  return 0;
}

void StreamingProtocol::process_consumer() {
  if (frames_ != nullptr) {
    if (frames_->every())
      every_consumer();
    else
      frame_consumer();
    return;
  }
  if (queue.fault_pending()) {
    queue.set_fault_pending(false);
    flush_consumer_queue();
    return;
  }
  for (;;) {
    if (!queue.read_buffer_filled()) return;
    // The read Buffer is still being written to someone.
    if (!tx.empty()) return;
    if (sessions.empty()) {
      flush_consumer_queue();
      continue;
    }
    const bool starts_frame = (queue.read_flags() & Buffer::START_OF_FRAME) != 0;
    for (WssSession* s : sessions) {
      auto* session = static_cast<StreamingSession*>(s);
      switch (session->state()) {
        case StreamingSession::OFF: break;
        case StreamingSession::ON_REQ:
          // Joins only where an image begins.
          if (starts_frame) {
            session->set_state(StreamingSession::ON_FRAME);
            tx_enqueue(session);
          }
          break;
        case StreamingSession::ON_FRAME:
        case StreamingSession::ON_IDLE:
          tx_enqueue(session);
          session->set_state(StreamingSession::ON_FRAME);
          break;
        case StreamingSession::OFF_REQ:
          // A new image begins: the one it was finishing is complete.
          if (starts_frame) {
            session->set_state(StreamingSession::OFF);
            --active_listeners;
          } else {
            tx_enqueue(session);
          }
          break;
        default:
          logMsg(mv_log::ERR, fmtToString("%s: Found session %p in state %d (%s) (ignoring)",
                                            __PRETTY_FUNCTION__, static_cast<void*>(session),
                                            session->state(), session->state_name()));
          break;
      }
    }
    // Nobody wanted this Buffer: drop it and look at the next one.
    if (tx.empty()) queue.release_one();
  }
}

void StreamingProtocol::tx_enqueue(StreamingSession* s) {
  s->set_offset(0);
  s->set_header_sent(false);
  tx.enqueue(s);
  s->request_writable();
}

void StreamingProtocol::flush_consumer_queue() {
  if (frames_ != nullptr) {
    flush_frames();
    return;
  }
  for (WssSession* s : sessions) {
    s->shutdown_connection();
    tx.remove(static_cast<StreamingSession*>(s));
  }
  if (!tx.empty())
    logMsg(mv_log::ERR, fmtToString("%s: Tx queue should be empty here; flushing anyway", __PRETTY_FUNCTION__));
  queue.release_all();
}

void StreamingProtocol::add_session(StreamingSession* s) {
  try {
    sessions.push_back(s);
    mv_metrics::client_joined(counted_as);
  } catch (...) {
    delete s;
    throw;
  }
}

void StreamingProtocol::release_image_memory_buffer(void* client, int buf_id) {
  if (buf_id < 0) return;
  auto* ring = static_cast<lssm_client*>(client);
  lssm_lock(ring);
  lssm_release_buffer_l(ring, buf_id);
  lssm_server_signal_l(ring);
  lssm_unlock(ring);
}

int StreamingProtocol::fd_of(lws* wsi) { return lws_get_socket_fd(wsi); }

// ---------------------------------------------------------------------------
// Sending

int StreamingProtocol::write_queued(lws* wsi, WssSession* session, const SendTexts& t) {
  auto* s = static_cast<StreamingSession*>(session);
  if (s == nullptr) return 0;
  trace(Trace::WRITABLE, {t.fn, wsi, s, 0, 0, 0});
  if (frames_ != nullptr) return frames_->every() ? write_every(wsi, s, t) : write_frames(wsi, s, t);
  if (!tx.contains(s)) {
    trace(Trace::SPURIOUS, {t.fn, wsi, s, 0, 0, 0});
    return 0;
  }
  if (s->state() != StreamingSession::ON_FRAME && s->state() != StreamingSession::OFF_REQ)
    logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d while on TxQ", t.fn, ptr(s),
                                      fd_of(wsi), s->state()));
  for (int i = 0; i < MAX_BUFFERS_PER_CALLBACK; ++i) {
    bool finished = false;
    const int r = send_buffer_part(wsi, s, t, finished);
    if (r != 0 || !finished || !more_for(wsi, s)) return r;
  }
  return 0;
}

// A session that finished a Buffer and was handed the next one at once (it
// was the last writing it, and the producer had the next ready) goes on in
// the same callback while its socket takes more: one Buffer per trip round
// the event loop would leave the connection idle half the time.
bool StreamingProtocol::more_for(lws* wsi, StreamingSession* s) {
  return tx.contains(s) && s->offset() == 0 && !s->header_sent() && !pipe_choked(wsi);
}

int StreamingProtocol::send_buffer_part(lws* wsi, StreamingSession* s, const SendTexts& t, bool& finished) {
  const auto total = static_cast<long>(queue.read_length());
  const long offset = s->offset();
  const long bytes_to_write = total - offset;
  long n = 0;
  if (total == 0 || bytes_to_write <= 0) {
    logMsg(mv_log::ERR, fmtToString(t.buffer_empty, t.fn, ptr(s), fd_of(wsi), static_cast<int>(total),
                                      bytes_to_write));
    if (t.empty_buffer_closes) return -1;
  } else {
    const int r = send_content(wsi, s, t, n);
    if (r <= 0) return r;
  }
  s->set_offset(static_cast<int>(offset + n));
  if (offset + n < total) {
    trace(Trace::SCHEDULE, {t.fn, wsi, s, offset + n, total, queue.read_flags()});
    s->request_writable();
    return 0;
  }
  finished = true;
  return finish_read_buffer(wsi, s, t.fn);
}

// The frame header where one is due, then the content from the session's
// offset. 1: `written` bytes went out; 0: back-pressure, the rest waits for
// the next callback; -1: failed.
int StreamingProtocol::send_content(lws* wsi, StreamingSession* s, const SendTexts& t, long& written) {
  const TraceArgs at{t.fn, wsi, s, s->offset(), static_cast<long>(queue.read_length()), queue.read_flags()};
  trace(Trace::PART, at);
  if (pipe_choked(wsi)) {
    trace(Trace::CHOKED, at);
    s->request_writable();
    return 0;
  }
  trace(Trace::DATA, at);
  const int header = (at.flags & Buffer::START_OF_FRAME) != 0
                         ? write_frame_header(wsi, s, t, queue.read_frame_length(), queue.read_frame_number())
                         : 0;
  if (header < 0) return -1;
  // The content waits for the next callback rather than pile up in lws
  // behind the header.
  if (header > 0 && pipe_choked(wsi)) {
    trace(Trace::CHOKED_AFTER_HEADER, at);
    s->request_writable();
    return 0;
  }
  written = write_content(wsi, at.offset, at.total - at.offset, at.flags, t);
  return written < 0 ? -1 : 1;
}

int StreamingProtocol::write_frame_header(lws* wsi, StreamingSession* s, const SendTexts& t, uint32_t frame_length,
                                          uint32_t frame_number) {
  if (s->header_sent()) return 0;
  uint8_t header[WRITE_ROOM + FRAME_HEADER_SIZE] = {};
  build_frame_header(header + WRITE_ROOM, frame_length, frame_number);
  // Over TLS lws counts the WebSocket framing in what it reports written,
  // so a complete write may report more than the payload.
  const int h = lws_write(wsi, header + WRITE_ROOM, FRAME_HEADER_SIZE, LWS_WRITE_BINARY);
  if (h < static_cast<int>(FRAME_HEADER_SIZE)) {
    logMsg(mv_log::ERR, fmtToString(t.header_failed, t.fn, h));
    return -1;
  }
  mv_metrics::bytes_sent(counted_as, FRAME_HEADER_SIZE);
  s->set_header_sent(true);
  return 1;
}

long StreamingProtocol::write_content(lws* wsi, long offset, long bytes, int flags, const SendTexts& t) {
  const long n = lws_write(wsi, queue.read_at(static_cast<size_t>(offset)), static_cast<size_t>(bytes),
                           static_cast<lws_write_protocol>(content_write_type(flags)));
  if (checked_write(n, bytes, t) < 0) return -1;
  mv_metrics::bytes_sent(counted_as, static_cast<uint64_t>(bytes));
  return n;
}

long StreamingProtocol::checked_write(long n, long bytes, const SendTexts& t) {
  if (n < 0) {
    logMsg(mv_log::ERR, fmtToString(t.data_failed, t.fn, static_cast<int>(n)));
    return -1;
  }
  if (n < bytes) {
    logMsg(mv_log::ERR, fmtToString("%s: Partial write: 0x%08x != 0x%08x", t.fn, static_cast<int>(n),
                                      static_cast<int>(bytes)));
    return -1;
  }
  return n;
}

int StreamingProtocol::finish_read_buffer(lws* wsi, StreamingSession* s, const char* fn) {
  trace(Trace::FINISHED, {fn, wsi, s, 0, 0, 0});
  tx.remove(s);
  s->stop_stall_timer();
  if ((queue.read_flags() & Buffer::END_OF_FRAME) != 0) {
    if (s->state() == StreamingSession::ON_FRAME) {
      trace(Trace::FRAME_DONE, {fn, wsi, s, 0, 0, 0});
      s->set_state(StreamingSession::ON_IDLE);
      mv_metrics::frame_sent(counted_as);
    } else if (s->state() != StreamingSession::OFF_REQ) {
      logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d after completing Buffer", fn,
                                        ptr(s), fd_of(wsi), s->state()));
    }
  }
  if (tx.empty()) {
    trace(Trace::TX_EMPTY, {fn, wsi, s, 0, 0, 0});
    queue.release_one();
    process_consumer();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Closing

int StreamingProtocol::close_session(lws* wsi, WssSession** slot, const CloseTexts& t) {
  auto* s = slot != nullptr ? static_cast<StreamingSession*>(*slot) : nullptr;
  if (s == nullptr) {
    logMsg(mv_log::WARN, fmtToString(t.absent, t.fn));
    return 0;
  }
  if (s->stall_expired()) mv_metrics::client_stalled(counted_as);
  int result = 0;
  try {
    session_leaving(wsi, s, t);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it != sessions.end()) {
      trace(Trace::ERASED, {t.fn, wsi, s, 0, 0, 0});
      sessions.erase(it);
    }
    leave_tx_queue(wsi, s, t.fn);
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString(t.exception, t.fn, ptr(s), e.what()));
    result = 1;
    // Whatever step failed, nothing may point at the session any more.
    sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
    tx.remove(s);
    if (frames_ != nullptr) let_go_frame(s);
  }
  delete s;
  *slot = nullptr;
  mv_metrics::client_left(counted_as);
  log_close_finished(t.fn);
  return result;
}

void StreamingProtocol::session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t) {
  const int state = s->state();
  if (state >= StreamingSession::ON_REQ && state <= StreamingSession::OFF_REQ) --active_listeners;
  logMsg(mv_log::INFO, fmtToString(active_listeners == 0 ? t.closing_last : t.closing, t.fn, ptr(s), fd_of(wsi),
                                     state, active_listeners));
}

void StreamingProtocol::leave_tx_queue(lws* wsi, StreamingSession* s, const char* fn) {
  if (frames_ != nullptr) {
    // The others go on with their own frames whatever this one held.
    let_go_frame(s);
    return;
  }
  if (tx.contains(s)) {
    if (s->state() != StreamingSession::ON_FRAME)
      logMsg(mv_log::ERR, fmtToString("%s: Session %p/%d: On Tx queue in unexpected state (%d)", fn, ptr(s),
                                        fd_of(wsi), s->state()));
    tx.remove(s);
    if (tx.empty()) {
      if (active_listeners <= 0) {
        queue.release_all();
      } else {
        queue.release_one();
        process_consumer();
      }
    }
  } else if (s->state() == StreamingSession::ON_FRAME) {
    logMsg(mv_log::ERR, fmtToString("%s: Session %p/%d: Not on Tx queue in ON_FRAME state (%d)", fn, ptr(s),
                                      fd_of(wsi), s->state()));
  }
}

void StreamingProtocol::log_close_finished(const char* fn) {
  logMsg(mv_log::INFO, fmtToString("%s: Finished close callback (%d listeners; %ld sessions)", fn, active_listeners,
                                     static_cast<long>(sessions.size())));
}

// ---------------------------------------------------------------------------
// Frame transfer format

void build_frame_header(uint8_t* out, uint32_t frame_length, uint32_t frame_number) {
  out[0] = 'M';
  out[1] = 'O';
  out[2] = 'v';
  out[3] = 'r';
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(frame_length >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(frame_number >> (24 - 8 * i));
  }
}

namespace {
std::atomic<pipe_choked_fn> g_pipe_choked_hook{nullptr};
}

bool pipe_choked(lws* wsi) {
  pipe_choked_fn hook = g_pipe_choked_hook.load(std::memory_order_relaxed);
  return (hook != nullptr ? hook(wsi) : lws_send_pipe_choked(wsi)) != 0;
}

bool write_backed_up(lws* wsi) {
  pipe_choked_fn hook = g_pipe_choked_hook.load(std::memory_order_relaxed);
  return (hook != nullptr ? hook(wsi) : lws_partial_buffered(wsi)) != 0;
}

void set_pipe_choked_hook(pipe_choked_fn fn) { g_pipe_choked_hook.store(fn); }

bool pipe_choked_hooked() { return g_pipe_choked_hook.load(std::memory_order_relaxed) != nullptr; }

int content_write_type(int flags) {
  const bool first = (flags & Buffer::START_OF_FRAME) != 0;
  const bool last = (flags & Buffer::END_OF_FRAME) != 0;
  int type = first ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION;
  if (!last) type |= LWS_WRITE_NO_FIN;
  return type;
}
