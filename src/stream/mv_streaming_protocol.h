// Common base of the image-streaming protocols (live view, playback,
// download) and of their sessions.
//
// Two kinds of stream derive from it: the newest-frame streams (live view,
// playback; NewestFrameStream, mv_newest_stream.h), where every viewer
// writes the newest frame at its own pace, and the ordered stream (the
// download; OrderedFrameStream, mv_ordered_stream.h), whose one client
// writes every frame in ring order. Each has its own side of the frame
// channel (mv_frame.h) and its own session rules; this base holds what
// they share: the sessions and their stall timer, the fragment writer, the
// frame header, and the close path.
//
// Threads: everything here runs on the service thread, except
// release_image_memory_buffer, which the acquisition thread calls and which
// touches only the image ring (under the ring's lock). `sessions`, the
// session states and the frames they hold are service thread only;
// `wake_` and the frame channel are shared with the acquisition thread by
// their own rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_frame.h"
#include "mv_metrics.h"
#include "mv_stream_wake.h"
#include "mv_ws_direct.h"
#include "mv_wss_protocol.h"

class StreamingSession : public WssSession {
 public:
  // Session states; state_name gives their names. A listener is a session
  // in ON_REQ, ON_FRAME, ON_IDLE or OFF_REQ.
  enum : int { OFF = 1, ON_REQ = 2, ON_FRAME = 3, ON_IDLE = 4, OFF_REQ = 5 };

  StreamingSession(WssProtocol* protocol, lws* wsi) : WssSession(protocol, wsi) {}
  ~StreamingSession() override = default;

  // Asks lws for a writable callback on this connection, and starts (or
  // restarts) the stall timer: a session that has something to write and
  // gets no writable callback for the stall time belongs to a client that
  // stopped reading; lws then closes its connection, so it does not hold
  // the stream of every other session forever. Each writable callback means
  // progress, so a slow client that keeps reading is never cut off.
  virtual void request_writable();
  // Stops the stall timer once the session has nothing left to write.
  void stop_stall_timer();
  // Test seam: the stall time in seconds (5 in the program). Service
  // thread.
  static void set_stall_timeout_s(int s);
  // The stall time in seconds, which the HTTP streams keep to as well.
  static int stall_timeout_s();

  int state() const { return state_; }
  void set_state(int s) { state_ = s; }
  const char* state_name() const;
  bool listening() const { return state_ >= ON_REQ && state_ <= OFF_REQ; }
  // Whether the stall timer has run its full time: lws is closing the
  // connection of a client that stopped reading.
  bool stall_expired() const;

  // Whether the frame header of the session's frame has gone out, so a
  // writable callback that comes back after back-pressure following the
  // header writes only the content: the client gets one header per frame.
  bool header_sent() const { return header_sent_; }
  void set_header_sent(bool sent) { header_sent_ = sent; }

  // The frame this session writes (it holds a reference), and the next
  // fragment of its data message to write.
  Frame* frame() const { return frame_; }
  size_t fragment() const { return fragment_; }
  void next_fragment() { ++fragment_; }
  void attach_frame(Frame* f) {
    frame_ = f;
    fragment_ = 0;
    header_sent_ = false;
  }
  Frame* detach_frame() {
    Frame* f = frame_;
    frame_ = nullptr;
    return f;
  }
  // Newest-frame streams: the oldest frame (publish order) the session may
  // take next: one newer than its last, or, for a session that has just
  // asked to stream, one published after it asked. `wants_from_set`
  // false: not fixed yet.
  uint64_t wants_from() const { return wants_from_; }
  bool wants_from_set() const { return wants_from_set_; }
  void set_wants_from(uint64_t seq) {
    wants_from_ = seq;
    wants_from_set_ = true;
  }
  void clear_wants_from() { wants_from_set_ = false; }
  // Newest-frame streams: the bound on the connection's unsent bytes in
  // the kernel (mv_socket_tuning.h) as last set, 0 the system's own; -1
  // left alone (a shared connection, or the system refused).
  int unsent_bound() const { return unsent_bound_; }
  void set_unsent_bound(int bytes) { unsent_bound_ = bytes; }

