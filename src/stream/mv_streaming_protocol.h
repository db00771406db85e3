// Common base of the image-streaming protocols (live view, playback,
// download) and of their sessions.
//
// A StreamingProtocol owns the protocol's BufferQueue and Tx queue and runs
// the consumer side of the frame path: once per service-loop pass, and
// again whenever a Buffer has been written by every session that wanted
// it, process_consumer() looks at the Buffer the acquisition thread has
// filled and puts every session that must send it on the Tx queue. The
// writable handlers then write it to each queued session (one send path for
// all three protocols), and the last one gives it back.
//
// Sessions join a stream only at the first Buffer of an image and leave only
// after its last one, so a client never receives part of an image.
//
// Live view and playback (use_frames) send no Buffers: each session holds a
// reference to a whole frame (mv_frame.h), writes it at its own pace and
// then takes the newest one, so no session waits for another. The download
// sends no Buffers either: its one client writes every frame in ring order
// (use_frames with FrameChannel::Order::EVERY), fragment by fragment as
// the Buffers cut it, and its trace follows the fragments as it followed
// the Buffers.
//
// Threads: everything here runs on the service thread, except
// release_image_memory_buffer, which the acquisition thread calls and which
// touches only the image ring (under the ring's lock). `sessions`, `tx`,
// `active_listeners`, the session states and the frames they hold are
// service thread only; `queue` and `frames_` are shared with the
// acquisition thread by their own rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_buffer_q.h"
#include "mv_frame.h"
#include "mv_metrics.h"
#include "mv_tx_queue.h"
#include "mv_ws_direct.h"
#include "mv_wss_protocol.h"

class Delivery;

class StreamingSession : public WssSession, public TxLink {
 public:
  // Session states; state_name gives their names.
  enum : int { NONE = 0, OFF = 1, ON_REQ = 2, ON_FRAME = 3, ON_IDLE = 4, OFF_REQ = 5 };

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
  // Bytes of the read Buffer already written to this connection.
  virtual void set_offset(int n) { offset_ = n; }
  virtual int offset() const { return offset_; }
  // Neighbours on the Tx queue.
  StreamingSession* prev() const { return static_cast<StreamingSession*>(prev_link()); }
  StreamingSession* next() const { return static_cast<StreamingSession*>(next_link()); }

  int state() const { return state_; }
  void set_state(int s) { state_ = s; }
  const char* state_name() const;
  // Whether the stall timer has run its full time: lws is closing the
  // connection of a client that stopped reading.
  bool stall_expired() const;

  // Whether the frame header in front of the read Buffer has gone out to
  // this connection. Cleared when the session is queued for a Buffer, so a
  // writable callback that comes back after back-pressure following the
  // header writes only the content: the client gets one header per frame.
  bool header_sent() const { return header_sent_; }
  void set_header_sent(bool sent) { header_sent_ = sent; }

  // ---- Streams of frames (live view, playback, download).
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
  // The oldest frame (publish order) the session may take next: one newer
  // than its last, or, for a session that has just asked to stream, one
  // published after it asked. `wants_from_set` false: not fixed yet.
  uint64_t wants_from() const { return wants_from_; }
  bool wants_from_set() const { return wants_from_set_; }
  void set_wants_from(uint64_t seq) {
    wants_from_ = seq;
    wants_from_set_ = true;
  }
  void clear_wants_from() { wants_from_set_ = false; }

 private:
  int state_ = OFF;
  int offset_ = 0;
  bool header_sent_ = false;
  uint64_t stall_since_us_ = 0;  // when the stall timer was last started; 0: not running
  Frame* frame_ = nullptr;
  size_t fragment_ = 0;
  uint64_t wants_from_ = 0;
  bool wants_from_set_ = false;
};

// "NONE", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ" for 0 to 5; ""
// for any other value.
const char* state_name(int state);

class StreamingProtocol : public WssProtocol {
 public:
  // Writable room kept in front of every buffer handed to lws_write. lws
  // asks for LWS_PRE, but a WebSocket that rides on an HTTP/2 stream (a
  // browser over TLS) gets the stream's frame header in front of its own
  // header, which can take a few bytes more.
  static constexpr size_t WRITE_ROOM = 64;

 public:
  // Fills `entry` as WssProtocol does (per-session size: one pointer); the
  // subclass then writes its name and buffer sizes.
  // `buffers`: Buffers in the queue (see BufferQueue).
  explicit StreamingProtocol(lws_protocols* entry, int buffers = 2);
  // Deletes the sessions still open.
  ~StreamingProtocol() override;

  // Nothing to do when the context goes; client messages are ignored
  // (live view has its own).
  int destroy(lws* wsi, WssSession* session) override;
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override;

