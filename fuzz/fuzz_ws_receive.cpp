// The receive handlers of the five WebSocket protocols, reached the way a
// browser reaches them: a real lws context with the program's ProtocolSet
// serves a loopback port on its own thread, the in-process Camera Server
// simulator stands behind it, and this target keeps one client connection
// per protocol open across inputs.
//
// Input: the first byte picks the protocol (modulo 5) and, in bit 7, a
// binary instead of a text message; the rest is the message. After sending
// it the target pings and reads until the pong: lws handles frames in
// order, so the message has been received (and its handler has run) by
// then. A connection the server closes (a fifth waiting request on the
// register protocol, a refused subscription on the listener) is opened
// again for the next input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libwebsockets.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_server.h"
#include "fuzz_support.h"

namespace {

constexpr const char* kProtocols[5] = {"mv-mrp-protocol", "mv-mrp-listener-protocol",
                                       "mv-liveview-protocol", "mv-playback-protocol",
                                       "mv-download-protocol"};
// A handler that takes longer than this to let the pong through is a hang.
constexpr int kReplyTimeoutMs = 10000;

// ---- The server, as the program runs it (fuzz_server.h) ---------------

int g_port = -1;

// The last log lines of the server, printed when a message is not handled
// in time (the lines themselves go nowhere at fuzzing speed).
std::mutex g_lines_mutex;
std::deque<std::string> g_lines;  // guarded by g_lines_mutex

void keep_recent_lines() {
  loggerSetTestHook([](int, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(text);
    if (g_lines.size() > 300) g_lines.pop_front();
  });
}

void print_recent_lines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  for (const auto& line : g_lines) std::fprintf(stderr, "  | %s\n", line.c_str());
}

// ---- A minimal client -------------------------------------------------

using Clock = std::chrono::steady_clock;

class Client {
 public:
  explicit Client(const char* protocol) : protocol_(protocol) {}

  // Sends one message and waits until the server has handled it. False
  // when the connection went (it is reopened on the next call).
  bool exchange(uint8_t opcode, const std::string& payload) {
    if (fd_ < 0 && !open()) {
      std::error_code ec;
      long fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                               std::filesystem::directory_iterator());
      std::fprintf(stderr, "fuzz_ws_receive: %s: cannot connect again (%ld descriptors open): %s\n",
                   protocol_, fds, why_.c_str());
      std::abort();
    }
    if (!send_frame(opcode, payload)) return drop();
    const std::string token = "sync" + std::to_string(++pings_);
    if (!send_frame(0x9, token)) return drop();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
      uint8_t op = 0;
      std::string data;
      int r = read_frame(op, data, deadline);
      if (r < 0) return drop();
      if (r == 0) {
        // No pong in time: the handler (or the loop behind it) is stuck.
        std::fprintf(stderr, "fuzz_ws_receive: %s: no pong within %d ms; the last log lines:\n", protocol_,
                     kReplyTimeoutMs);
        print_recent_lines();
        std::abort();
      }
      if (op == 0x8) return drop();
      if (op == 0xA && data == token) return true;
    }
  }

 private:
  bool drop() {
    if (fd_ >= 0) {
      // Reset rather than a graceful close: thousands of reconnects would
      // otherwise park their ports in TIME_WAIT until none are left.
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd_);
    }
    fd_ = -1;
    rx_.clear();
    return false;
  }

  bool open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !connect_goes_on(errno)) {
      why_ = std::string("connect: ") + std::strerror(errno);
      return drop();
    }
    std::string req = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") +
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocol_ + "\r\n\r\n";
    if (!send_all(req)) {
      why_ = "handshake not sent";
      return drop();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (rx_.find("\r\n\r\n") == std::string::npos) {
      if (fill(deadline) <= 0) {
        why_ = "no handshake reply; got: " + rx_;
        return drop();
      }
    }
    if (rx_.compare(0, 12, "HTTP/1.1 101") != 0) {
      why_ = "handshake refused: " + rx_;
      return drop();
    }
    rx_.erase(0, rx_.find("\r\n\r\n") + 4);
    return true;
  }

  // libFuzzer's time-out check is a SIGALRM every few seconds, which may
  // land on this thread: an interrupted connect carries on by itself, and
  // every other call is simply made again.
  bool connect_goes_on(int err) {
    if (err != EINTR) return false;
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      int r = poll(&p, 1, kReplyTimeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
      errno = so_error;
      return so_error == 0;
    }
  }

  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool send_frame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    for (uint8_t m : mask) f += static_cast<char>(m);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return send_all(f);
  }

  // 1: more bytes (or interrupted), 0: time-out, -1: closed or failed.
  int fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) return 1;  // nothing read; the caller looks again
    if (r == 0) return 0;
    if (r < 0) return -1;
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return 1;
    if (n <= 0) return -1;
    rx_.append(buf, static_cast<size_t>(n));
    return 1;
  }

  // One whole server frame (servers do not mask). 1, 0 (time-out) or -1.
  int read_frame(uint8_t& opcode, std::string& payload, Clock::time_point deadline) {
    for (;;) {
      if (rx_.size() >= 2) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(rx_[i]); };
        size_t len = b(1) & 0x7F, head = 2;
        bool whole_head = true;
        if (len == 126) {
          whole_head = rx_.size() >= 4;
          if (whole_head) len = (size_t{b(2)} << 8) | b(3);
          head = 4;
        } else if (len == 127) {
          whole_head = rx_.size() >= 10;
          if (whole_head) {
            len = 0;
            for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
          }
          head = 10;
        }
        if (whole_head && rx_.size() >= head + len) {
          opcode = b(0) & 0x0F;
          payload = rx_.substr(head, len);
          rx_.erase(0, head + len);
          return 1;
        }
      }
      int r = fill(deadline);
      if (r <= 0) return r;
    }
  }

  const char* protocol_;
  std::string why_;  // why the last open() failed
  int fd_ = -1;
  std::string rx_;
  unsigned pings_ = 0;
};

Client* g_clients[5];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  keep_recent_lines();
  g_port = fuzzsupport::start_server();
  for (int i = 0; i < 5; ++i) g_clients[i] = new Client(kProtocols[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  g_clients[(pick & 0x7F) % 5]->exchange((pick & 0x80) ? 0x2 : 0x1, message);
  return 0;
}
