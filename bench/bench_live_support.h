// The parts the live view benchmarks share: the camera (this process owns
// the image ring), a checking WebSocket load client, raw loopback TCP for
// comparison, and the server's memory figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_tls.h"
#include "cs_sim_server.h"
#include "lssm.h"
#include "lssm_server.h"
#include "sim_image.h"

namespace benchlive {

using namespace std::chrono;
inline constexpr int kPort = 7681;
// Clients and server speak TLS (--tls).
inline bool g_tls = false;
inline constexpr size_t kWriteSize = 65536;  // the server writes one Buffer (up to 65536 image bytes) per send

inline uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// The camera

class Camera {
 public:
  Camera(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  ~Camera() { stop(); }

  bool start() {
    LssmServerConfig config;
    config.max_image_bytes = static_cast<uint32_t>(cssim::sim_image_bytes(width_, height_));
    config.keep_data_object = true;
    ring_ = LssmServer::create(config);
    if (!ring_) return false;
    phase_.assign(static_cast<size_t>(LssmServer::slot_count()), -1);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ring_.reset();
  }
  // A camera at a fixed rate: one image every `period` (0: one fresh
  // image whenever the server has taken the last one). Before start().
  void set_period(microseconds period) { period_ = period; }
  // The local stream register: 4 live view, anything else off.
  void set_live(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ = on;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    bool mode_live = false;
    for (;;) {
      bool live = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, milliseconds(mode_live ? 0 : 50), [&] { return stop_ || live_; });
        if (stop_) return;
        live = live_;
      }
      if (live != mode_live) {
        ring_->set_mode(live ? LSSM_MODE_LIVE : LSSM_MODE_NONE);
        mode_live = live;
      }
      if (!live) continue;
      put_image();
      if (period_.count() > 0) {
        next_put_ = std::max(next_put_ + period_, steady_clock::now() - period_);
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_until(lock, next_put_, [&] { return stop_; });
        continue;
      }
      // One fresh image at a time: the next when the server has taken or
      // given back one.
      ring_->wait_signal(milliseconds(20));
    }
  }

  void put_image() {
    auto slot = ring_->acquire(LssmWhenFull::OVERWRITE_OLDEST);
    if (!slot) return;
    const size_t i = static_cast<size_t>(slot->index);
    if (phase_[i] < 0) {
      phase_[i] = static_cast<int>(i * 31 % 256);
      cssim::fill_sim_pattern(static_cast<uint32_t>(phase_[i]), width_, height_, slot->image);
    }
    // The next number above the last with this slot's pattern phase.
    uint32_t seq = sequence_ + 1;
    seq += static_cast<uint32_t>((phase_[i] - static_cast<int>(seq % 256) + 256) % 256);
    sequence_ = seq;
    cssim::SimImageHeader h;
    h.width = width_;
    h.height = height_;
    h.sequence = seq;
    h.timestamp_ns = realtime_ns();
    uint8_t header[cssim::SIM_IMAGE_HEADER_SIZE];
    cssim::encode_sim_header(h, header);
    ring_->commit(*slot, header, static_cast<uint32_t>(cssim::sim_image_bytes(width_, height_)),
                  static_cast<int>(seq));
  }

  const uint32_t width_, height_;
  std::unique_ptr<LssmServer> ring_;
  std::vector<int> phase_;  // pattern phase written into each slot, -1 none yet (camera thread)
  uint32_t sequence_ = 0;   // camera thread
  microseconds period_{0};  // set before start
  steady_clock::time_point next_put_{};  // camera thread
  std::mutex mutex_;        // guards stop_ and live_
  std::condition_variable cv_;
  bool stop_ = false;
  bool live_ = false;
  std::thread thread_;  // owner: this object
};

// ---------------------------------------------------------------------------
// The load client: a minimal RFC 6455 client that checks frames as the bytes
// arrive, without assembling them.

struct ClientStats {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;      // frame numbers left out between two frames received
  double max_gap_ms = 0;     // longest time between two frames completed
  steady_clock::time_point last_done{};
  std::vector<double> latency_ms;
  std::string error;
};

class LoadClient {
 public:
  LoadClient(uint32_t width, uint32_t height) : width_(width), height_(height) {
    // ramp_[k] = k mod 256: every row of every image is a slice of it.
    ramp_.resize(256 + width);
    for (size_t k = 0; k < ramp_.size(); ++k) ramp_[k] = static_cast<uint8_t>(k);
    buf_.resize(4 << 20);
  }
  ~LoadClient() { drop(); }