 private:
  int state_ = OFF;
  bool header_sent_ = false;
  uint64_t stall_since_us_ = 0;  // when the stall timer was last started; 0: not running
  Frame* frame_ = nullptr;
  size_t fragment_ = 0;
  uint64_t wants_from_ = 0;
  bool wants_from_set_ = false;
  int unsent_bound_ = 0;
};

// "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ" for 1 to 5; "" for any
// other value.
const char* state_name(int state);

class StreamingProtocol : public WssProtocol {
 public:
  // Writable room kept in front of every buffer handed to lws_write. lws
  // asks for LWS_PRE, but a WebSocket that rides on an HTTP/2 stream (a
  // browser over TLS) gets the stream's frame header in front of its own
  // header, which can take a few bytes more.
  static constexpr size_t WRITE_ROOM = 64;

  // Fills `entry` as WssProtocol does (per-session size: one pointer); the
  // subclass then writes its name and buffer sizes.
  explicit StreamingProtocol(lws_protocols* entry);
  // Deletes the sessions still open.
  ~StreamingProtocol() override;

  // Nothing to do when the context goes; client messages are ignored
  // (live view has its own).
  int destroy(lws* wsi, WssSession* session) override;
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override;

  // Once per service-loop pass: hands frames to the sessions that wait for
  // one (each kind by its own rules). Subclasses that wrap it call their
  // kind's version last.
  virtual void process_consumer() = 0;
  // Gives the image ring slot `buf_id` back to the ring (under the ring's
  // lock) and tells the ring server. Acquisition thread, once the image in
  // the slot needs it no longer; `client` is its image ring handle.
  virtual void release_image_memory_buffer(void* client, int buf_id);

  // The acquisition thread's ways in: the fault flag and the producer's
  // wake-up, and the stream's frames.
  StreamWake& wake() { return wake_; }
  virtual FrameChannel& frames() = 0;

  // The log texts of one protocol's send.
  struct SendTexts {
    const char* fn;             // the writable handler's function text
    const char* header_failed;  // "%s: Frame Header write failed: 0x%08x" (or %08X)
    const char* data_failed;    // "%s: Frame data write failed: 0x%08x" (or %08X)
  };
  // The log texts of one protocol's closed handler; `closing` and
  // `closing_last` ("%s: Close [last] ... session %p/%d from state %d (now
  // %d active listeners)") only for protocols that log the listeners left.
  struct CloseTexts {
    const char* fn;         // the closed handler's function text
    const char* absent;     // "%s: Closing absent ... session"
    const char* exception;  // "%s: Exception shutting down ... session ...%p: %s"
    const char* closing;
    const char* closing_last;
  };

 protected:
  // Appends a new session to `sessions`; deletes it and rethrows when that
  // fails, so an established handler never leaks one.
  void add_session(StreamingSession* s);
  // Sessions listening (ON_REQ to OFF_REQ), `except` left out.
  int listeners(const StreamingSession* except = nullptr) const;
  // Drops every connection of the protocol (their closed events follow
  // from lws), as after a ring fault.
  void shutdown_sessions();
  // The start of each kind's consumer step: every session's peer watch
  // (mv_peer_watch.h), so a client that left while lws holds bytes for it
  // is dropped.
  void watch_peers();

