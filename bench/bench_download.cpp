// Download throughput: one client on "mv-download-protocol" receiving a
// whole recording of 4096x3000 8-bit images from the real mv_wss binary,
// beside raw loopback TCP carrying the same bytes in the same writes (the
// physical limit) in the same run.
//
// The simulator is the camera, in this process: in download mode (its
// register 0xF000) it puts the recording into the image ring oldest first,
// each image as soon as a slot is free, so the server decides the pace.
// The camera draws each image's pattern as it puts it, which costs this
// process CPU on the same cores; that cost is measured and printed apart.
//
// The client checks every image as the bytes arrive, without assembling it:
// the 12-byte frame header (magic, frame length, frame number one up from
// the first recorded image), the image header (magic, size, format, image
// number equal to the frame number) and the pixels against the pattern:
// "sample" checks one row in 64 of every image and all rows of the first
// and last, "full" checks every byte. The time spent comparing pixels is
// measured and printed apart, so it can be taken out of the figures.
//
// Raw TCP: a sender writes, per image, the 14 bytes of the frame header
// message and then each data fragment with its WebSocket header in one
// write (32 + 65536, 65536, ..., and the rest: one write per fragment; the
// server writes up to 8 fragments per system call on a plain connection,
// straight from the ring slot, but the reference stays one write per
// fragment so the ratio compares across versions),
// straight from memory; the same checking client reads them. The sender
// does not take the image out of a ring first, the server does. Raw
// TCP runs before and after the download, and the download is compared
// with the mean of the two, as the machine's load moves under a run.
//
// For each thread (server, camera, client, raw sender and receiver) the CPU
// used, user and system, and its context switches per 64 KiB sent: a
// thread that has to be woken for every fragment shows one or more.
//
// The server's standard output (its trace lines, several per 64 KiB sent)
// goes to /dev/null by default: the server still formats and writes every
// line, but this process does not collect them. "pipe" collects them as the
// tests do.
//
// Runs the server in private mount and network namespaces, so it needs
// root. Usage: bench_download [images, default 1000] [sample|full] [null|pipe]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_live_support.h"
#include "bench_stream_check.h"
#include "bench_support.h"
#include "bench_tls.h"
#include "cs_sim_camera.h"
#include "cs_sim_server.h"
#include "mv_ws_direct.h"
#include "process_probe.h"
#include "server_harness.h"
#include "sim_image.h"

using namespace std::chrono;

