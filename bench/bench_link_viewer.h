// One viewer at the far end of a slow link: a live view WebSocket client
// ("mv-liveview-protocol") that sends the request it is given (raw or
// compressed) and takes every frame whole, and an HTTP client of
// /stream.mjpeg. Both note when each frame's last byte arrived and the
// capture time the frame carries (the image header in a WebSocket frame's
// data message, X-Timestamp in an MJPEG part), so latency is capture to
// last byte on the one clock the camera and the viewer share.
//
// Frames are checked as far as a scene with noise allows: the 12-byte
// "MOvr" header, the frame length against the data message, the image
// header's size, and for JPEG a whole file (SOI ... EOI) of one 8-bit grey
// component at the down-scaled size. Pixels are not compared.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stream_check.h"
#include "lssm_image.h"
#include "mv_time.h"
#include "ws_client.h"

namespace benchlink {

using namespace std::chrono;
inline constexpr int kPort = 7681;

using mv_time::realtime_ns;

// What a viewer should receive: the camera's image size, and for JPEG the
// picture's size after the down-scale (each side rounded up).
struct Expect {
  uint32_t width = 0;
  uint32_t height = 0;
  bool jpeg = false;
  int scale = 1;
  double period_ms = 0;  // the camera's frame period: MJPEG parts count skipped images by their capture times
  uint32_t jpeg_width() const { return (width + static_cast<uint32_t>(scale) - 1) / static_cast<uint32_t>(scale); }
  uint32_t jpeg_height() const { return (height + static_cast<uint32_t>(scale) - 1) / static_cast<uint32_t>(scale); }
};

struct LinkStats {
  uint64_t frames = 0;
  uint64_t frame_bytes = 0;  // frame lengths (header + image or JPEG) of the frames whole
  uint64_t largest_frame = 0;
  // Camera images passed over between two frames received (by image
  // number; by capture time for MJPEG parts, which carry no image number).
  uint64_t skipped = 0;
  std::vector<double> latency_ms;
  std::string error;
};

// Checks one JPEG file: SOI first, EOI last, a baseline frame header of one
// 8-bit component of `w` x `h`. Empty when it is so, else what is wrong.
inline std::string check_jpeg(const uint8_t* p, size_t n, uint32_t w, uint32_t h) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return "JPEG without SOI";
  if (p[n - 2] != 0xFF || p[n - 1] != 0xD9) return "JPEG without EOI";
  size_t at = 2;
  while (at + 4 <= n) {
    if (p[at] != 0xFF) return "JPEG marker expected";
    const uint8_t marker = p[at + 1];
    const size_t len = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
    if (marker == 0xC0) {
      if (at + 2 + len > n || len < 11) return "JPEG frame header cut";
      const uint8_t* f = p + at + 4;
      const uint32_t fh = static_cast<uint32_t>(f[1]) << 8 | f[2];
      const uint32_t fw = static_cast<uint32_t>(f[3]) << 8 | f[4];
      if (f[0] != 8 || f[5] != 1) return "JPEG not 8-bit grey";
      if (fw != w || fh != h) return "JPEG of " + std::to_string(fw) + "x" + std::to_string(fh);
      return "";
    }
    if (marker == 0xDA) break;  // scan data before any frame header
    at += 2 + len;
  }
  return "JPEG without a baseline frame header";
}

// Reads the socket into `buf` (growing it) until `until`; calls
// `consume(data, size, now_ns)` after every read, which returns the bytes
// it used. False, with `error`, when the connection ended or failed.
template <class Consume>
bool pump_socket(int fd, steady_clock::time_point until, std::vector<uint8_t>& buf, size_t& have,
                 std::string& error, Consume&& consume) {
  while (steady_clock::now() < until && error.empty()) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(duration_cast<milliseconds>(until - steady_clock::now()).count());
    if (poll(&p, 1, std::max(1, std::min(left, 200))) <= 0) continue;
    if (buf.size() - have < (1u << 20)) buf.resize(buf.size() * 2);
    const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      error = n == 0 ? "server closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    have += static_cast<size_t>(n);

    const size_t used = consume(buf.data(), have, realtime_ns());
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  return error.empty();
}

inline int connect_loopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

inline bool send_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t k = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// Reads up to the end of an HTTP head ("\r\n\r\n") byte by byte, so nothing
// after it is taken; waits at most `wait`.
inline bool read_head(int fd, std::string& head, milliseconds wait) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    char c;
    if (recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  return head.find("\r\n\r\n") != std::string::npos;
}

// What both viewers share: the socket, the bytes read but not yet taken,
// and the loop that feeds them to the viewer's own parser.
class SocketViewer {
 public:
  SocketViewer() { buf_.resize(4u << 20); }
  virtual ~SocketViewer() { drop(); }
  SocketViewer(const SocketViewer&) = delete;
  SocketViewer& operator=(const SocketViewer&) = delete;