  bool connect_and_ask() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
    if (g_tls && !conn_.start_tls(fd_)) return fail("TLS handshake");
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mv-liveview-protocol\r\n\r\n";
    if (!send_all(req.data(), req.size())) return fail("send handshake");
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (conn_.recv(fd_, &c, 1) != 1) return fail("handshake reply");
      reply += c;
    }
    if (reply.compare(0, 12, "HTTP/1.1 101") != 0) return fail("handshake refused");
    // {"liveview":"ON"} as one masked text frame (mask 0).
    const std::string on = R"({"liveview":"ON"})";
    std::string frame = {'\x81', static_cast<char>(0x80 | on.size()), 0, 0, 0, 0};
    frame += on;
    return send_all(frame.data(), frame.size()) || fail("send ON");
  }

  // Receives and checks frames until `until`; with `bytes_per_s` > 0 no
  // faster than that (a slow viewer).
  void run(steady_clock::time_point until, ClientStats& stats, double bytes_per_s = 0) {
    stats_ = &stats;
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto t0 = steady_clock::now();
    uint64_t taken = 0;
    while (steady_clock::now() < until && stats.error.empty()) {
      size_t room = buf_.size() - have_;
      if (bytes_per_s > 0) {
        const double allowed = bytes_per_s * duration<double>(steady_clock::now() - t0).count() -
                               static_cast<double>(taken);
        if (allowed < 1) {
          std::this_thread::sleep_for(milliseconds(1));
          continue;
        }
        room = std::min(room, static_cast<size_t>(allowed));
      }
      const ssize_t n = conn_.recv(fd_, buf_.data() + have_, room);
      if (n > 0) taken += static_cast<uint64_t>(n);
      // A second without data is a gap (measured), not a failure.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        stats.error = n == 0 ? "server closed" : std::string("recv: ") + strerror(errno);
        return;
      }
      have_ += static_cast<size_t>(n);
      size_t used = parse(buf_.data(), have_);
      std::memmove(buf_.data(), buf_.data() + used, have_ - used);
      have_ -= used;
    }
  }
  void drop() {
    conn_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool send_all(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = conn_.send(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // Consumes whole frame headers and any payload bytes; returns bytes used.
  size_t parse(const uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n && stats_->error.empty()) {
      if (payload_left_ == 0) {
        if (n - at < 2) break;
        const uint8_t b0 = p[at], b1 = p[at + 1];
        size_t hl = 2;
        uint64_t len = b1 & 0x7F;
        if (len == 126) {
          if (n - at < 4) break;
          len = static_cast<uint64_t>(p[at + 2]) << 8 | p[at + 3];
          hl = 4;
        } else if (len == 127) {
          if (n - at < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | p[at + 2 + static_cast<size_t>(i)];
          hl = 10;
        }
        if (b1 & 0x80) return error("masked frame from the server"), n;
        at += hl;
        opcode_ = b0 & 0x0F;
        fin_ = (b0 & 0x80) != 0;
        payload_left_ = len;
        if (!begin_fragment()) return n;
        if (len == 0 && !end_fragment()) return n;
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(payload_left_, n - at));
      take(p + at, k);
      at += k;
      payload_left_ -= k;
      if (payload_left_ == 0 && !end_fragment()) return n;
    }
    return at;
  }

  bool error(const std::string& text) {
    if (stats_->error.empty()) stats_->error = text;
    return false;
  }

  bool begin_fragment() {
    if (opcode_ >= 8) return opcode_ == 8 ? error("close frame") : true;  // pings are not expected
    if (!in_data_) {
      // Expecting a frame header message: binary, final, 12 bytes.
      if (opcode_ != 2 || !fin_ || payload_left_ != 12) return error("expected a 12-byte frame header");
      small_.clear();
      return true;
    }
    if (data_started_ ? opcode_ != 0 : opcode_ != 2) return error("bad fragment opcode");
    data_started_ = true;
    return true;
  }

  void take(const uint8_t* p, size_t k) {
    if (opcode_ >= 8) return;
    if (!in_data_) {
      small_.insert(small_.end(), p, p + k);
      return;
    }
    // Image header bytes first, then pixels checked against the pattern.
    while (k > 0 && received_ < cssim::SIM_IMAGE_HEADER_SIZE) {
      small_.push_back(*p++);
      --k;
      if (++received_ == cssim::SIM_IMAGE_HEADER_SIZE &&
          !cssim::decode_sim_header(small_.data(), small_.size(), image_)) {
        error("bad image header");
        return;
      }
    }
    if (k == 0) return;
    if (received_ + k > frame_length_) {
      error("more data than the frame length");
      return;
    }
    check_pixels(received_ - cssim::SIM_IMAGE_HEADER_SIZE, p, k);
    received_ += k;
  }

  void check_pixels(size_t offset, const uint8_t* p, size_t k) {
    while (k > 0) {
      const size_t x = offset % width_, y = offset / width_;
      const size_t run = std::min(k, width_ - x);
      const size_t phase = (x + y + 3ull * image_.sequence) % 256;
      if (std::memcmp(p, ramp_.data() + phase, run) != 0) {
        error("pixel mismatch in image " + std::to_string(image_.sequence));
        return;
      }
      p += run;
      k -= run;
      offset += run;
    }
  }

  bool end_fragment() {
    if (opcode_ >= 8) return true;
    if (!in_data_) {
      if (std::memcmp(small_.data(), "MOvr", 4) != 0) return error("bad frame magic");
      frame_length_ = 0;
      uint32_t number = 0;
      for (int i = 0; i < 4; ++i) {
        frame_length_ = frame_length_ << 8 | small_[4 + static_cast<size_t>(i)];
        number = number << 8 | small_[8 + static_cast<size_t>(i)];
      }
      if (frame_length_ != cssim::SIM_IMAGE_HEADER_SIZE + cssim::sim_image_bytes(width_, height_))
        return error("wrong frame length");
      // A viewer that cannot keep up skips to the newest frame: numbers
      // go up, not always by one.
      if (last_number_ != 0 && number <= last_number_) return error("frame numbers went back");
      if (last_number_ != 0) stats_->skipped += number - last_number_ - 1;
      last_number_ = number;
      in_data_ = true;
      data_started_ = false;
      received_ = 0;
      small_.clear();
      return true;
    }
    if (!fin_) return true;
    const uint64_t now = realtime_ns();
    if (received_ != frame_length_) return error("frame shorter than its length");
    if (last_sequence_ != 0 && image_.sequence <= last_sequence_) return error("image numbers went back");
    last_sequence_ = image_.sequence;
    ++stats_->frames;
    stats_->bytes += frame_length_;
    const auto done = steady_clock::now();
    if (stats_->last_done != steady_clock::time_point{})
      stats_->max_gap_ms = std::max(stats_->max_gap_ms, duration<double, std::milli>(done - stats_->last_done).count());
    stats_->last_done = done;
    stats_->latency_ms.push_back(static_cast<double>(now - image_.timestamp_ns) / 1e6);
    in_data_ = false;
    return true;
  }

  const uint32_t width_, height_;
  std::vector<uint8_t> ramp_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  int fd_ = -1;
  benchtls::Conn conn_;
  std::string error_;
  ClientStats* stats_ = nullptr;
  // Parser state.
  uint64_t payload_left_ = 0;
  int opcode_ = 0;
  bool fin_ = false;
  bool in_data_ = false;  // between a frame header and the end of its data message
  bool data_started_ = false;
  std::vector<uint8_t> small_;  // frame header / image header bytes
  uint64_t frame_length_ = 0;
  uint64_t received_ = 0;
  uint32_t last_number_ = 0;
  uint32_t last_sequence_ = 0;
  cssim::SimImageHeader image_;
};

// ---------------------------------------------------------------------------
// Raw loopback TCP: one sending thread writing kWriteSize bytes at a time to
// N connections (as the single-threaded server does), N receiving threads.

struct RawResult {
  double mbps = -1;
  double sender_cpu_s_per_gb = 0;  // the sending thread's CPU (user + system)
};

inline double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline RawResult raw_tcp(int connections, double secs) {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 64) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    return {};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < connections; ++i)
    receivers.emplace_back([&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<uint8_t> buf(4 << 20);
      while (!stop.load()) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) received += static_cast<uint64_t>(n);
        if (n == 0) break;
      }
      close(fd);
    });
  std::vector<pollfd> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = accept(lfd, nullptr, nullptr);
    fds.push_back({fd, POLLOUT, 0});
  }
  std::vector<uint8_t> chunk(kWriteSize, 0x5A);
  const uint64_t start_bytes = received.load();
  const double cpu0 = thread_cpu_s();
  const auto t0 = steady_clock::now();
  const auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(secs));
  while (steady_clock::now() < until) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd& p : fds)
      if (p.revents & POLLOUT) send(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  const double elapsed = duration<double>(steady_clock::now() - t0).count();
  const double cpu = thread_cpu_s() - cpu0;
  const uint64_t bytes = received.load() - start_bytes;
  stop = true;
  for (pollfd& p : fds) close(p.fd);
  for (auto& t : receivers) t.join();
  close(lfd);
  RawResult r;
  r.mbps = static_cast<double>(bytes) / elapsed / 1e6;
  r.sender_cpu_s_per_gb = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
  return r;
}

inline double raw_tcp_mbps(int connections, double secs) { return raw_tcp(connections, secs).mbps; }

// "--server PATH" (taken out of argv): the mv_wss binary to measure, for
// comparing builds; empty: the one built with the benchmark.
inline std::string take_server_flag(int& argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      path = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  return path;
}

// ---------------------------------------------------------------------------

inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Private memory of a process (Private_Clean + Private_Dirty of
// /proc/<pid>/smaps_rollup): what it holds for itself, without the image
// pages it maps from the ring; -1 when unreadable.
inline long private_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = -1;
  while (std::getline(in, line))
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      total = std::max(total, 0L) + std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  return total;
}

// CPU time (user + system, every thread) of this process so far.
inline double self_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace benchlive