namespace {

constexpr int kPort = 7681;
// Client and server speak TLS (--tls).
bool g_tls = false;
constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 3000;
constexpr size_t kChunk = 65536;      // image bytes per data fragment
constexpr uint32_t kSampleRows = 64;  // "sample": one row in this many is checked
constexpr size_t kImageBytes = static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kFrameLength = cssim::SIM_IMAGE_HEADER_SIZE + kImageBytes;

double secs_since(steady_clock::time_point t0) { return duration<double>(steady_clock::now() - t0).count(); }

// ---------------------------------------------------------------------------
// CPU of threads

struct ThreadCpu {
  int tid = 0;
  double user_s = 0, sys_s = 0;
  long switches = 0;  // context switches, voluntary (waits) and not
  double total() const { return user_s + sys_s; }
};

// The calling thread's CPU so far.
ThreadCpu own_thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {static_cast<int>(gettid()), secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

ThreadCpu since(const ThreadCpu& before) {
  ThreadCpu now = own_thread_cpu();
  now.user_s -= before.user_s;
  now.sys_s -= before.sys_s;
  now.switches -= before.switches;
  return now;
}

// ---------------------------------------------------------------------------
// The checking client: a WebSocket frame parser that checks each image's
// bytes as they arrive.

// Written by the receiving thread only; others read it once that thread
// has been joined.
struct ClientStats {
  uint32_t images = 0;
  uint64_t bytes = 0;      // frame data bytes (image header and pixels)
  double verify_s = 0;     // time spent comparing pixels
  double elapsed_s = 0;    // from the start given to receive_all() to the last byte of the last image
  ThreadCpu cpu;           // the receiving thread's
  std::string error;
};

// The download's order: the recording's ring frame numbers start at 1,
// oldest first, each image's number equal to its frame's. "sample" compares
// one row in kSampleRows, the first and last images whole.
class Checker : public benchstream::StreamChecker {
 public:
  Checker(uint32_t images, bool full, ClientStats& stats)
      : StreamChecker(kWidth, kHeight), images_(images), full_(full), stats_(stats) {
    sample_rows_ = kSampleRows;
  }
  bool finished() const override { return stats_.images == images_; }

 private:
  bool frame_begins(uint32_t number) override {
    if (number != stats_.images + 1)
      return fail("frame " + std::to_string(number) + " where " + std::to_string(stats_.images + 1) + " was due");
    number_ = number;
    whole_image_ = full_ || number == 1 || number == images_;
    return true;
  }
  bool image_begins(const cssim::SimImageHeader& header) override {
    if (header.sequence != number_)
      return fail("image " + std::to_string(header.sequence) + " in frame " + std::to_string(number_));
    return true;
  }
  void frame_done(const cssim::SimImageHeader&) override {
    ++stats_.images;
    stats_.bytes += kFrameLength;
  }

  const uint32_t images_;
  const bool full_;
  ClientStats& stats_;
  uint32_t number_ = 0;  // frame number of the current frame
};

// Reads `fd` into the checker until every image has arrived, an error, or
// five seconds without a byte.
void receive_all(int fd, Checker& checker, steady_clock::time_point start, ClientStats& stats,
                 benchtls::Conn* conn = nullptr) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(4 << 20);
  size_t have = 0;
  const ThreadCpu cpu = own_thread_cpu();
  while (stats.error.empty() && !checker.finished()) {
    const ssize_t n = conn != nullptr ? conn->recv(fd, buf.data() + have, buf.size() - have)
                                      : recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) {
      stats.error = n == 0 ? "connection closed" : std::string("recv: ") + strerror(errno);
      break;
    }
    have += static_cast<size_t>(n);
    const size_t used = checker.feed(buf.data(), have);
    stats.error = checker.error();
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  stats.elapsed_s = duration<double>(steady_clock::now() - start).count();
  stats.verify_s = checker.verify_s();
  stats.cpu = since(cpu);
}

bool send_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Opens a "mv-download-protocol" connection; -1 when refused. Once the 101
// reply is here the server has created the session: it does so in the same
// service pass as it answers, before it looks at any image.
int open_download_client(std::string& error, benchtls::Conn& conn) {
  const int fd = connect_loopback(kPort);
  if (fd < 0) return error = "connect: " + std::string(strerror(errno)), -1;
  if (g_tls && !conn.start_tls(fd)) {
    close(fd);
    return error = "TLS handshake failed", -1;
  }
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mv-download-protocol\r\n\r\n";
  std::string reply;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (conn.send(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()))
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (conn.recv(fd, &c, 1) != 1) break;
      reply += c;
    }
  if (reply.compare(0, 12, "HTTP/1.1 101") == 0) return fd;
  error = "handshake refused or unanswered: " + reply.substr(0, reply.find('\r'));
  conn.reset();
  close(fd);
  return -1;
}

// ---------------------------------------------------------------------------
// Raw loopback TCP with the server's writes.

// The pixels of every image are a slice of one taller image: image n's
// pixels begin (3n mod 256) rows into it.
std::vector<uint8_t> tall_pattern() {
  std::vector<uint8_t> tall(static_cast<size_t>(kWidth) * (kHeight + 256));
  cssim::fill_sim_pattern(0, kWidth, kHeight + 256, tall.data());
  return tall;
}