  // Takes frames until `until`, counting them into `stats`.
  void run(steady_clock::time_point until, LinkStats& stats) {
    stats_ = &stats;
    pump_socket(fd_, until, buf_, have_, stats.error,
                [this](const uint8_t* p, size_t n, uint64_t now) { return feed(p, n, now); });
  }

  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 protected:
  // Consumes what it can of the `n` bytes at `p` (read at `now`); returns
  // how many, the rest stays for the next read.
  virtual size_t feed(const uint8_t* p, size_t n, uint64_t now) = 0;

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  LinkStats* stats_ = nullptr;
};

// ---------------------------------------------------------------------------
// The live view WebSocket viewer

class WsViewer : public SocketViewer {
 public:
  explicit WsViewer(Expect expect) : expect_(expect) {}

  // Connects, upgrades and sends `request` (the text of the ON message).
  bool start(const std::string& request, std::string& error) {
    fd_ = connect_loopback();
    if (fd_ < 0) return error = "connect", false;
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mv-liveview-protocol\r\n\r\n";
    std::string reply;
    if (!send_all(fd_, req) || !read_head(fd_, reply, seconds(5))) return error = "handshake", false;
    if (reply.compare(0, 12, "HTTP/1.1 101") != 0) return error = "handshake refused", false;
    if (!send_all(fd_, testsupport::masked_frame(0x81, request))) return error = "send request", false;
    return true;
  }

 private:
  // Consumes whole WebSocket frame headers and any payload bytes.
  size_t feed(const uint8_t* p, size_t n, uint64_t now) override {
    size_t at = 0;
    while (at < n && stats_->error.empty()) {
      if (payload_left_ == 0) {
        const size_t hl = frame_header(p + at, n - at);
        if (hl == 0) break;
        at += hl;
        if (payload_left_ == 0) end_fragment(now);
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(payload_left_, n - at));
      take(p + at, k);
      at += k;
      payload_left_ -= k;
      if (payload_left_ == 0) end_fragment(now);
    }
    return at;
  }

  size_t frame_header(const uint8_t* p, size_t n) {
    uint64_t len = 0;
    const size_t hl = benchstream::ws_frame_header_size(p, n, len);
    if (hl == 0) return 0;
    opcode_ = p[0] & 0x0F;
    fin_ = (p[0] & 0x80) != 0;
    payload_left_ = len;
    if (opcode_ == 8) fail("close frame");
    if (opcode_ == 1) text_.clear();
    if (opcode_ == 2 && !in_data_) head_.clear();
    if (opcode_ == 2 && in_data_) data_.clear();
    if (opcode_ == 2 && !in_data_ && (!fin_ || len != 12)) fail("expected a 12-byte frame header");
    return hl;
  }

  void take(const uint8_t* p, size_t k) {
    if (opcode_ >= 8) return;  // a ping's payload
    if (opcode_ == 1) {
      text_.append(reinterpret_cast<const char*>(p), k);
      return;
    }
    if (!in_data_) {
      head_.insert(head_.end(), p, p + k);
      return;
    }
    received_ += k;
    // Raw pixels are counted, not kept; a JPEG is kept to be checked.
    const size_t keep = expect_.jpeg ? k : std::min(k, LSSM_IMAGE_HEADER_SIZE - std::min(LSSM_IMAGE_HEADER_SIZE, data_.size()));
    data_.insert(data_.end(), p, p + keep);
  }

  void end_fragment(uint64_t now) {
    if (opcode_ >= 8) return;
    if (opcode_ == 1) {
      if (fin_) fail("server said " + text_);
      return;
    }
    if (!in_data_) return begin_frame();
    if (fin_) end_frame(now);
  }

  void begin_frame() {
    if (std::memcmp(head_.data(), "MOvr", 4) != 0) return fail("bad frame magic");
    uint32_t length = 0, number = 0;
    for (size_t i = 0; i < 4; ++i) {
      length = length << 8 | head_[4 + i];
      number = number << 8 | head_[8 + i];
    }
    if (last_number_ != 0 && number <= last_number_) return fail("frame numbers went back");
    last_number_ = number;
    length_ = length;
    received_ = 0;
    data_.clear();
    in_data_ = true;
  }