  // ---- Sending, shared by both kinds.
  // The frame header in front of a frame's data message, once per frame:
  // 1 written now, 0 already sent, -1 the write failed (logged).
  int write_frame_header(lws* wsi, StreamingSession* s, const SendTexts& t);
  // Fragments k, k+1, ... of the frame, at most `want` and not past its
  // end: how many were written (at least 1; lws may hold the rest of the
  // last), or -1 when the write failed (logged; the connection must be
  // closed). Counts the bytes sent.
  int write_fragments(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t);
  // Fragment k's flags: Frame::START_OF_FRAME, Frame::END_OF_FRAME.
  static int fragment_flags(const Frame& f, size_t k);
  // Fragment k of the frame's data message as pieces; the kinds lay out
  // the first fragment differently (see mv_frame.h).
  virtual mv_ws::DataFrame fragment_frame(const Frame& f, size_t k) const = 0;
  // The start of both send paths: false when the session has no frame; a
  // session in a state that should not write is logged and written anyway.
  bool frame_to_write(lws* wsi, StreamingSession* s, const SendTexts& t);

  // ---- Closing, shared by both kinds.
  // The closed handler: the protocol's own part (session_leaving), then
  // the session leaves `sessions` and lets go of its frames (session_gone)
  // and is deleted; the closed handler's last line ends it.
  int close_session(lws* wsi, WssSession** slot, const CloseTexts& t);
  // Logs the close with the listeners left (CloseTexts::closing,
  // closing_last).
  virtual void session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t);
  // The session has left `sessions` (`erased`: it was there): it lets go
  // of its frames, so the others go on whatever it held.
  virtual void session_gone(lws* wsi, StreamingSession* s, const char* fn, bool erased) = 0;
  // The closed handler's last line.
  virtual void log_close_finished(const char* fn);

  // Log line helpers: a session pointer as %p, a connection's descriptor.
  static void* ptr(const void* p) { return const_cast<void*>(p); }
  static int fd_of(lws* wsi);

  StreamWake wake_;
  // Which protocol's operating figures this one counts in; each subclass
  // sets its own.
  mv_metrics::Protocol counted_as = mv_metrics::LIVE_VIEW;

 private:
  // write_fragments without the byte count.
  int write_fragments_raw(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t);
  // What became of a write of `bytes` that lws answered with `n`: n, or -1
  // (logged) when it failed or fell short.
  static long checked_write(long n, long bytes, const SendTexts& t);

  // Where lws must write a fragment's framing itself (TLS, HTTP/2), a
  // fragment from the image is written from here (allocated when first
  // needed): the image bytes with WRITE_ROOM in front, and for the
  // download's first fragment the image header too.
  uint8_t* scratch_ = nullptr;
};

// The frame transfer format shared by the streaming protocols: a 12-byte
// binary message before each frame's data message.
inline constexpr size_t FRAME_HEADER_SIZE = 12;
// Writes the header ("MOvr", frame length, frame number; both big-endian)
// into `out`, which must hold FRAME_HEADER_SIZE bytes.
void build_frame_header(uint8_t* out, uint32_t frame_length, uint32_t frame_number);

// Whether the connection cannot take more now: lws still holds unsent
// bytes of it, or its socket is full (lws_send_pipe_choked). The senders
// defer to the next writable callback then.
bool pipe_choked(lws* wsi);
// Whether the last write left bytes behind in lws (the socket took only
// part of it): no system call, unlike pipe_choked. The senders check this
// between fragments of one callback and keep the poll for its start, so a
// full socket costs one partial write held by lws, not a poll per
// fragment. The test seam answers for it too.
bool write_backed_up(lws* wsi);
// Test seam: replaces the check (null: lws's own). Back-pressure at an
// exact point of the send sequence cannot be produced on a real socket.
using pipe_choked_fn = int (*)(lws* wsi);
void set_pipe_choked_hook(pipe_choked_fn fn);
// Whether a test has replaced the check: the senders then write one
// fragment per system call, so the check comes between every two.
bool pipe_choked_hooked();

// lws write types for a fragment of a frame's data message, by its flags:
// the first fragment opens a binary message, later ones continue it, and
// the message ends (final flag) with the END_OF_FRAME one.
int content_write_type(int flags);