bool send_vec(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t k = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (k <= 0) return false;
    while (count > 0 && static_cast<size_t>(k) >= iov->iov_len) {
      k -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + k;
      iov->iov_len -= static_cast<size_t>(k);
    }
  }
  return true;
}

// Writes image `seq` as the server sends it: the frame header message, then
// one write per data fragment, each with its WebSocket frame header.
bool send_image(int fd, uint32_t seq, const uint8_t* tall) {
  uint8_t head[14] = {0x82, 12, 'M', 'O', 'v', 'r'};
  for (size_t i = 0; i < 4; ++i) {
    head[6 + i] = static_cast<uint8_t>(kFrameLength >> (24 - 8 * i));
    head[10 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  }
  if (!send_all(fd, head, sizeof head)) return false;
  uint8_t image_header[cssim::SIM_IMAGE_HEADER_SIZE];
  cssim::encode_sim_header({kWidth, kHeight, cssim::SIM_PIXEL_GREY8, seq, 0}, image_header);
  const uint8_t* pixels = tall + static_cast<size_t>(3u * seq % 256) * kWidth;
  for (size_t off = 0; off < kImageBytes; off += kChunk) {
    const bool first = off == 0;
    const size_t n = std::min(kChunk, kImageBytes - off);
    const bool last = off + n == kImageBytes;
    uint8_t ws[mv_ws::MAX_FRAME_HEADER];
    iovec iov[3];
    int count = 0;
    const int type = (first ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION) | (last ? 0 : LWS_WRITE_NO_FIN);
    iov[count++] = {ws, mv_ws::frame_header(ws, type, n + (first ? sizeof image_header : 0))};
    if (first) iov[count++] = {image_header, sizeof image_header};
    iov[count++] = {const_cast<uint8_t*>(pixels + off), n};
    if (!send_vec(fd, iov, count)) return false;
  }
  return true;
}

ClientStats raw_tcp(uint32_t images, bool full, const std::vector<uint8_t>& tall, ThreadCpu& sender_cpu) {
  ClientStats stats;
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    stats.error = std::string("raw listener: ") + strerror(errno);
    if (lfd >= 0) close(lfd);
    return stats;
  }
  const int rfd = connect_loopback(ntohs(a.sin_port));
  const int sfd = rfd >= 0 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(lfd);
  if (sfd < 0) {
    stats.error = "raw connection failed";
    if (rfd >= 0) close(rfd);
    return stats;
  }
  const auto start = steady_clock::now();
  std::thread sender([&] {
    const ThreadCpu cpu = own_thread_cpu();
    for (uint32_t seq = 1; seq <= images; ++seq)
      if (!send_image(sfd, seq, tall.data())) break;
    sender_cpu = since(cpu);
  });
  Checker checker(images, full, stats);
  receive_all(rfd, checker, start, stats);
  close(rfd);  // a sender still writing fails now
  sender.join();
  close(sfd);
  return stats;
}

// ---------------------------------------------------------------------------
// Server figures from /proc

struct Memory {
  long rss_kib = 0, anon_kib = 0, shmem_kib = 0;
  long private_kib = 0;  // smaps_rollup Private_*: without the image pages mapped from the ring
};

Memory memory_of(pid_t pid) {
  Memory m;
  m.rss_kib = testsupport::resident_kib(pid);
  m.anon_kib = testsupport::status_kib(pid, "RssAnon:");
  m.shmem_kib = testsupport::status_kib(pid, "RssShmem:");
  m.private_kib = benchlive::private_kib(pid);
  return m;
}

