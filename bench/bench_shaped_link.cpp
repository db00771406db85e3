// Live view over a slow link: one viewer at a time against the real mv_wss
// binary, with the loopback interface of the benchmark's own network
// namespace given a link's MTU (1500 bytes) and shaped by a token bucket
// (tc tbf: rate R, burst 64 KiB, latency 50 ms), as a Wi-Fi or remote link
// would carry it.
//
// The camera is the simulator's own (in this process, so the camera and
// the viewers read one clock), at 30 frames a second, showing the texture
// scene: texture, edges and sensor noise, so encoded sizes mean something.
// Each row is one viewer (or, for the memory row, 16) for the given time
// after two seconds of warm-up: frames received whole per second, the
// link's payload rate, bytes per frame and capture-to-last-byte latency
// p50/p99 (the capture time from the image header in each frame, or the
// X-Timestamp of an MJPEG part).
//
// Sections (all by default):
//   raw     the raw viewer at 1280x720 and 1920x1080 over 50 Mbit/s
//   jpeg    compressed viewers over 50 Mbit/s (quality x scale at 1920x1080,
//           quality 75 at 1280x720)
//   sweep   1920x1080 over 10 Mbit/s: quality 50/75/90 x scale 1/2/4
//   memory  16 compressed viewers (4 variants) over 50 Mbit/s: the
//           server's memory beside the bound the encoded frames keep to
//   mjpeg   /stream.mjpeg at 1920x1080 over 50 Mbit/s (quality 75, scale 1 and 2)
//
// --notsent-lowat BYTES sets the namespace's net.ipv4.tcp_notsent_lowat:
// how the figures change when a sender's socket holds at most that much
// not yet sent (the kernel's default holds as much as the send buffer).
//
// Runs the server in private mount and network namespaces, so it needs
// root and tc (iproute2). Usage:
//   bench_shaped_link [--server PATH] [--notsent-lowat BYTES] [seconds per row, default 10] [section...]
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_link_viewer.h"
#include "bench_live_support.h"
#include "bench_support.h"
#include "cs_sim_server.h"
#include "mv_jpeg_frames.h"
#include "process_probe.h"
#include "server_harness.h"

using namespace benchlink;

namespace {

constexpr uint32_t kFps = 30;
constexpr double kWarmupS = 2.0;

// One viewer as a row asks for it.
struct Ask {
  bool mjpeg = false;
  bool jpeg = false;
  int quality = 75;
  int scale = 1;

  std::string ws_request() const {
    if (!jpeg) return R"({"liveview":"ON"})";
    return R"({"liveview":"ON","encoding":"jpeg","quality":)" + std::to_string(quality) +
           R"(,"scale":)" + std::to_string(scale) + "}";
  }
  std::string query() const { return "quality=" + std::to_string(quality) + "&scale=" + std::to_string(scale); }
  std::string label() const {
    if (!jpeg && !mjpeg) return "raw";
    return std::string(mjpeg ? "mjpeg" : "jpeg") + " q" + std::to_string(quality) + " s" + std::to_string(scale);
  }
};

struct Row {
  std::string section, frame, viewer;
  int mbit = 0;
  int viewers = 1;
  double fps = 0, payload_mbit = 0, kib_per_frame = 0, p50 = 0, p99 = 0;
  uint64_t skipped = 0;
  double server_cpu = 0;  // the server's CPU (all threads) over the window, in cores
  std::string note;
};

// The link: the namespace's loopback with an Ethernet or Wi-Fi link's MTU
// (1500 bytes), shaped to `mbit` Mbit/s. With loopback's own 64 KiB MTU a
// packet can be larger than the bucket and never leave it: the connection
// stalls instead of slowing down.
bool shape_link(int mbit) {
  const std::string cmd = "ip link set dev lo mtu 1500 && tc qdisc replace dev lo root tbf rate " +
                          std::to_string(mbit) + "mbit burst 64kb latency 50ms";
  const int rc = std::system(cmd.c_str());
  if (rc == 0) return true;
  std::fprintf(stderr, "bench_shaped_link: \"%s\" failed (%d); is iproute2 installed?\n", cmd.c_str(), rc);
  return false;
}

// The simulator as Camera Server and camera: texture scene at kFps.
cssim::SimOptions texture_camera(uint32_t w, uint32_t h) {
  cssim::SimOptions o;
  o.udp_port = -1;
  o.record = false;
  cssim::CameraOptions cam;
  cam.width = w;
  cam.height = h;
  cam.fps = kFps;
  cam.scene = cssim::SimScene::TEXTURE;
  o.camera = cam;
  return o;
}

// One viewer of `ask`: started, warmed up, measured until `until`.
struct Viewer {
  std::unique_ptr<WsViewer> ws;
  std::unique_ptr<MjpegViewer> mjpeg;
  LinkStats warm, stats;

