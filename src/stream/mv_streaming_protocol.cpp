/*
 * Provides what the streaming protocols share: the session list, stall timing, fragment writing,
 * the close sequence and the frame header format. In a writable callback a derived protocol checks
 * the session with frame_to_write, sends the header once with write_frame_header and then the
 * content with write_fragments, which gets the location of the bytes from the fragment_frame
 * override. `sessions` owns its entries: close_session unlinks and deletes one, and the destructor
 * deletes those left. Failed writes come back as -1.
 */
#include "mv_streaming_protocol.h"

#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "lssm.h"
#include "mv_log_levels.h"
#include "mvr_log.h"

namespace {
// Indexed by the state's value, so the order must match the enum; a state added after OFF_REQ
// needs a name here and a new bound in state_name.
constexpr const char* STATE_NAMES[] = {"", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ"};
}  // namespace

const char* state_name(int state) {
  // An out-of-range state gives an empty string rather than null, so the result can go straight
  // into a %s.
  if (state < 0 || state > StreamingSession::OFF_REQ) return "";
  return STATE_NAMES[state];
}

// ---------------------------------------------------------------------------
// StreamingSession

namespace {
// One value for the sessions of every protocol. A change counts at once in stall_expired, but
// reaches the lws timer only with the next request_writable.
int g_stall_timeout_s = 5;  // service thread
}

// Each request restarts the timer, so a slow client that keeps taking data stays connected; the
// timeout hits one that gets no further request for the whole period.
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
  // Zero means no timer is running. The cast widens before the multiplication: 5 s becomes 5000000
  // us in 64 bits.
  return stall_since_us_ != 0 &&
         mv_metrics::now_us() - stall_since_us_ >= static_cast<uint64_t>(g_stall_timeout_s) * 1000000u;
}

void StreamingSession::set_stall_timeout_s(int s) { g_stall_timeout_s = s; }

int StreamingSession::stall_timeout_s() { return g_stall_timeout_s; }

const char* StreamingSession::state_name() const { return ::state_name(state_); }

// ---------------------------------------------------------------------------
// StreamingProtocol

StreamingProtocol::StreamingProtocol(lws_protocols* entry) : WssProtocol(entry) {
  // lws stores just a pointer per connection; the session object lives on the heap and is deleted
  // by close_session, which gets that pointer's slot.
  entry->per_session_data_size = sizeof(WssSession*);
  sessions.clear();
}

StreamingProtocol::~StreamingProtocol() {
  for (WssSession* s : sessions) delete s;
  sessions.clear();
  std::free(scratch_);
}

int StreamingProtocol::destroy(lws* /*wsi*/, WssSession* /*session*/) { return 0; }

int StreamingProtocol::receive(lws* /*wsi*/, WssSession* /*session*/, uint8_t* /*data*/, size_t /*len*/) {
  return 0;
}

// Takes ownership of `s` from the call on: if the list cannot grow, the session is deleted here
// and the exception passed on, so the caller must not delete it again.
void StreamingProtocol::add_session(StreamingSession* s) {
  try {
    sessions.push_back(s);
    mv_metrics::client_joined(counted_as);
  } catch (...) {
    delete s;
    throw;
  }
}

// `except` leaves out a session that is closing but still in the list, so 0 means that the last
// listener is going.
int StreamingProtocol::listeners(const StreamingSession* except) const {
  int n = 0;
  for (const WssSession* ws : sessions)
    if (ws != except && static_cast<const StreamingSession*>(ws)->listening()) ++n;
  return n;
}

void StreamingProtocol::shutdown_sessions() {
  for (WssSession* s : sessions) s->shutdown_connection();
}

void StreamingProtocol::watch_peers() {
  for (WssSession* s : sessions) mv_ws::watch_peer(s->wsi(), s->peer_watch());
}