std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// CPU seconds of each thread of `pid`.
std::vector<ThreadCpu> thread_cpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Fields 14 and 15, counted after the command name, which may hold blanks.
    const std::string text = read_small_file(dir + "/" + e->d_name + "/stat");
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    const char* p = text.c_str() + close_paren + 1;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && *p != '\0'; ++field) {
      char* end = nullptr;
      while (*p == ' ') ++p;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (field == 14) utime = v;
      if (field == 15) stime = v;
      p = end != p ? end : p + std::strcspn(p, " ");
    }
    long switches = 0;
    const std::string status = read_small_file(dir + "/" + e->d_name + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const size_t at = status.find(std::string("\n") + key);
      if (at != std::string::npos) switches += std::strtol(status.c_str() + at + 1 + std::strlen(key), nullptr, 10);
    }
    out.push_back(
        {std::atoi(e->d_name), static_cast<double>(utime) / tick, static_cast<double>(stime) / tick, switches});
  }
  closedir(d);
  return out;
}

// What each thread used between two readings, busiest first; threads that
// used next to nothing are left out.
std::vector<ThreadCpu> cpu_used(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after) {
  std::vector<ThreadCpu> out;
  for (ThreadCpu t : after) {
    for (const ThreadCpu& b : before)
      if (b.tid == t.tid) {
        t.user_s -= b.user_s;
        t.sys_s -= b.sys_s;
        t.switches -= b.switches;
      }
    if (t.total() >= 0.005) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const ThreadCpu& a, const ThreadCpu& b) { return a.total() > b.total(); });
  return out;
}

// "name user+sys (context switches per 64 KiB sent)" for each thread;
// `name_of` names the ones it knows. A thread that sleeps and is woken for
// every fragment shows about one switch per 64 KiB.
template <typename NameOf>
std::string cpu_text(const std::vector<ThreadCpu>& used, uint64_t bytes, NameOf name_of) {
  std::string text;
  double total = 0;
  for (const ThreadCpu& t : used) {
    char part[96];
    std::snprintf(part, sizeof part, " %s %.2f+%.2f s (%.2f)", name_of(t.tid).c_str(), t.user_s, t.sys_s,
                  static_cast<double>(t.switches) / (static_cast<double>(bytes) / kChunk + 1));
    text += part;
    total += t.total();
  }
  char head[48];
  std::snprintf(head, sizeof head, "%.2f s (user+sys, switches/64KiB):", total);
  return head + text;
}

// ---------------------------------------------------------------------------
// The download

// Filled by download()'s thread, except `stats`, which the client thread
// fills and download() reads after joining it.
struct DownloadResult {
  ClientStats stats;
  Memory peak;
  std::vector<ThreadCpu> server_threads;  // CPU used during the download
  std::vector<ThreadCpu> own_threads;     // this process's (camera, client, ...)
  int client_tid = 0;
};

DownloadResult download(cssim::CameraServerSim& sim, const testsupport::MvWssProcess& server, uint32_t images,
                        bool full) {
  DownloadResult r;
  benchtls::Conn conn;
  const int fd = open_download_client(r.stats.error, conn);
  if (fd < 0) return r;
  const auto before = thread_cpu(server.pid());
  const auto own_before = thread_cpu(getpid());
  const auto start = steady_clock::now();
  sim.set_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
  std::atomic<bool> finished{false};
  std::atomic<int> client_tid{0};
  std::thread client([&] {
    client_tid = static_cast<int>(gettid());
    Checker checker(images, full, r.stats);
    receive_all(fd, checker, start, r.stats, &conn);
    finished = true;
  });
  while (!finished.load()) {
    const Memory m = memory_of(server.pid());
    const long peak_private = std::max(r.peak.private_kib, m.private_kib);
    if (m.rss_kib > r.peak.rss_kib) r.peak = m;
    r.peak.private_kib = peak_private;
    std::this_thread::sleep_for(milliseconds(100));  // a sampling period, not a synchronisation
  }
  r.server_threads = cpu_used(before, thread_cpu(server.pid()));
  client.join();
  // The client's own figure, as it may be gone from /proc by now.
  r.own_threads = cpu_used(own_before, thread_cpu(getpid()));
  r.own_threads.erase(std::remove_if(r.own_threads.begin(), r.own_threads.end(),
                                     [&](const ThreadCpu& t) { return t.tid == client_tid.load(); }),
                      r.own_threads.end());
  r.own_threads.insert(r.own_threads.begin(), r.stats.cpu);
  r.client_tid = r.stats.cpu.tid;
  conn.reset();
  close(fd);
  sim.set_reg(cssim::CSSIM_REG_DOWNLOAD, 0);
  return r;
}

