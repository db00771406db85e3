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

#include "bench_stream_check.h"
#include "bench_tls.h"
#include "cs_sim_server.h"
#include "lssm.h"
#include "lssm_server.h"
#include "sim_image.h"
#include "ws_client.h"

namespace benchlive {

using namespace std::chrono;
inline constexpr int kPort = 7681;
// Clients and server speak TLS (--tls).
inline bool g_tls = false;
inline constexpr size_t kWriteSize = 65536;  // image bytes per fragment of the server's data message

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

// Live view's order: a viewer that cannot keep up skips to the newest
// frame, so numbers go up, not always by one. Every row is compared.
class LiveChecker : public benchstream::StreamChecker {
 public:
  using StreamChecker::StreamChecker;
  // Where the figures go from now on.
  void count_into(ClientStats& stats) { stats_ = &stats; }

 private:
  bool frame_begins(uint32_t number) override {
    if (last_number_ != 0 && number <= last_number_) return fail("frame numbers went back");
    if (last_number_ != 0) stats_->skipped += number - last_number_ - 1;
    last_number_ = number;
    return true;
  }
  bool image_begins(const cssim::SimImageHeader&) override { return true; }
  void frame_done(const cssim::SimImageHeader& image) override {
    const uint64_t now = realtime_ns();
    if (last_sequence_ != 0 && image.sequence <= last_sequence_) {
      fail("image numbers went back");
      return;
    }
    last_sequence_ = image.sequence;
    ++stats_->frames;
    stats_->bytes += frame_length();
    const auto done = steady_clock::now();
    if (stats_->last_done != steady_clock::time_point{})
      stats_->max_gap_ms = std::max(stats_->max_gap_ms, duration<double, std::milli>(done - stats_->last_done).count());
    stats_->last_done = done;
    stats_->latency_ms.push_back(static_cast<double>(now - image.timestamp_ns) / 1e6);
  }

  ClientStats* stats_ = nullptr;
  uint32_t last_number_ = 0;
  uint32_t last_sequence_ = 0;
};

class LoadClient {
 public:
  LoadClient(uint32_t width, uint32_t height) : checker_(width, height) { buf_.resize(4 << 20); }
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
    const std::string on = testsupport::masked_frame(0x81, R"({"liveview":"ON"})");
    return send_all(on.data(), on.size()) || fail("send ON");
  }

  // Receives and checks frames until `until`; with `bytes_per_s` > 0 no
  // faster than that (a slow viewer).
  void run(steady_clock::time_point until, ClientStats& stats, double bytes_per_s = 0) {
    checker_.count_into(stats);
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
      const size_t used = checker_.feed(buf_.data(), have_);
      stats.error = checker_.error();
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

  LiveChecker checker_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  int fd_ = -1;
  benchtls::Conn conn_;
  std::string error_;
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

// ---------------------------------------------------------------------------
// Compressed viewers beside the measured ones: WebSocket clients that ask
// for JPEG frames and read them on threads of their own (plain connections
// only), counting whole frames and their bytes.

class JpegViewers {
 public:
  ~JpegViewers() { stop(); }

  // `m` viewers asking `request`; false when one cannot connect.
  bool start(int m, const std::string& request) {
    for (int i = 0; i < m; ++i) {
      auto c = std::make_unique<testsupport::WsClient>();
      if (!c->connect(kPort, "mv-liveview-protocol") || !c->send_text(request)) return false;
      c->set_timeout(milliseconds(500));
      clients_.push_back(std::move(c));
    }
    t0_ = steady_clock::now();
    for (auto& c : clients_)
      threads_.emplace_back([this, client = c.get()] {
        testsupport::WsMessage header, data;
        while (!stop_.load()) {
          if (client->recv_message(header) != testsupport::WsResult::Ok) continue;
          if (header.data.size() != 12 || client->recv_message(data) != testsupport::WsResult::Ok) break;
          frames_ += 1;
          bytes_ += data.data.size();
        }
      });
    return true;
  }
  void stop() {
    if (threads_.empty()) return;
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    elapsed_s_ = duration<double>(steady_clock::now() - t0_).count();
    for (auto& c : clients_) c->drop();
    clients_.clear();
  }
  int count() const { return static_cast<int>(clients_.size()); }
  // After stop(): frames per second per viewer, data message bytes per frame.
  double fps_per_viewer(int m) const { return m > 0 && elapsed_s_ > 0 ? static_cast<double>(frames_) / elapsed_s_ / m : 0; }
  double bytes_per_frame() const { return frames_ > 0 ? static_cast<double>(bytes_) / static_cast<double>(frames_) : 0; }

 private:
  std::vector<std::unique_ptr<testsupport::WsClient>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bytes_{0};
  steady_clock::time_point t0_;
  double elapsed_s_ = 0;
};

// ---------------------------------------------------------------------------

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