  bool start(const Ask& ask, const Expect& e, std::string& error) {
    if (ask.mjpeg) {
      mjpeg = std::make_unique<MjpegViewer>(e);
      return mjpeg->start(ask.query(), error);
    }
    ws = std::make_unique<WsViewer>(e);
    return ws->start(ask.ws_request(), error);
  }
  void run(steady_clock::time_point warm_until, steady_clock::time_point until) {
    if (ws) ws->run(warm_until, warm);
    if (mjpeg) mjpeg->run(warm_until, warm);
    if (!warm.error.empty()) return;
    if (ws) ws->run(until, stats);
    if (mjpeg) mjpeg->run(until, stats);
  }
  const std::string& error() const { return warm.error.empty() ? stats.error : warm.error; }
};

struct Memory {
  long rss_kib = 0, private_kib = 0;
};

void sample(pid_t pid, Memory& peak) {
  peak.rss_kib = std::max(peak.rss_kib, testsupport::status_kib(pid, "VmRSS:"));
  peak.private_kib = std::max(peak.private_kib, benchlive::private_kib(pid));
}

struct Run {
  Row row;
  Memory peak;
  uint64_t largest_frame = 0;
  bool ok = true;
};

// `asks` viewers at once for `secs` after the warm-up; the row sums their
// frames and pools their latencies.
Run measure(const testsupport::MvWssProcess& server, uint32_t w, uint32_t h, const std::vector<Ask>& asks, double secs) {
  Run r;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (const Ask& a : asks) {
    Expect e{w, h, a.jpeg || a.mjpeg, a.scale, 1000.0 / kFps};
    viewers.push_back(std::make_unique<Viewer>());
    std::string error;
    if (!viewers.back()->start(a, e, error)) {
      r.ok = false;
      r.row.note = "FAILED: " + error;
      return r;
    }
  }
  const auto warm_until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(kWarmupS));
  const auto until = warm_until + duration_cast<steady_clock::duration>(duration<double>(secs));
  std::vector<std::thread> threads;
  for (auto& v : viewers) threads.emplace_back([&v, warm_until, until] { v->run(warm_until, until); });
  milliseconds cpu_start{-1};
  while (steady_clock::now() < until) {
    if (cpu_start.count() < 0 && steady_clock::now() >= warm_until) cpu_start = server.cpu_time();
    sample(server.pid(), r.peak);
    std::this_thread::sleep_for(milliseconds(100));  // a sampling period
  }
  const milliseconds cpu_used = server.cpu_time() - std::max(cpu_start, milliseconds(0));
  for (auto& t : threads) t.join();
  r.row.server_cpu = static_cast<double>(cpu_used.count()) / 1e3 / secs;
  std::vector<double> latency;
  uint64_t frames = 0, bytes = 0;
  for (auto& v : viewers) {
    if (!v->error().empty() && r.ok) {
      r.ok = false;
      r.row.note = "FAILED: " + v->error();
    }
    frames += v->stats.frames;
    bytes += v->stats.frame_bytes;
    r.row.skipped += v->stats.skipped;
    r.largest_frame = std::max(r.largest_frame, v->stats.largest_frame);
    latency.insert(latency.end(), v->stats.latency_ms.begin(), v->stats.latency_ms.end());
  }
  const double n = static_cast<double>(viewers.size());
  r.row.viewers = static_cast<int>(viewers.size());
  r.row.fps = static_cast<double>(frames) / secs / n;
  r.row.payload_mbit = static_cast<double>(bytes) * 8 / secs / 1e6;
  r.row.kib_per_frame = frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) / 1024 : 0;
  r.row.p50 = benchlive::percentile(latency, 0.50);
  r.row.p99 = benchlive::percentile(latency, 0.99);
  return r;
}

void print_header() {
  std::printf("%-7s %-10s %5s %-14s %3s %8s %9s %9s %8s %8s %7s %7s  %s\n", "section", "frame", "Mbit", "viewer",
              "N", "frames/s", "Mbit/s", "KiB/frame", "p50 ms", "p99 ms", "skipped", "CPU %", "");
}

void print_row(const Row& r) {
  std::printf("%-7s %-10s %5d %-14s %3d %8.1f %9.1f %9.1f %8.1f %8.1f %7llu %7.1f  %s\n", r.section.c_str(),
              r.frame.c_str(), r.mbit, r.viewer.c_str(), r.viewers, r.fps, r.payload_mbit, r.kib_per_frame, r.p50,
              r.p99, static_cast<unsigned long long>(r.skipped), 100 * r.server_cpu, r.note.c_str());
  std::fflush(stdout);
}

struct Size {
  uint32_t w, h;
  std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};