// Milliseconds the camera spends drawing one image (it does so for every
// image it puts, on this machine's cores).
double camera_draw_ms() {
  std::vector<uint8_t> image(kImageBytes);
  const auto t0 = steady_clock::now();
  for (uint32_t seq = 1; seq <= 5; ++seq) cssim::fill_sim_pattern(seq, kWidth, kHeight, image.data());
  return secs_since(t0) * 1000.0 / 5;
}

double mbps(const ClientStats& s) { return s.elapsed_s > 0 ? static_cast<double>(s.bytes) / s.elapsed_s / 1e6 : 0; }

void print_figures(const char* name, const ClientStats& s) {
  const double t = std::max(s.elapsed_s, 1e-9);
  std::printf("%-9s %6u images %8.0f MB/s %7.1f images/s  %6.2f s, pixel checks %5.2f s (%4.1f%%)%s%s\n", name,
              s.images, mbps(s), s.images / t, s.elapsed_s, s.verify_s, 100.0 * s.verify_s / t,
              s.error.empty() ? "" : "  FAILED: ", s.error.c_str());
}

ClientStats run_raw(const char* name, uint32_t images, bool full, const std::vector<uint8_t>& tall,
                    ThreadCpu& sender) {
  const ClientStats raw = raw_tcp(images, full, tall, sender);
  print_figures(name, raw);
  std::printf("  CPU %s\n", cpu_text({sender, raw.cpu}, raw.bytes, [&](int tid) {
                                 return std::string(tid == sender.tid ? "sender" : "receiver");
                               }).c_str());
  std::fflush(stdout);
  return raw;
}

