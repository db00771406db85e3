// A small blocking RFC 6455 WebSocket client and an HTTP GET helper for the
// integration tests, over TCP to 127.0.0.1.
//
// Every operation waits at most the client's time-out; nothing blocks
// without a bound. Failures are reported through results and error(), never
// thrown, so tests can assert on a refused handshake or a closed connection.
// One WsClient is used by one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum WsOpcode : uint8_t {
  WS_CONTINUATION = 0x0,
  WS_TEXT = 0x1,
  WS_BINARY = 0x2,
  WS_CLOSE = 0x8,
  WS_PING = 0x9,
  WS_PONG = 0xA,
};

// A frame as a client sends it: `first` is its first byte as it stands
// (FIN, reserved bits, opcode), the length takes the shortest form (the
// 64-bit form when `len64`), the payload is masked with `mask`. For tests
// that write frames raw: several in one segment, in parts, or malformed.
std::string masked_frame(uint8_t first, std::string_view payload,
                         std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44}, bool len64 = false);

struct WsFrame {
  uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
};

// One whole data message, or the server's close frame.
struct WsMessage {
  uint8_t opcode = 0;            // WS_TEXT, WS_BINARY, or WS_CLOSE
  std::string data;              // the fragments' payloads joined
  std::vector<WsFrame> frames;   // the data frames as received (control frames left out)
  int close_code = -1;           // WS_CLOSE with a status code: the code
};

enum class WsResult {
  Ok,
  Timeout,  // nothing (complete) arrived in time
  Closed,   // the server closed the connection (close frame or end of stream)
  Error,    // socket failure or a frame this client cannot read; see error()
};

const char* to_string(WsResult r);

class WsClient {
 public:
  explicit WsClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // The handshake's Host header value ("127.0.0.1" unless set; empty sends
  // none) and further header lines ("Name: value") it carries.
  void set_host(std::string host) { host_ = std::move(host); }
  void set_extra_headers(std::vector<std::string> lines) { extra_headers_ = std::move(lines); }
  // The local IPv4 address to connect from ("" as the system chooses:
  // 127.0.0.1); any of 127/8 reaches the server as another client.
  void set_source(std::string address) { source_ = std::move(address); }
  // The socket's receive buffer (SO_RCVBUF, set before connecting; 0: the
  // system's, which grows to many MiB for a client that reads in bursts).
  // A client that wants fresh frames keeps its own queue small, so what
  // it reads late is what the server queued for it.
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // TCP connection to 127.0.0.1:port and the opening handshake, asking for
  // `protocol` (no Sec-WebSocket-Protocol header when empty). True only for
  // "101" with the right Sec-WebSocket-Accept (and the protocol echoed).
  // A "503" with Retry-After (the server is still checking the
  // credentials) is tried again within the time-out, unless switched off.
  bool connect(int port, std::string_view protocol, std::string_view path = "/");
  void set_retry_when_busy(bool on) { retry_when_busy_ = on; }
  // The handshake's HTTP status (0 if no status line arrived) and headers
  // (names in lower case).
  int handshake_status() const { return handshake_status_; }
  std::string header(std::string_view lower_case_name) const;

  // Masked frames. send_frame sends exactly one frame.
  bool send_text(std::string_view text) { return send_frame(WS_TEXT, text, true); }
  bool send_binary(std::string_view bytes) { return send_frame(WS_BINARY, bytes, true); }
  bool send_frame(uint8_t opcode, std::string_view payload, bool fin = true);
  // One message as several frames: `opcode` first, then continuations.
  bool send_fragmented(uint8_t opcode, const std::vector<std::string>& pieces);
  // Bytes exactly as given (for malformed input).
  bool send_raw(std::string_view bytes);

  // Whether the server closes the connection (or has closed it) before it
  // sends anything else, waiting at most `wait` for its first frame; the
  // frame stays to be read. A server that lets a client upgrade only to
  // turn it away closes it at once.
  bool turned_away(std::chrono::milliseconds wait);

  // The next frame of any kind, as it is.
  WsResult recv_frame(WsFrame& out);
  // The next whole message: data frames joined until FIN, pings answered,
  // pongs skipped. A close frame from the server gives Closed with
  // out.opcode == WS_CLOSE (the close is answered).
  WsResult recv_message(WsMessage& out);

  // Close handshake: sends a close frame and waits for the server's close
  // frame and the end of the stream. True when both came.
  bool close(uint16_t code = 1000);
  // Waits until the server ends the connection (close frame or end of
  // stream), discarding data messages. True when it did within the time-out.
  bool wait_closed();
  // Closes the socket without a close handshake.
  void drop();
  // Ends the client's sending side only (a FIN, no close frame): the socket
  // stays open and unread, as a client that leaves without reading what
  // the server still has for it.
  bool half_close();
  // The connection's socket (-1 when there is none), to look at it from
  // outside.
  int fd() const { return fd_; }

  bool is_open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool connect_once(int port, std::string_view protocol, std::string_view path);
  bool handshake(std::string_view host_path, std::string_view protocol);
  bool read_more(Clock::time_point deadline, WsResult& result);
  WsResult need(size_t n, Clock::time_point deadline);
  WsResult read_frame(WsFrame& out, Clock::time_point deadline);
  bool fail(std::string text);

  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  bool close_sent_ = false;
  bool eof_ = false;
  std::string rbuf_;  // received bytes not yet taken
  int handshake_status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string error_;
  std::string host_ = "127.0.0.1";
  std::vector<std::string> extra_headers_;
  bool retry_when_busy_ = true;
  std::string source_;
  int receive_buffer_ = 0;
};

struct HttpResponse {
  int status = 0;                              // 0: no response (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
  std::string header(std::string_view lower_case_name) const;
};

// "GET <target> HTTP/1.1" to 127.0.0.1:port with the target sent exactly as
// given (no normalisation, so "/../x" goes out as it stands), then the
// response read until its end. Follows up to `max_redirects` redirects to
// local paths.
// `headers` are further request header lines ("Name: value").
HttpResponse http_get(int port, std::string_view target,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                      int max_redirects = 0, const std::vector<std::string>& headers = {});

// Sends `bytes` as they stand on a fresh TCP connection to 127.0.0.1:port,
// then reads until the server closes, `idle` passes without a byte or
// `total` is over; what came ("" when the connection failed).
std::string raw_exchange(int port, std::string_view bytes,
                         std::chrono::milliseconds idle = std::chrono::milliseconds(1000),
                         std::chrono::milliseconds total = std::chrono::milliseconds(30000));

// True when 127.0.0.1:port accepts a TCP connection (closed right away).
bool tcp_port_open(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// A non-blocking TCP socket connected to 127.0.0.1:port from `source` (a
// local IPv4 address; "" lets the system choose), or -1 with `error`.
int connect_tcp_from(const std::string& source, int port, std::chrono::milliseconds timeout, std::string& error);

}  // namespace testsupport
