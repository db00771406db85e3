// Live view throughput, latency and memory: N WebSocket clients of our own
// on "mv-liveview-protocol" against the real mv_wss binary, beside raw
// loopback TCP with the same write size (the physical limit) in the same
// run.
//
// This process is the camera: it owns the image ring and keeps one fresh
// image in it whenever the server has taken the last one (like a camera
// running faster than the network), so the server and the network are what
// is measured. Each slot's pixels are written once; later images reuse them
// with a sequence number of the same pattern phase (the pattern repeats
// every 256 images), so producing costs no CPU, as with a camera's DMA.
// The capture time in each image header is the moment the image is put.
//
// Every client checks every frame: the 12-byte header, the frame length,
// the image header, every pixel against the pattern, frame numbers one up
// and image numbers increasing. Latency is capture time to the last byte of
// the frame received.
//
// Beside each count of raw viewers, a row with 16 compressed (JPEG) viewers
// watching too, so the raw figures can be compared with and without them,
// and rows of compressed viewers alone (1 and 16: the encoder's work is
// shared), with the server's memory while 16 watch.
//
// Runs the server in private mount and network namespaces, so it needs
// root. Usage: bench_liveview [seconds per measurement, default 3]
//                             [WIDTHxHEIGHT N] (one row only, for repeated runs)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_live_support.h"
#include "bench_support.h"
#include "mv_cs_regs.h"
#include "process_probe.h"
#include "server_harness.h"

using namespace benchlive;