// The simulator and the server for one image size, with the rows it runs.
class Bench {
 public:
  Bench(std::string server_path, double secs) : server_path_(std::move(server_path)), secs_(secs) {}

  // Starts the camera and the server at `size`; false, said, when either fails.
  bool open(Size size) {
    size_ = size;
    sim_ = std::make_unique<cssim::CameraServerSim>(texture_camera(size.w, size.h));
    server_ = server_path_.empty() ? std::make_unique<testsupport::MvWssProcess>()
                                   : std::make_unique<testsupport::MvWssProcess>(server_path_);
    if (!sim_->start()) {
      std::fprintf(stderr, "bench_shaped_link: the simulator did not start\n");
      return false;
    }
    return benchsupport::start_listening("bench_shaped_link", *server_);
  }
  void close() {
    if (server_) server_->stop();
    if (sim_) sim_->stop();
    server_.reset();
    sim_.reset();
  }

  // One row of `n` viewers of `ask` over a link of `mbit`.
  Run row(const char* section, int mbit, const Ask& ask, int n = 1) {
    return rows(section, mbit, std::vector<Ask>(static_cast<size_t>(n), ask), ask.label());
  }
  Run rows(const char* section, int mbit, const std::vector<Ask>& asks, const std::string& label) {
    Run r;
    if (!shape_link(mbit)) {
      r.ok = false;
      failures_++;
      return r;
    }
    r = measure(*server_, size_.w, size_.h, asks, secs_);
    // After the viewers left: a server that still works for connections
    // that are gone says so here (and would in the next row's CPU).
    busy_after(r.row.note);
    r.row.section = section;
    r.row.frame = size_.name();
    r.row.mbit = mbit;
    r.row.viewer = label;
    if (!r.ok) failures_++;
    print_row(r.row);
    if (!r.ok) {
      const std::string out = server_->output();
      std::fprintf(stderr, "--- server output (end) ---\n%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    }
    return r;
  }

  // How long the server keeps using the CPU with no viewer: half-second
  // windows until one uses under 10 % of a core, at most kBusyLimitS; 0
  // when the first is quiet. Adds it to `note`.
  double busy_after(std::string& note) {
    constexpr double kBusyLimitS = 15;
    double busy = 0, cpu_s = 0;
    while (busy < kBusyLimitS) {
      const milliseconds cpu0 = server_->cpu_time();
      std::this_thread::sleep_for(milliseconds(500));
      const double used = static_cast<double>((server_->cpu_time() - cpu0).count()) / 1e3;
      if (used < 0.05) break;
      busy += 0.5;
      cpu_s += used;
    }
    if (busy > 0) {
      char text[96];
      std::snprintf(text, sizeof text, "then %.0f %% CPU for %.1f s%s with no viewer", 100 * cpu_s / busy, busy,
                    busy >= kBusyLimitS ? " (and on)" : "");
      note += (note.empty() ? "" : "; ") + std::string(text);
    }
    return busy;
  }

  // The server's memory with no viewer, over a second.
  Memory idle() {
    Memory m;
    for (int i = 0; i < 10; ++i) {
      sample(server_->pid(), m);
      std::this_thread::sleep_for(milliseconds(100));  // a sampling period
    }
    return m;
  }

  int failures() const { return failures_; }

 private:
  const std::string server_path_;
  const double secs_;
  Size size_{};
  std::unique_ptr<cssim::CameraServerSim> sim_;
  std::unique_ptr<testsupport::MvWssProcess> server_;
  int failures_ = 0;
};

Ask jpeg(int quality, int scale, bool mjpeg = false) {
  Ask a;
  a.jpeg = !mjpeg;
  a.mjpeg = mjpeg;
  a.quality = quality;
  a.scale = scale;
  return a;
}

bool wanted(const std::vector<std::string>& sections, const char* name) {
  return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
}

// 16 compressed viewers, four of each of MAX_VARIANTS variants, beside the
// bound: MAX_VARIANTS newest frames plus one per viewer.
void memory_rows(Bench& b, Size size) {
  const Memory idle = b.idle();
  std::vector<Ask> asks;
  const int qualities[JpegFrames::MAX_VARIANTS] = {50, 75, 90, 95};
  for (int i = 0; i < 16; ++i) asks.push_back(jpeg(qualities[i % JpegFrames::MAX_VARIANTS], 1));
  const Run r = b.rows("memory", 50, asks, "jpeg q50..95");
  const int viewers = static_cast<int>(asks.size());
  const double bound_mib = static_cast<double>(JpegFrames::MAX_VARIANTS + viewers) *
                           static_cast<double>(r.largest_frame) / 1048576.0;
  // The encoder's output room for one image: TurboJPEG's worst case, which
  // the encoder sizes (and so fills) before every encode.
  const double scratch_mib =
      static_cast<double>(tjBufSize(static_cast<int>(size.w), static_cast<int>(size.h), TJSAMP_GRAY)) / 1048576.0;
  std::printf("memory: idle RSS %.1f MiB, private %.1f MiB; with %d compressed viewers RSS peak %.1f MiB (+%.1f), "
              "private peak %.1f MiB (+%.1f)\n"
              "        bound of the encoded frames: (%d newest + %d viewers) x largest frame %.0f KiB = %.1f MiB, "
              "plus the encoder's output room for one image (%.1f MiB)\n",
              static_cast<double>(idle.rss_kib) / 1024, static_cast<double>(idle.private_kib) / 1024, viewers,
              static_cast<double>(r.peak.rss_kib) / 1024,
              static_cast<double>(r.peak.rss_kib - idle.rss_kib) / 1024, static_cast<double>(r.peak.private_kib) / 1024,
              static_cast<double>(r.peak.private_kib - idle.private_kib) / 1024, JpegFrames::MAX_VARIANTS, viewers,
              static_cast<double>(r.largest_frame) / 1024, bound_mib, scratch_mib);
}

void small_rows(Bench& b, const std::vector<std::string>& sections) {
  if (wanted(sections, "raw")) b.row("raw", 50, Ask{});
  if (wanted(sections, "jpeg")) b.row("jpeg", 50, jpeg(75, 1));
}

void large_rows(Bench& b, const std::vector<std::string>& sections) {
  if (wanted(sections, "raw")) b.row("raw", 50, Ask{});
  if (wanted(sections, "jpeg"))
    for (int scale : {1, 2})
      for (int q : {50, 75, 90}) b.row("jpeg", 50, jpeg(q, scale));
  if (wanted(sections, "sweep"))
    for (int scale : {1, 2, 4})
      for (int q : {50, 75, 90}) b.row("sweep", 10, jpeg(q, scale));
  if (wanted(sections, "mjpeg"))
    for (int scale : {1, 2}) b.row("mjpeg", 50, jpeg(75, scale, true));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  double secs = 10;
  std::vector<std::string> sections;
  std::string lowat;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--notsent-lowat" && i + 1 < argc) {
      lowat = argv[++i];
    } else if (a.find_first_not_of("0123456789.") == std::string::npos) {
      secs = std::atof(a.c_str());
    } else if (a == "raw" || a == "jpeg" || a == "sweep" || a == "memory" || a == "mjpeg") {
      sections.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: bench_shaped_link [--server PATH] [--notsent-lowat BYTES] [seconds] "
                   "[raw|jpeg|sweep|memory|mjpeg]...\n");
      return 2;
    }
  }
  if (secs <= 0) secs = 10;
  if (!benchsupport::enter_sandbox("bench_shaped_link", server_path)) return 1;
  if (!lowat.empty() && (lowat.find_first_not_of("0123456789") != std::string::npos ||
                         !testsupport::ServerSandbox::write_file("/proc/sys/net/ipv4/tcp_notsent_lowat", lowat))) {
    std::fprintf(stderr, "bench_shaped_link: cannot set tcp_notsent_lowat to %s\n", lowat.c_str());
    return 1;
  }
  const std::string load_before = benchsupport::loadavg();
  std::printf("One viewer per row (16 in the memory row) for %.0f s after %.0f s of warm-up, camera at %u fps with\n"
              "the texture scene, over the loopback of a private namespace (MTU 1500) shaped by\n"
              "\"tc qdisc replace dev lo root tbf rate <Mbit>mbit burst 64kb latency 50ms\".\n"
              "frames/s: per viewer; Mbit/s: frame bytes (image header and image or JPEG) of all viewers;\n"
              "latency: capture to last byte; skipped: camera images passed over; CPU: the server's, all\n"
              "threads, in %% of one core (a row's note says how long the server kept busy after its viewers\n"
              "left).%s\n"
              "load before: %s (%u cores; other engineers' builds may share the machine)\n\n",
              secs, kWarmupS, kFps, lowat.empty() ? "" : (" net.ipv4.tcp_notsent_lowat = " + lowat + ".").c_str(),
              load_before.c_str(), std::thread::hardware_concurrency());
  print_header();
  Bench b(server_path, secs);
  int failures = 0;
  const Size small{1280, 720}, large{1920, 1080};
  if (wanted(sections, "raw") || wanted(sections, "jpeg")) {
    if (!b.open(small)) return 1;
    small_rows(b, sections);
    b.close();
  }
  if (!b.open(large)) return 1;
  large_rows(b, sections);
  b.close();
  if (wanted(sections, "memory")) {
    if (!b.open(large)) return 1;
    memory_rows(b, large);
    b.close();
  }
  failures += b.failures();
  std::printf("\nload after:  %s\n", benchsupport::loadavg().c_str());
  return failures == 0 ? 0 : 1;
}