  // Hands the filled read Buffer(s) to the sessions that want them; see the
  // .cpp for the rules. Subclasses that wrap it call this version last.
  virtual void process_consumer();
  // Gives the image ring slot `buf_id` back to the ring (under the ring's
  // lock) and tells the ring server. Acquisition thread, once the image in
  // the slot needs it no longer; `client` is its image ring handle.
  virtual void release_image_memory_buffer(void* client, int buf_id);

  // Drops every connection of the protocol (their closed events follow from
  // lws) and every filled Buffer.
  void flush_consumer_queue();

  // The acquisition thread's way to the queue's producer side; the
  // handlers use `queue` directly.
  BufferQueue& buffers() { return queue; }
  // The delivery handshake of a protocol served through the Buffers whose
  // images must reach a client before they leave the ring; null for the
  // others.
  virtual Delivery* delivery() { return nullptr; }
  // The frames of a protocol whose sessions write images from held ring
  // slots (live view and playback each at its own pace, the download every
  // image in order); null for one served through the Buffers.
  FrameChannel* frames() { return frames_; }
  int listener_count() const { return active_listeners; }

  // The log texts of one protocol's send.
  struct SendTexts {
    const char* fn;             // the writable handler's function text
    const char* header_failed;  // "%s: Frame Header write failed: 0x%08x" (or %08X)
    const char* data_failed;    // "%s: Frame data write failed: 0x%08x" (or %08X)
    const char* buffer_empty;   // the empty-Buffer line (session, fd, total, bytesToWrite)
    bool empty_buffer_closes;   // an empty Buffer closes the connection, else counts as written
  };
  // The log texts of one protocol's closed handler; `closing` and
  // `closing_last` ("%s: Close [last] ... session %p/%d from state %d (now
  // %d active listeners)") only for protocols that count listeners.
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
  // Serves the protocol's sessions from frames instead of the Buffers
  // (constructor of live view and playback: NEWEST; download: EVERY).
  void use_frames(FrameChannel::Order order = FrameChannel::Order::NEWEST);

  // ---- Sending, shared by the protocols; their log lines keep their own
  // function text and wording (SendTexts).
  // The writable handler: a session on the Tx queue writes the rest of the
  // read Buffer (after the frame header where one is due), and the
  // following Buffers while they are ready for it at once and the socket
  // takes them (up to MAX_BUFFERS_PER_CALLBACK, so other connections get
  // their turn); back-pressure defers to the next callback. -1 closes the
  // connection. The download writes as many fragments per callback.
  static constexpr int MAX_BUFFERS_PER_CALLBACK = 16;
  int write_queued(lws* wsi, WssSession* session, const SendTexts& t);
  // Fragments the download has written (its trace numbers them as it
  // numbered its Buffers).
  unsigned fragments_written() const { return fragment_count_; }