void StreamingProtocol::release_image_memory_buffer(void* client, int buf_id) {
  // A negative id stands for no buffer. Release and signal below share one hold of the ring lock,
  // so the server is signalled with the buffer already given back.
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

bool StreamingProtocol::frame_to_write(lws* wsi, StreamingSession* s, const SendTexts& t) {
  if (s->frame() == nullptr) return false;
  // An unexpected state is only logged; the frame is written all the same.
  if (s->state() != StreamingSession::ON_FRAME && s->state() != StreamingSession::OFF_REQ)
    logMsg(mv_log::ERR, fmtToString("%s: Found session %p/%d in unexpected state %d while on TxQ", t.fn, ptr(s),
                                      fd_of(wsi), s->state()));
  return true;
}

// Returns 1 when the header was written now, 0 when it went earlier and -1 on failure; send code
// needs the difference to check the socket again only after a real write.
int StreamingProtocol::write_frame_header(lws* wsi, StreamingSession* s, const SendTexts& t) {
  if (s->header_sent()) return 0;
  const Frame& f = *s->frame();
  // lws puts the WebSocket framing in front of the payload pointer, hence the WRITE_ROOM bytes
  // before the header.
  uint8_t header[WRITE_ROOM + FRAME_HEADER_SIZE] = {};
  build_frame_header(header + WRITE_ROOM, f.frame_length, f.frame_number);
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

// Of three fragments, 0 gets START_OF_FRAME, 1 neither flag and 2 END_OF_FRAME; a frame of one
// fragment gets both.
int StreamingProtocol::fragment_flags(const Frame& f, size_t k) {
  int flags = 0;
  if (k == 0) flags |= Frame::START_OF_FRAME;
  if (k + 1 == f.fragments()) flags |= Frame::END_OF_FRAME;
  return flags;
}

int StreamingProtocol::write_fragments(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t) {
  const int n = write_fragments_raw(wsi, f, k, want, t);
  // Counts only fragments reported written; on -1 the loop does not run.
  for (int i = 0; i < n; ++i) mv_metrics::bytes_sent(counted_as, f.fragment_size(k + static_cast<size_t>(i)));
  return n;
}

// On a plain connection the fragments go out with their framing in one
// system call, straight from where they lie. Otherwise lws writes the
// framing of one fragment into room in front of it (WRITE_ROOM): `first`
// has its own room, anything else goes through the protocol's scratch
// area. The bytes in front of a fragment inside the image belong to the
// camera's memory, which the camera and the ring's other clients
// (recording among them) may be reading at the same moment, so they are
// never written, not even for the length of one write.
int StreamingProtocol::write_fragments_raw(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t) {
  if (mv_ws::direct_write_possible(wsi)) {
    mv_ws::DataFrame batch[mv_ws::MAX_FRAMES];
    // With a hook installed one fragment goes per call, so send_in_order consults the hook after
    // each one.
    const int most = pipe_choked_hooked() ? 1 : mv_ws::MAX_FRAMES;
    int count = 0;
    // Stops at the frame's end as well as at both limits: with 7 fragments, k = 5 and want = 16,
    // at most 2 are collected.
    while (count < want && count < most && k + static_cast<size_t>(count) < f.fragments()) {
      batch[count] = fragment_frame(f, k + static_cast<size_t>(count));
      ++count;
    }
    const int written = mv_ws::write_frames(wsi, batch, count);
    if (written < 0) logMsg(mv_log::ERR, fmtToString(t.data_failed, t.fn, written));
    return written;
  }
  // This path writes a single fragment whatever `want` says, and returns 1 for it.
  const mv_ws::DataFrame d = fragment_frame(f, k);
  const auto type = static_cast<lws_write_protocol>(d.type);
  long bytes = 0;
  for (int i = 0; i < d.count; ++i) bytes += static_cast<long>(d.pieces[i].len);
  long n = 0;
  if (d.pieces[0].data == f.first && d.count == 1) {
    n = lws_write(wsi, f.first, f.first_size, type);
  } else {
    if (scratch_ == nullptr) {
      // Allocated on first use and kept until the destructor. A fragment copied here must not
      // exceed FIRST_MAX bytes, since the copy below checks no bound.
      scratch_ = static_cast<uint8_t*>(std::malloc(WRITE_ROOM + Frame::FIRST_MAX));
      if (scratch_ == nullptr) throw std::bad_alloc();
    }
    uint8_t* at = scratch_ + WRITE_ROOM;
    // memcpy returns its destination, so `at` moves to the end of each piece: pieces of 100 and
    // 65536 bytes land at offsets 0 and 100.
    for (int i = 0; i < d.count; ++i) at = static_cast<uint8_t*>(std::memcpy(at, d.pieces[i].data, d.pieces[i].len)) + d.pieces[i].len;
    n = lws_write(wsi, scratch_ + WRITE_ROOM, static_cast<size_t>(bytes), type);
  }
  return checked_write(n, bytes, t) < 0 ? -1 : 1;
}

long StreamingProtocol::checked_write(long n, long bytes, const SendTexts& t) {
  if (n < 0) {
    logMsg(mv_log::ERR, fmtToString(t.data_failed, t.fn, static_cast<int>(n)));
    return -1;
  }
  // A short write is a failure because the session advances by whole fragments and could not
  // resend the rest. More than `bytes` is accepted, as framing may be counted in.
  if (n < bytes) {
    logMsg(mv_log::ERR, fmtToString("%s: Partial write: 0x%08x != 0x%08x", t.fn, static_cast<int>(n),
                                      static_cast<int>(bytes)));
    return -1;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Closing

int StreamingProtocol::close_session(lws* wsi, WssSession** slot, const CloseTexts& t) {
  auto* s = slot != nullptr ? static_cast<StreamingSession*>(*slot) : nullptr;
  // The slot is cleared at the end of a close, so a second close of the same connection ends here.
  if (s == nullptr) {
    logMsg(mv_log::WARN, fmtToString(t.absent, t.fn));
    return 0;
  }
  if (s->stall_expired()) mv_metrics::client_stalled(counted_as);
  int result = 0;
  bool gone = false;
  try {
    // Runs while the session is still listed and holds its frame, so overrides can read its state.
    session_leaving(wsi, s, t);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    const bool erased = it != sessions.end();
    if (erased) sessions.erase(it);
    // Set before the call, so that session_gone is not run a second time by the handler if it
    // throws itself.
    gone = true;
    session_gone(wsi, s, t.fn, erased);
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString(t.exception, t.fn, ptr(s), e.what()));
    result = 1;
    // Whatever step failed, nothing may point at the session any more.
    sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
    // Reached when an earlier step threw: the session's frame must still be handed back before the
    // delete. `erased` is false here even if the line above removed the session.
    if (!gone) session_gone(wsi, s, t.fn, false);
  }
  delete s;
  *slot = nullptr;
  mv_metrics::client_left(counted_as);
  log_close_finished(t.fn);
  return result;
}

void StreamingProtocol::session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t) {
  const int left = listeners(s);
  logMsg(mv_log::INFO,
         fmtToString(left == 0 ? t.closing_last : t.closing, t.fn, ptr(s), fd_of(wsi), s->state(), left));
}

void StreamingProtocol::log_close_finished(const char* fn) {
  logMsg(mv_log::INFO, fmtToString("%s: Finished close callback (%d listeners; %ld sessions)", fn, listeners(),
                                     static_cast<long>(sessions.size())));
}

// ---------------------------------------------------------------------------
// Frame transfer format

void build_frame_header(uint8_t* out, uint32_t frame_length, uint32_t frame_number) {
  // Four magic bytes, then length and number, each most significant byte first: a length of
  // 0x00012345 goes out as 00 01 23 45. `out` needs room for 12 bytes.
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
  // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
  // meanwhile.
  pipe_choked_fn hook = g_pipe_choked_hook.load(std::memory_order_relaxed);
  return (hook != nullptr ? hook(wsi) : lws_send_pipe_choked(wsi)) != 0;
}

// Asks whether lws still holds unsent output, whereas pipe_choked also polls the socket.
bool write_backed_up(lws* wsi) {
  pipe_choked_fn hook = g_pipe_choked_hook.load(std::memory_order_relaxed);
  return (hook != nullptr ? hook(wsi) : lws_partial_buffered(wsi)) != 0;
}

void set_pipe_choked_hook(pipe_choked_fn fn) { g_pipe_choked_hook.store(fn); }

bool pipe_choked_hooked() { return g_pipe_choked_hook.load(std::memory_order_relaxed) != nullptr; }

// Three fragments give BINARY with NO_FIN, CONTINUATION with NO_FIN, then plain CONTINUATION; a
// single one is plain BINARY. The receiver thus sees one message per frame's content.
int content_write_type(int flags) {
  const bool first = (flags & Frame::START_OF_FRAME) != 0;
  const bool last = (flags & Frame::END_OF_FRAME) != 0;
  int type = first ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION;
  if (!last) type |= LWS_WRITE_NO_FIN;
  return type;
}