void print_download(const DownloadResult& d, pid_t server_pid) {
  print_figures("download", d.stats);
  std::printf("  server RSS: peak %.1f MiB (anonymous %.1f, shared memory %.1f), private memory peak %.1f MiB\n",
              static_cast<double>(d.peak.rss_kib) / 1024.0, static_cast<double>(d.peak.anon_kib) / 1024.0,
              static_cast<double>(d.peak.shmem_kib) / 1024.0, static_cast<double>(d.peak.private_kib) / 1024.0);
  const auto name = [](int tid, int main_tid, int client_tid) {
    return tid == main_tid     ? std::string("main")
           : tid == client_tid ? std::string("client")
                               : "thread " + std::to_string(tid);
  };
  std::printf("  server CPU %s\n",
              cpu_text(d.server_threads, d.stats.bytes, [&](int tid) { return name(tid, server_pid, -1); }).c_str());
  std::printf("  bench CPU (camera, client) %s\n",
              cpu_text(d.own_threads, d.stats.bytes, [&](int tid) { return name(tid, getpid(), d.client_tid); })
                  .c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_tls = benchtls::take_flag(argc, argv);
  const std::string server_arg = benchsupport::take_server_flag(argc, argv);
  const std::string server_path = server_arg.empty() ? testsupport::mvwss_binary_path() : server_arg;
  const long arg_images = argc > 1 ? std::atol(argv[1]) : 1000;
  const std::string mode = argc > 2 ? argv[2] : "sample";
  const std::string log = argc > 3 ? argv[3] : "null";
  if (arg_images < 2 || arg_images > 1000000 || (mode != "sample" && mode != "full") ||
      (log != "null" && log != "pipe")) {
    std::fprintf(stderr, "usage: bench_download [--tls] [images, 2 to 1000000] [sample|full] [null|pipe]\n");
    return 1;
  }
  const auto images = static_cast<uint32_t>(arg_images);
  const bool full = mode == "full";
  std::string error;
  if (!benchsupport::enter_sandbox("bench_download", server_arg)) return 1;
  if (g_tls && !benchtls::configure_server(error)) {
    std::fprintf(stderr, "bench_download: %s\n", error.c_str());
    return 1;
  }
  if (g_tls) std::printf("client and server over TLS (raw TCP stays plain)\n");
  std::printf("%u images of %ux%u 8-bit (%zu bytes a frame), pixels checked: %s, server output to %s\n", images,
              kWidth, kHeight, kFrameLength, full ? "all" : "1 row in 64, all of the first and last image",
              log == "null" ? "/dev/null" : "a pipe this process reads");
  std::printf("load average before: %s\n", benchsupport::loadavg(true).c_str());
  std::printf("camera draws an image in %.1f ms (in this process, while the server sends)\n", camera_draw_ms());
  std::fflush(stdout);

  // Raw TCP before and after the download: the machine is shared, and the
  // mean of the two is a fairer yardstick than either.
  const std::vector<uint8_t> tall = tall_pattern();
  ThreadCpu sender_before, sender_after;
  const ClientStats raw_before = run_raw("raw TCP", images, full, tall, sender_before);

  cssim::SimOptions o;
  o.udp_port = -1;
  o.record = false;
  cssim::CameraOptions cam;
  cam.width = kWidth;
  cam.height = kHeight;
  cam.recording_frames = images;
  o.camera = cam;
  cssim::CameraServerSim sim(o);
  if (!sim.start()) {
    std::fprintf(stderr, "bench_download: the simulator did not start\n");
    return 1;
  }
  // With "null" the shell is replaced by the server (same process id) with
  // its standard output on /dev/null.
  testsupport::MvWssProcess server(log == "null" ? "/bin/sh" : server_path);
  const std::vector<std::string> args =
      log == "null" ? std::vector<std::string>{"-c", "exec \"$0\" >/dev/null", server_path}
                    : std::vector<std::string>{};
  if (!benchsupport::start_listening("bench_download", server, args)) return 1;
  const DownloadResult d = download(sim, server, images, full);
  print_download(d, server.pid());
  if (!d.stats.error.empty()) {
    // With "null" this is its standard error only; "pipe" shows its trace.
    const std::string out = server.output();
    std::fprintf(stderr, "--- server output (end) ---\n%s\n",
                 out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
  }
  server.stop();
  sim.stop();

  const ClientStats raw_after = run_raw("raw again", images, full, tall, sender_after);
  const double raw_mbps = (mbps(raw_before) + mbps(raw_after)) / 2;
  std::printf("download/raw %.0f%% of the mean raw %.0f MB/s (target at least 50%%)\n",
              raw_mbps > 0 ? 100.0 * mbps(d.stats) / raw_mbps : 0.0, raw_mbps);
  double server_cpu = 0;
  for (const ThreadCpu& t : d.server_threads) server_cpu += t.total();
  const double server_per_gb = d.stats.bytes > 0 ? server_cpu / (static_cast<double>(d.stats.bytes) / 1e9) : 0;
  const double raw_bytes = static_cast<double>(raw_before.bytes + raw_after.bytes);
  const double raw_per_gb = raw_bytes > 0 ? (sender_before.total() + sender_after.total()) / (raw_bytes / 1e9) : 0;
  std::printf("CPU per GB: server %.2f s (all threads), raw sender %.2f s, ratio %.2f (target at most 2)\n",
              server_per_gb, raw_per_gb, raw_per_gb > 0 ? server_per_gb / raw_per_gb : 0.0);
  std::printf("load average after: %s\n", benchsupport::loadavg(true).c_str());
  const bool ok = raw_before.error.empty() && raw_after.error.empty() && d.stats.error.empty();
  return ok ? 0 : 1;
}