  // ---- Closing, shared by the protocols.
  // The closed handler: the protocol's own part (session_leaving), then
  // the session leaves `sessions` and the Tx queue (leave_tx_queue) and is
  // deleted; the closed handler's last line ends it.
  int close_session(lws* wsi, WssSession** slot, const CloseTexts& t);
  // Lowers the listener count for a listening session and logs the close
  // (CloseTexts::closing, closing_last).
  virtual void session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t);
  // What the stream does when a closing session leaves the Tx queue: the
  // others go on with the read Buffer, and when it was the last one
  // writing it the Buffer goes back.
  virtual void leave_tx_queue(lws* wsi, StreamingSession* s, const char* fn);
  // The closed handler's last line.
  virtual void log_close_finished(const char* fn);
  // The closing session lets go of its frame: a shared frame's reference
  // goes; the download's frames (the one it held and those queued for it)
  // are returned to the ring.
  void let_go_frame(StreamingSession* s);

  // ---- Trace points along the send and close paths, for a protocol that
  // follows its sessions step by step (the download); the default writes
  // nothing.
  enum class Trace {
    WRITABLE,             // writable callback for a session
    SPURIOUS,             // ... that is not on the Tx queue
    PART,                 // about to write from `offset` of the read Buffer
    CHOKED,               // the socket takes nothing now: next callback
    DATA,                 // the frame header (first Buffer) or content follows
    CHOKED_AFTER_HEADER,  // the header went, the socket is full again
    SCHEDULE,             // part of the Buffer written: next callback
    FINISHED,             // the session has written the whole read Buffer
    FRAME_DONE,           // ... which ended its frame (ON_FRAME -> ON_IDLE)
    TX_EMPTY,             // ... and was the last one writing it
    ERASED,               // a closing session left `sessions`
  };
  struct TraceArgs {
    const char* fn;
    lws* wsi;
    StreamingSession* s;
    long offset;  // PART: bytes of the read Buffer already written
    long total;   // PART: the read Buffer's length
    int flags;    // PART, DATA, CHOKED_AFTER_HEADER: the read Buffer's flags
  };
  virtual void trace(Trace /*point*/, const TraceArgs& /*args*/) const {}

  // Log line helpers: a session pointer as %p, a connection's descriptor.
  static void* ptr(const void* p) { return const_cast<void*>(p); }
  static int fd_of(lws* wsi);

  BufferQueue queue;
  TxQueue tx;
  int active_listeners = 0;  // sessions in ON_REQ, ON_FRAME, ON_IDLE or OFF_REQ
  // Which protocol's operating figures this one counts in; each subclass
  // sets its own.
  mv_metrics::Protocol counted_as = mv_metrics::LIVE_VIEW;

 private:
  // ---- Shared frames (see mv_frame.h).
  void frame_consumer();
  // Gives the session the newest frame it may take, if there is one.
  bool take_frame(StreamingSession* s);
  int write_frames(lws* wsi, StreamingSession* s, const SendTexts& t);
  // The start of both frame send paths: false (traced) when the session
  // has no frame; a session in a state that should not write is logged
  // and written anyway.
  bool frame_to_write(lws* wsi, StreamingSession* s, const SendTexts& t);
  // Fragment k's Buffer flags: START_OF_FRAME, END_OF_FRAME.
  static int fragment_flags(const Frame& f, size_t k);
  mv_ws::DataFrame fragment_frame(const Frame& f, size_t k) const;
  int write_fragments(lws* wsi, const Frame& f, size_t k, int want, const SendTexts& t);
  void finish_frame(lws* wsi, StreamingSession* s, const char* fn);
  void flush_frames();

  // ---- Every frame in order, to one client (the download; mv_every_stream.cpp).
  void every_consumer();
  // Gives the session the oldest frame it has not had, if there is one.
  bool take_next(StreamingSession* s);
  int write_every(lws* wsi, StreamingSession* s, const SendTexts& t);
  // Fragments of the session's frame, with their trace lines: how many
  // were written, 0 back-pressure (the rest waits for the next callback),
  // -1 failed. `ask` false: the socket was just seen to take more.
  int write_every_fragments(lws* wsi, StreamingSession* s, const SendTexts& t, bool ask, int limit);
  // The trace arguments of the session's next fragment.
  static TraceArgs every_trace_args(lws* wsi, StreamingSession* s, const char* fn);
  // The session has written a fragment; at the frame's end the frame is
  // delivered and let go.
  void next_every_fragment(lws* wsi, StreamingSession* s, const char* fn);

  // Queues the session for the read Buffer: it writes it from the start
  // (frame header included) and asks for its writable callback.
  void tx_enqueue(StreamingSession* s);
  int send_buffer_part(lws* wsi, StreamingSession* s, const SendTexts& t, bool& finished);
  int send_content(lws* wsi, StreamingSession* s, const SendTexts& t, long& written);
  bool more_for(lws* wsi, StreamingSession* s);
  // The frame header in front of a frame's first Buffer, once per frame:
  // 1 written now, 0 already sent, -1 the write failed (logged).
  int write_frame_header(lws* wsi, StreamingSession* s, const SendTexts& t, uint32_t frame_length,
                         uint32_t frame_number);
  // The read Buffer's content from `offset` on, as one fragment of the
  // frame's data message. The bytes written, or -1 when the write failed or
  // was short (logged; the connection must be closed).
  long write_content(lws* wsi, long offset, long bytes, int flags, const SendTexts& t);
  // What became of a write of `bytes` that lws answered with `n`: n, or -1
  // (logged) when it failed or fell short.
  static long checked_write(long n, long bytes, const SendTexts& t);
  // The session has written the whole read Buffer: it leaves the Tx queue,
  // and the last one to leave gives the Buffer back and hands out the next.
  int finish_read_buffer(lws* wsi, StreamingSession* s, const char* fn);

  FrameChannel* frames_ = nullptr;  // owned; service thread and (through it) the acquisition thread
  // Where lws must write a fragment's framing itself (TLS, HTTP/2), a
  // fragment from the image is written from here (allocated when first
  // needed): the image bytes with WRITE_ROOM in front, and for the
  // download's first fragment the image header too.
  uint8_t* scratch_ = nullptr;
  unsigned fragment_count_ = 0;  // the download's fragments written (wraps)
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

// lws write types for a Buffer's content, by its flags: the first Buffer of
// a frame opens a binary message, later ones continue it, and the message
// ends (final flag) with the END_OF_FRAME Buffer.
int content_write_type(int flags);