namespace {

struct Result {
  bool ok = true;
  std::string error;
  double fps_per_client = 0;
  double mbps_per_client_min = 0;
  double mbps_per_client_avg = 0;
  double mbps_total = 0;
  double p50 = 0, p99 = 0;
  long rss_kib = 0;
  long private_kib = 0;
  uint64_t skipped = 0;
  double server_cpu_s_per_gb = 0;  // all of the server's threads, measured window only
  double server_cpu_share = 0;     // of one core, measured window only
  double jpeg_fps = 0;             // per compressed viewer
  double jpeg_bytes = 0;           // per compressed frame (image header and JPEG)
};

// What the compressed viewers beside the raw ones ask for.
constexpr const char* kJpegRequest = R"({"liveview":"ON","encoding":"jpeg","quality":75})";

// `n` raw viewers measured while `jpeg` compressed viewers watch.
Result measure(const testsupport::MvWssProcess& server, uint32_t w, uint32_t h, int n, int jpeg, double secs) {
  std::vector<std::unique_ptr<LoadClient>> clients;
  Result r;
  JpegViewers compressed;
  if (jpeg > 0 && !compressed.start(jpeg, kJpegRequest)) {
    r.ok = false;
    r.error = "compressed viewer cannot connect";
    return r;
  }
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<LoadClient>(w, h));
    if (!clients.back()->connect_and_ask()) {
      r.ok = false;
      r.error = "client cannot connect";
      return r;
    }
  }
  // A warm-up second, then the measurement; RSS sampled throughout.
  std::vector<ClientStats> warm(static_cast<size_t>(n)), stats(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  const auto warm_until = steady_clock::now() + seconds(1);
  const auto until = warm_until + duration_cast<steady_clock::duration>(duration<double>(secs));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      const auto k = static_cast<size_t>(i);
      clients[k]->run(warm_until, warm[k]);
      if (warm[k].error.empty()) clients[k]->run(until, stats[k]);
    });
  long max_rss = 0;
  std::chrono::milliseconds cpu_start{-1};
  while (steady_clock::now() < until) {
    if (cpu_start.count() < 0 && steady_clock::now() >= warm_until) cpu_start = server.cpu_time();
    max_rss = std::max(max_rss, testsupport::resident_kib(server.pid()));
    r.private_kib = std::max(r.private_kib, private_kib(server.pid()));
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::chrono::milliseconds cpu_used = server.cpu_time() - std::max(cpu_start, milliseconds(0));
  for (auto& t : threads) t.join();
  compressed.stop();
  r.jpeg_fps = compressed.fps_per_viewer(jpeg);
  r.jpeg_bytes = compressed.bytes_per_frame();
  r.server_cpu_share = static_cast<double>(cpu_used.count()) / 1e3 / secs;
  std::vector<double> lat;
  double min_mbps = 1e30;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    const std::string& e = warm[k].error.empty() ? stats[k].error : warm[k].error;
    if (!e.empty()) {
      r.ok = false;
      r.error = "client " + std::to_string(i) + ": " + e;
    }
    const double mbps = static_cast<double>(stats[k].bytes) / secs / 1e6;
    min_mbps = std::min(min_mbps, mbps);
    r.mbps_total += mbps;
    r.fps_per_client += static_cast<double>(stats[k].frames) / secs / n;  // n > 0 here
    r.skipped += stats[k].skipped;
    lat.insert(lat.end(), stats[k].latency_ms.begin(), stats[k].latency_ms.end());
  }
  for (auto& c : clients) c->drop();
  if (n == 0) min_mbps = 0;
  r.mbps_per_client_min = min_mbps;
  r.mbps_per_client_avg = n > 0 ? r.mbps_total / n : 0;
  r.p50 = percentile(lat, 0.50);
  r.p99 = percentile(lat, 0.99);
  r.rss_kib = max_rss;
  const double gb = r.mbps_total * secs / 1e3;
  r.server_cpu_s_per_gb = gb > 0 ? static_cast<double>(cpu_used.count()) / 1e3 / gb : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  g_tls = benchtls::take_flag(argc, argv);
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  const double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string error;
  if (!benchsupport::enter_sandbox("bench_liveview", server_path)) return 1;
  if (g_tls && !benchtls::configure_server(error)) {
    std::fprintf(stderr, "bench_liveview: %s\n", error.c_str());
    return 1;
  }
  struct Size {
    uint32_t w, h;
  };
  std::vector<Size> sizes = {{1920, 1080}, {4096, 3000}};
  std::vector<int> counts = {1, 4, 16};
  if (argc > 3) {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[2], "%ux%u", &w, &h) != 2 || std::atoi(argv[3]) < 1) {
      std::fprintf(stderr, "bench_liveview: expected WIDTHxHEIGHT N, got %s %s\n", argv[2], argv[3]);
      return 1;
    }
    sizes = {{w, h}};
    counts = {std::atoi(argv[3])};
  }

  std::printf("Each row: N live view clients for %.0f s after 1 s of warm-up, and just before it raw\n"
              "loopback TCP to N connections from one sending thread in %zu-byte writes.%s\n"
              "J: compressed viewers (JPEG quality 75, scale 1) watching beside them, their frames/s and\n"
              "bytes per frame; CPU %%: the server's, of one core. Load %s\n\n",
              secs, kWriteSize, g_tls ? " Clients and server over TLS (raw stays plain; no compressed rows)." : "",
              benchsupport::loadavg().c_str());
  std::printf("%-10s %3s %3s %9s %9s %9s %9s %9s %8s %7s %7s %8s %9s %9s %8s %7s %6s %8s %8s %s\n", "frame", "N",
              "J", "frames/s", "MB/s min", "MB/s avg", "MB/s tot", "raw MB/s", "tot/raw", "p50 ms", "p99 ms",
              "RSS MiB", "CPU s/GB", "rawCPU/GB", "priv MiB", "skipped", "CPU %", "J fps", "J B/frm", "");
  int failures = 0;
  for (const Size& s : sizes) {
    cssim::CameraServerSim sim(benchsupport::camera_server_sim());
    Camera camera(s.w, s.h);
    if (!sim.start() || !camera.start()) {
      std::fprintf(stderr, "bench_liveview: simulator or camera did not start\n");
      return 1;
    }
    sim.set_reg(GIGE_REG_CAMERA_STATE, 2);
    sim.set_write_hook([&](int reg, uint32_t value) {
      if (reg == GIGE_REG_LOCALSTREAM_CONTROL) camera.set_live(value == 4);
    });
    testsupport::MvWssProcess server = server_path.empty() ? testsupport::MvWssProcess()
                                                            : testsupport::MvWssProcess(server_path);
    if (!benchsupport::start_listening("bench_liveview", server)) return 1;
    // Each count of raw viewers alone and with 16 compressed viewers
    // beside them; then compressed viewers alone, 1 and 16 (the encoder's
    // cost is shared).
    std::vector<std::pair<int, int>> rows;
    for (int n : counts) {
      rows.emplace_back(n, 0);
      if (!g_tls) rows.emplace_back(n, 16);
    }
    if (!g_tls && argc <= 3) {
      rows.emplace_back(0, 1);
      rows.emplace_back(0, 16);
    }
    for (const auto& [n, jpeg] : rows) {
      const RawResult rr = n > 0 ? raw_tcp(n, secs) : RawResult{};
      const double raw = rr.mbps;
      const Result r = measure(server, s.w, s.h, n, jpeg, secs);
      const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h);
      std::printf("%-10s %3d %3d %9.1f %9.0f %9.0f %9.0f %9.0f %7.0f%% %7.1f %7.1f %8.1f %9.2f %9.2f %8.1f %7llu %6.0f %8.1f "
                  "%8.0f %s\n",
                  name.c_str(), n, jpeg, r.fps_per_client, r.mbps_per_client_min, r.mbps_per_client_avg, r.mbps_total,
                  raw, n > 0 ? 100.0 * r.mbps_total / raw : 0.0, r.p50, r.p99, static_cast<double>(r.rss_kib) / 1024.0,
                  r.server_cpu_s_per_gb, rr.sender_cpu_s_per_gb, static_cast<double>(r.private_kib) / 1024.0,
                  static_cast<unsigned long long>(r.skipped), 100.0 * r.server_cpu_share, r.jpeg_fps, r.jpeg_bytes,
                  r.ok ? "" : ("FAILED: " + r.error).c_str());
      if (!r.ok) {
        ++failures;
        const std::string out = server.output();
        std::fprintf(stderr, "--- server output (end) ---\n%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
      }
      std::fflush(stdout);
    }
    server.stop();
    camera.stop();
    sim.stop();
  }
  return failures == 0 ? 0 : 1;
}
