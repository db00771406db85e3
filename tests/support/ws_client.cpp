/*
 * Runs the client side of WebSocket and HTTP over loopback sockets that connect_tcp opens in
 * non-blocking mode; waiting is done in poll, bounded by a steady-clock deadline that is passed
 * down through write_all and read_some. WsClient::connect retries connect_once, which resets the
 * connection state, opens the socket and runs the handshake. From then on received bytes collect
 * in rbuf_: need tops it up, read_frame cuts whole frames off its front, and recv_message, close
 * and wait_closed are loops over read_frame. The HTTP helpers share the same socket functions and
 * parse_head but keep their own buffers, so they need no WsClient.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Once the deadline has
// passed, poll still checks the socket once and returns at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower has undefined behaviour for negative values,
  // which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Non-blocking TCP socket connected to 127.0.0.1:port (from `source`
// when not empty; with a receive buffer of `rcvbuf` bytes when above 0), or
// -1 with `error`.
int connect_tcp(int port, Clock::time_point deadline, std::string& error, const std::string& source = "",
                int rcvbuf = 0) {
  // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the wait for
  // it can be bounded by the deadline. The callers' send and recv loops rely on the same mode.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  // Before connecting: the window scale is agreed in the handshake.
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    error = errno_text("setsockopt SO_RCVBUF");
    ::close(fd);
    return -1;
  }
  // sin_port stays 0 in the zeroed address, so bind fixes only the source address and the system
  // picks a free port.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error = errno_text("bind to the source address");
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      error = errno_text("connect");
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, remaining_ms(deadline));
    // A socket polls as writable when the connection attempt has failed as well as when it has
    // succeeded. SO_ERROR tells the two apart: 0 means connected, anything else is the errno of
    // the attempt.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      error = n == 0 ? "connect: timed out" : std::string("connect: ") + std::strerror(soerr ? soerr : errno);
      ::close(fd);
      return -1;
    }
  }
  // Turns off Nagle's algorithm, so a small frame goes out at once instead of waiting for earlier
  // data to be acknowledged. The result is not checked, since the connection works without it.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes all of `bytes` before the deadline.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline, std::string& error) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error; without
    // it SIGPIPE would by default end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data. The view shrinks by what was accepted and the loop
      // offers the rest, so the bytes go out once and in order.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error = errno_text("send");
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
      error = "send: timed out";
      return false;
    }
  }
  return true;
}

// Eof also covers a connection reset by the peer. Only Error comes with a text in `error`; for Eof
// and Timeout the caller supplies its own wording.
enum class ReadStatus { Data, Eof, Timeout, Error };

// Appends whatever arrives next (waiting until the deadline) to `buf`.
ReadStatus read_some(int fd, std::string& buf, Clock::time_point deadline, std::string& error) {
  // Tries recv before poll, so data that is already there is returned even when the deadline has
  // passed. One call returns after a single successful recv of at most 16384 bytes; callers loop
  // until they have enough.
  for (;;) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return ReadStatus::Data;
    }
    if (n == 0) return ReadStatus::Eof;
    // A peer that closes with unread data in its receive buffer sends a reset rather than a FIN.
    // For the callers both mean that the server has ended the connection.
    if (errno == ECONNRESET) return ReadStatus::Eof;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error = errno_text("recv");
      return ReadStatus::Error;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return ReadStatus::Timeout;
    if (r < 0 && errno != EINTR) {
      error = errno_text("poll");
      return ReadStatus::Error;
    }
  }
}

// Parses "HTTP/1.1 <status> ..." and the header lines of `head` (without
// the blank line). Returns the status, 0 if the status line is malformed.
int parse_head(const std::string& head, std::map<std::string, std::string>& headers) {
  size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  int status = 0;
  // The shortest accepted line is "HTTP/1.1 101": 9 characters up to the space and 3 digits make
  // 12, and the status is read from offset 9.
  if (status_line.rfind("HTTP/1.", 0) == 0 && status_line.size() >= 12)
    status = std::atoi(status_line.c_str() + 9);
  while (eol != std::string::npos) {
    size_t start = eol + 2;
    // eol moves on to the next line end before the line is examined, so the `continue` for a line
    // without a colon still makes progress. On the last line eol becomes npos, which takes the
    // rest of `head` and ends the loop.
    eol = head.find("\r\n", start);
    std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = line.find_first_not_of(" \t", colon + 1);
    // Names are stored in lower case because HTTP header names ignore case, and the header()
    // lookups compare exactly. A repeated header keeps its last value.
    headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
  }
  return status;
}

std::string base64(const unsigned char* data, size_t len) {
  // Large enough for both uses here: a 16-byte nonce encodes to 24 characters and a 20-byte digest
  // to 28, plus the terminator.
  char out[128];
  int n = lws_b64_encode_string(reinterpret_cast<const char*>(data), static_cast<int>(len), out,
                                sizeof out);
  return n < 0 ? std::string() : std::string(out, static_cast<size_t>(n));
}

// Computes the Sec-WebSocket-Accept value RFC 6455 demands for `key`: the base64 of the SHA-1 of
// the key text followed by a fixed GUID. The key goes in as its base64 text, not as the decoded 16
// bytes.
std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  lws_SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

std::mt19937& rng() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

}  // namespace

// The caller owns the returned descriptor and has to close it.
int connect_tcp_from(const std::string& source, int port, std::chrono::milliseconds timeout, std::string& error) {
  return connect_tcp(port, Clock::now() + timeout, error, source);
}

const char* to_string(WsResult r) {
  switch (r) {
    case WsResult::Ok: return "Ok";
    case WsResult::Timeout: return "Timeout";
    case WsResult::Closed: return "Closed";
    case WsResult::Error: return "Error";
  }
  return "?";
}

WsClient::WsClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

WsClient::~WsClient() { drop(); }

// May be called repeatedly. Setting fd_ to -1 keeps the descriptor from being closed twice and
// makes later sends and reads fail with "not connected". The status, headers and error text stay
// readable.
void WsClient::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WsClient::half_close() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

// Returns false so that a caller can record the reason and leave in one statement, `return
// fail(...)`.
bool WsClient::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

std::string WsClient::header(std::string_view name) const {
  // The lookup is exact, so `name` must be in lower case. A missing header and one with an empty
  // value both give "".
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? std::string() : it->second;
}

bool WsClient::connect(int port, std::string_view protocol, std::string_view path) {
  // A server busy checking the credentials answers 503 with Retry-After;
  // like the page's own connections, try again (sooner than it asks: the
  // verdict is usually there within milliseconds), within the time-out.
  const auto deadline = Clock::now() + timeout_;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    if (connect_once(port, protocol, path)) return true;
    // Reads what the failed attempt left behind: connect_once closes the socket on failure but
    // keeps the status and headers. It also resets them at its start, so an earlier 503 cannot
    // make a refused TCP connection look busy.
    const bool busy = handshake_status_ == 503 && !header("retry-after").empty();
    if (!retry_when_busy_ || !busy || Clock::now() + pause >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 10, 20, 40, 80, 160 and then 200 ms each. A pause that would reach the
    // deadline is not begun; the last failure is returned instead.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

bool WsClient::connect_once(int port, std::string_view protocol, std::string_view path) {
  // A client can be connected again after any outcome. Leftover bytes in rbuf_ would be taken for
  // the new server's response, and a stale eof_ would make need report Closed without reading.
  drop();
  close_sent_ = false;
  eof_ = false;
  rbuf_.clear();
  headers_.clear();
  handshake_status_ = 0;
  fd_ = connect_tcp(port, Clock::now() + timeout_, error_, source_, receive_buffer_);
  if (fd_ < 0) return false;
  if (handshake(path, protocol)) return true;
  drop();
  return false;
}

bool WsClient::handshake(std::string_view path, std::string_view protocol) {
  const auto deadline = Clock::now() + timeout_;
  unsigned char nonce[16];
  // A fresh nonce for each attempt ties the server's accept value to this very request.
  for (auto& b : nonce) b = static_cast<unsigned char>(rng()());
  const std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\n";
  if (!host_.empty()) req += "Host: " + host_ + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& h : extra_headers_) req += h + "\r\n";
  if (!protocol.empty()) req += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
  req += "\r\n";
  if (!write_all(fd_, req, deadline, error_)) return false;

  size_t end;
  // The end of the head can arrive split over several reads, so the whole buffer is searched again
  // after each one.
  while ((end = rbuf_.find("\r\n\r\n")) == std::string::npos) {
    ReadStatus st = read_some(fd_, rbuf_, deadline, error_);
    if (st == ReadStatus::Eof) return fail("handshake: connection closed by the server");
    if (st == ReadStatus::Timeout) return fail("handshake: timed out");
    if (st == ReadStatus::Error) return false;
  }
  handshake_status_ = parse_head(rbuf_.substr(0, end), headers_);
  // Drops only the head and its blank line. The server may send its first frames right behind the
  // 101, and those bytes must stay in rbuf_ for read_frame.
  rbuf_.erase(0, end + 4);
  if (handshake_status_ != 101)
    return fail("handshake: status " + std::to_string(handshake_status_));
  if (header("sec-websocket-accept") != accept_key(key))
    return fail("handshake: wrong Sec-WebSocket-Accept '" + header("sec-websocket-accept") + "'");
  // A server that leaves the protocol header out fails here too, because the missing header reads
  // as "" and differs from the one asked for.
  if (!protocol.empty() && header("sec-websocket-protocol") != protocol)
    return fail("handshake: protocol '" + header("sec-websocket-protocol") + "' chosen");
  return true;
}

bool WsClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) return fail("not connected");
  return write_all(fd_, bytes, Clock::now() + timeout_, error_);
}

std::string masked_frame(uint8_t first, std::string_view payload, std::array<uint8_t, 4> mask, bool len64) {
  std::string frame(1, static_cast<char>(first));
  const size_t len = payload.size();
  // The second byte holds the mask bit and a 7-bit length. Up to 125 it is the length itself, 126
  // announces two length bytes and 127 eight, most significant first. A payload of 300 bytes gives
  // 0xFE 0x01 0x2C; one of 65536 needs the eight-byte form.
  if (len64 || len > 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xFF));
  } else if (len >= 126) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | len));
  }
  for (uint8_t b : mask) frame.push_back(static_cast<char>(b));
  // The mask repeats every four bytes, counted from the start of this frame's payload. XOR is its
  // own inverse, so read_frame unmasks with the same operation.
  for (size_t i = 0; i < len; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

bool WsClient::send_frame(uint8_t opcode, std::string_view payload, bool fin) {
  std::array<uint8_t, 4> mask;
  for (auto& b : mask) b = static_cast<uint8_t>(rng()());
  // Noted here, so that recv_message and wait_closed do not answer the server's close frame with a
  // second one, whether the first went out through close or straight through send_frame. Frames
  // written with send_raw are not tracked.
  if (opcode == WS_CLOSE) close_sent_ = true;
  // Bit 7 of the first byte is FIN and the low four bits are the opcode: a final text frame starts
  // with 0x81, an unfinished one with 0x01.
  return send_raw(masked_frame(static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F)), payload, mask));
}

bool WsClient::send_fragmented(uint8_t opcode, const std::vector<std::string>& pieces) {
  if (pieces.empty()) return send_frame(opcode, "", true);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Only the first frame carries the real opcode and only the last one has FIN. Three text
    // pieces start with 0x01, 0x00 and 0x80; a single piece is an ordinary 0x81 frame.
    const uint8_t op = i == 0 ? opcode : uint8_t{WS_CONTINUATION};
    if (!send_frame(op, pieces[i], i + 1 == pieces.size())) return false;
  }
  return true;
}

// Makes sure `n` bytes are buffered.
WsResult WsClient::need(size_t n, Clock::time_point deadline) {
  while (rbuf_.size() < n) {
    // Reached only when the buffer is too short, so frames that arrived before the end of the
    // stream can still be read after it. eof_ is remembered to keep later calls from reading the
    // socket again.
    if (eof_) return WsResult::Closed;
    ReadStatus st = read_some(fd_, rbuf_, deadline, error_);
    if (st == ReadStatus::Eof) {
      eof_ = true;
      return WsResult::Closed;
    }
    if (st == ReadStatus::Timeout) return WsResult::Timeout;
    if (st == ReadStatus::Error) return WsResult::Error;
  }
  return WsResult::Ok;
}

bool WsClient::turned_away(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  const WsResult r = need(1, Clock::now() + wait);
  if (r == WsResult::Timeout) return false;
  // Only looks at the first byte, so the frame is still there for the next read. Closed and Error
  // both count as turned away; a time-out does not, as the connection is then still open.
  return r != WsResult::Ok || (static_cast<uint8_t>(rbuf_[0]) & 0x0f) == WS_CLOSE;
}

// A frame is taken from the buffer only once it is complete, so a time-out
// leaves the stream intact for the next call.
WsResult WsClient::read_frame(WsFrame& out, Clock::time_point deadline) {
  if (fd_ < 0) {
    error_ = "not connected";
    return WsResult::Error;
  }
  // Each need asks for the total counted from the start of the frame, not for additional bytes.
  // Nothing is erased until the end, so a call that returns early starts over from the same first
  // byte.
  WsResult r = need(2, deadline);
  if (r != WsResult::Ok) return r;
  const auto b0 = static_cast<uint8_t>(rbuf_[0]);
  const auto b1 = static_cast<uint8_t>(rbuf_[1]);
  const bool masked = (b1 & 0x80) != 0;
  size_t head = 2;
  uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    const size_t ext = len == 126 ? 2 : 8;
    if ((r = need(head + ext, deadline)) != WsResult::Ok) return r;
    len = 0;
    // Joins the length bytes, most significant first: 0x01 0x2C becomes (1 << 8) | 0x2C = 300.
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(rbuf_[head + i]);
    head += ext;
  }
  // Checked before the length is added to the header size or waited for, so a huge 64-bit length
  // can neither overflow the sum nor make the buffer grow without limit. Exactly 64 MiB is still
  // accepted.
  if (len > (64u << 20)) {
    error_ = "frame longer than 64 MiB";
    return WsResult::Error;
  }
  const size_t mask_at = head;
  if (masked) head += 4;
  if ((r = need(head + static_cast<size_t>(len), deadline)) != WsResult::Ok) return r;
  out.opcode = b0 & 0x0F;
  out.fin = (b0 & 0x80) != 0;
  out.payload = rbuf_.substr(head, static_cast<size_t>(len));
  if (masked)
    for (size_t i = 0; i < out.payload.size(); ++i) out.payload[i] ^= rbuf_[mask_at + i % 4];
  rbuf_.erase(0, head + static_cast<size_t>(len));
  return WsResult::Ok;
}

WsResult WsClient::recv_frame(WsFrame& out) { return read_frame(out, Clock::now() + timeout_); }

WsResult WsClient::recv_message(WsMessage& out) {
  out = WsMessage{};
  // One deadline covers the whole message, so a stream of pings or small fragments cannot prolong
  // the wait.
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    WsFrame f;
    WsResult r = read_frame(f, deadline);
    if (r != WsResult::Ok) return r;
    // Control frames may come between the fragments of a message, so they are handled before the
    // fragment checks and leave `out.frames` untouched. A pong has to carry the ping's payload
    // back.
    if (f.opcode == WS_PING) {
      send_frame(WS_PONG, f.payload, true);
      continue;
    }
    if (f.opcode == WS_PONG) continue;
    if (f.opcode == WS_CLOSE) {
      out.opcode = WS_CLOSE;
      out.data = f.payload;
      if (f.payload.size() >= 2)
        out.close_code = (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
      // The reply repeats just the two status bytes, without the reason text. With a payload of
      // 0x03 0xE8 the code is 3 * 256 + 232 = 1000.
      if (!close_sent_) send_frame(WS_CLOSE, f.payload.substr(0, 2), true);
      return WsResult::Closed;
    }
    // An empty list means that no message is under way, so the first frame must bring the opcode
    // and later ones must be continuations. The frame is added even when its payload is empty,
    // which keeps this test right.
    if (out.frames.empty()) {
      if (f.opcode == WS_CONTINUATION) {
        error_ = "continuation frame without a message";
        return WsResult::Error;
      }
      out.opcode = f.opcode;
    } else if (f.opcode != WS_CONTINUATION) {
      error_ = "new message before the last one ended";
      return WsResult::Error;
    }
    out.data += f.payload;
    const bool fin = f.fin;
    out.frames.push_back(std::move(f));
    if (fin) return WsResult::Ok;
  }
}

bool WsClient::close(uint16_t code) {
  if (fd_ < 0) return fail("not connected");
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  if (!send_frame(WS_CLOSE, std::string_view(payload, 2), true)) return false;
  const auto deadline = Clock::now() + timeout_;
  bool got_close = false;
  for (;;) {
    WsFrame f;
    WsResult r = read_frame(f, deadline);
    if (r == WsResult::Ok) {
      if (f.opcode == WS_CLOSE) got_close = true;
      continue;
    }
    // Reached once reading ends for whatever reason, so the socket is closed on failure too. Until
    // then frames of other kinds are discarded, pings without an answer.
    drop();
    if (r == WsResult::Closed) return got_close || fail("closed without a close frame");
    return fail(std::string("close: ") + to_string(r));
  }
}

bool WsClient::wait_closed() {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    WsFrame f;
    WsResult r = read_frame(f, deadline);
    if (r == WsResult::Ok && f.opcode != WS_CLOSE) continue;
    if (r == WsResult::Ok || r == WsResult::Closed) {
      // Answers the server's close frame if none was sent before; at the plain end of the stream
      // there is nothing to answer. The socket stays open on this side until drop or the next
      // connect.
      if (r == WsResult::Ok && !close_sent_) send_frame(WS_CLOSE, f.payload.substr(0, 2), true);
      return true;
    }
    return fail(std::string("wait_closed: ") + to_string(r));
  }
}

// ---------------------------------------------------------------------------
// HTTP

std::string HttpResponse::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Decodes a chunked body; false if it is not complete yet.
bool dechunk(const std::string& raw, std::string& body) {
  // Decoding starts from the beginning on each call, as http_get_once calls it again whenever more
  // data has arrived; the output is therefore cleared first.
  body.clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
    if (size == 0) return true;
    // A chunk counts only with its data and the closing line break present. For "5\r\nhello\r\n"
    // eol is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the next size line starts at 10.
    if (raw.size() < eol + 2 + size + 2) return false;
    body.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

HttpResponse http_get_once(int port, std::string_view target, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& headers) {
  HttpResponse resp;
  const auto deadline = Clock::now() + timeout;
  int fd = connect_tcp(port, deadline, resp.error);
  if (fd < 0) return resp;
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  std::string buf;
  if (write_all(fd, req, deadline, resp.error)) {
    size_t head_end = std::string::npos;
    bool eof = false;
    for (;;) {
      // Runs before each read and once more after the end of the stream, so the head is parsed a
      // single time, as soon as it is whole.
      if (head_end == std::string::npos && (head_end = buf.find("\r\n\r\n")) != std::string::npos) {
        resp.status = parse_head(buf.substr(0, head_end), resp.headers);
        if (resp.status == 0) resp.error = "malformed status line";
      }
      if (head_end != std::string::npos) {
        const std::string raw = buf.substr(head_end + 4);
        const std::string te = lower(resp.header("transfer-encoding"));
        const std::string cl = resp.header("content-length");
        // Chunked coding takes precedence over Content-Length, as HTTP/1.1 requires. With neither
        // header the body ends where the connection does, so it is accepted only at eof.
        if (te.find("chunked") != std::string::npos) {
          if (dechunk(raw, resp.body)) break;
        } else if (!cl.empty() && raw.size() >= std::strtoul(cl.c_str(), nullptr, 10)) {
          resp.body = raw.substr(0, std::strtoul(cl.c_str(), nullptr, 10));
          break;
        } else if (eof) {
          resp.body = raw;
          break;
        }
      }
      if (eof) {
        resp.error = "connection closed before the response was complete";
        break;
      }
      ReadStatus st = read_some(fd, buf, deadline, resp.error);
      if (st == ReadStatus::Eof) eof = true;
      if (st == ReadStatus::Timeout) {
        resp.error = "timed out waiting for the response";
        break;
      }
      if (st == ReadStatus::Error) break;
    }
  }
  ::close(fd);
  return resp;
}

}  // namespace

HttpResponse http_get(int port, std::string_view target, std::chrono::milliseconds timeout,
                      int max_redirects, const std::vector<std::string>& headers) {
  HttpResponse resp = http_get_once(port, target, timeout, headers);
  // With max_redirects 0 the 3xx response itself is returned, as it also is when the limit runs
  // out or the location is not a local path. Each request gets the full time-out and the same
  // extra headers.
  for (int i = 0; i < max_redirects && resp.status >= 300 && resp.status < 400; ++i) {
    const std::string location = resp.header("location");
    if (location.empty() || location[0] != '/') break;
    resp = http_get_once(port, location, timeout, headers);
  }
  return resp;
}

std::string raw_exchange(int port, std::string_view bytes, std::chrono::milliseconds idle,
                         std::chrono::milliseconds total) {
  const auto deadline = Clock::now() + total;
  std::string error;
  const int fd = connect_tcp(port, deadline, error);
  if (fd < 0) return {};
  std::string got;
  if (write_all(fd, bytes, deadline, error)) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      // Waits for the shorter of the idle time and what is left in total; the idle time starts
      // anew after each read. Whatever ends the loop, the bytes received so far are returned.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min(left, idle).count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

bool tcp_port_open(int port, std::chrono::milliseconds timeout) {
  std::string error;
  int fd = connect_tcp(port, Clock::now() + timeout, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace testsupport