  void end_frame(uint64_t now) {
    in_data_ = false;
    if (received_ != length_) return fail("data message of " + std::to_string(received_) + " bytes, frame length " + std::to_string(length_));
    lssm_image_header h;
    if (!lssm_decode_image_header(data_.data(), data_.size(), h) || h.width != expect_.width ||
        h.height != expect_.height)
      return fail("bad image header");
    if (last_sequence_ != 0 && h.sequence <= last_sequence_) return fail("image numbers went back");
    if (last_sequence_ != 0) stats_->skipped += h.sequence - last_sequence_ - 1;
    last_sequence_ = h.sequence;
    if (expect_.jpeg) {
      const std::string bad = check_jpeg(data_.data() + LSSM_IMAGE_HEADER_SIZE, data_.size() - LSSM_IMAGE_HEADER_SIZE,
                                         expect_.jpeg_width(), expect_.jpeg_height());
      if (!bad.empty()) return fail(bad);
    } else if (length_ != LSSM_IMAGE_HEADER_SIZE + static_cast<uint64_t>(h.width) * h.height) {
      return fail("raw frame of " + std::to_string(length_) + " bytes");
    }
    ++stats_->frames;
    stats_->frame_bytes += length_;
    stats_->largest_frame = std::max<uint64_t>(stats_->largest_frame, length_);
    stats_->latency_ms.push_back(static_cast<double>(static_cast<int64_t>(now - h.timestamp_ns)) / 1e6);
  }

  void fail(const std::string& what) {
    if (stats_->error.empty()) stats_->error = what;
  }

  const Expect expect_;
  uint64_t payload_left_ = 0;
  int opcode_ = 0;
  bool fin_ = false;
  bool in_data_ = false;      // between a frame header message and the end of its data message
  std::vector<uint8_t> head_;  // the 12-byte frame header message
  std::vector<uint8_t> data_;  // the data message: image header (and the JPEG)
  std::string text_;
  uint64_t received_ = 0;
  uint32_t length_ = 0;
  uint32_t last_number_ = 0;
  uint32_t last_sequence_ = 0;
};

// ---------------------------------------------------------------------------
// The MJPEG viewer: GET /stream.mjpeg, then one part after another.

class MjpegViewer : public SocketViewer {
 public:
  explicit MjpegViewer(Expect expect) : expect_(expect) {}

  // `query`: the part after '?' (may be empty).
  bool start(const std::string& query, std::string& error) {
    fd_ = connect_loopback();
    if (fd_ < 0) return error = "connect", false;
    const std::string req = "GET /stream.mjpeg" + (query.empty() ? "" : "?" + query) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string head;
    if (!send_all(fd_, req) || !read_head(fd_, head, seconds(5))) return error = "no answer", false;
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return error = head.substr(0, head.find('\r')), false;
    if (head.find("chunked") != std::string::npos) return error = "chunked answer", false;
    return true;
  }

 private:
  // Whole parts only: a part's head, then its Content-Length bytes and CRLF.
  size_t feed(const uint8_t* p, size_t n, uint64_t now) override {
    size_t at = 0;
    while (stats_->error.empty()) {
      const std::string_view rest(reinterpret_cast<const char*>(p + at), n - at);
      const size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) break;
      const std::string_view head = rest.substr(0, end + 4);
      const long long length = header_number(head, "Content-Length: ");
      if (head.find("--mvframe\r\n") != 0 || length <= 0) {
        stats_->error = "bad part head";
        break;
      }
      if (rest.size() < head.size() + static_cast<size_t>(length) + 2) break;
      part(head, p + at + head.size(), static_cast<size_t>(length), now);
      at += head.size() + static_cast<size_t>(length) + 2;
    }
    return at;
  }

  void part(std::string_view head, const uint8_t* jpeg, size_t n, uint64_t now) {
    const std::string bad = check_jpeg(jpeg, n, expect_.jpeg_width(), expect_.jpeg_height());
    if (!bad.empty()) {
      stats_->error = bad;
      return;
    }
    const long long number = header_number(head, "X-Frame-Number: ");
    if (last_number_ != 0 && number <= last_number_) stats_->error = "frame numbers went back";
    last_number_ = number;
    const size_t t = head.find("X-Timestamp: ");
    const double capture_s = t == std::string_view::npos ? 0 : std::atof(std::string(head.substr(t + 13, 24)).c_str());
    if (last_capture_s_ > 0 && expect_.period_ms > 0) {
      const double periods = (capture_s - last_capture_s_) * 1e3 / expect_.period_ms;
      stats_->skipped += static_cast<uint64_t>(std::max(0.0, periods - 0.5));
    }
    last_capture_s_ = capture_s;
    ++stats_->frames;
    stats_->frame_bytes += n;
    stats_->largest_frame = std::max<uint64_t>(stats_->largest_frame, n);
    stats_->latency_ms.push_back((static_cast<double>(now) / 1e9 - capture_s) * 1e3);
  }

  static long long header_number(std::string_view head, std::string_view name) {
    const size_t at = head.find(name);
    if (at == std::string_view::npos) return -1;
    return std::atoll(std::string(head.substr(at + name.size(), 20)).c_str());
  }

  const Expect expect_;
  long long last_number_ = 0;
  double last_capture_s_ = 0;
};

}  // namespace benchlink
