// Live view with viewers of mixed speed: 16 clients on
// "mv-liveview-protocol" against the real mv_wss binary, a camera at a fixed
// frame rate, of which one client stops reading after its request, three
// read at half the stream's byte rate and twelve read as fast as they can.
//
// Shows whether the slow ones hold the others back: the healthy viewers'
// frame rate and their largest gap between two frames, the slow viewers'
// frames received whole and frames skipped, whether the server cut the
// stalled one, and the server's memory (RSS and private memory, that is
// without the image pages it maps from the ring).
//
// Runs the server in private mount and network namespaces, so it needs
// root. Usage: bench_viewers [--server PATH] [seconds, default 8]
//                            [WIDTHxHEIGHT, default 1920x1080] [fps, default 30]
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

constexpr int kHealthy = 12;
constexpr int kHalf = 3;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  const double secs = argc > 1 ? std::atof(argv[1]) : 8.0;
  unsigned w = 1920, h = 1080;
  if (argc > 2 && std::sscanf(argv[2], "%ux%u", &w, &h) != 2) {
    std::fprintf(stderr, "bench_viewers: expected WIDTHxHEIGHT, got %s\n", argv[2]);
    return 1;
  }
  const double fps = argc > 3 ? std::atof(argv[3]) : 30.0;
  if (!benchsupport::enter_sandbox("bench_viewers", server_path)) return 1;
  cssim::CameraServerSim sim(benchsupport::camera_server_sim());
  Camera camera(w, h);
  camera.set_period(microseconds(static_cast<long>(1e6 / fps)));
  if (!sim.start() || !camera.start()) {
    std::fprintf(stderr, "bench_viewers: simulator or camera did not start\n");
    return 1;
  }
  sim.set_reg(GIGE_REG_CAMERA_STATE, 2);
  sim.set_write_hook([&](int reg, uint32_t value) {
    if (reg == GIGE_REG_LOCALSTREAM_CONTROL) camera.set_live(value == 4);
  });
  testsupport::MvWssProcess server =
      server_path.empty() ? testsupport::MvWssProcess() : testsupport::MvWssProcess(server_path);
  if (!benchsupport::start_listening("bench_viewers", server)) return 1;

  const int n = kHealthy + kHalf + 1;
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<LoadClient>(w, h));
    if (!clients.back()->connect_and_ask()) {
      std::fprintf(stderr, "bench_viewers: client %d cannot connect\n", i);
      return 1;
    }
  }
  const double frame_bytes = static_cast<double>(cssim::SIM_IMAGE_HEADER_SIZE + cssim::sim_image_bytes(w, h));
  const size_t closes_before = count_of(server.output(), "Close Live View session");
  const auto t0 = steady_clock::now();
  const auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(secs));
  const double cpu0 = static_cast<double>(server.cpu_time().count()) / 1e3;
  std::vector<ClientStats> stats(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  // Client n-1 is the stalled one: it never reads.
  for (int i = 0; i < n - 1; ++i)
    threads.emplace_back([&, i] {
      const double rate = i < kHealthy ? 0 : frame_bytes * fps / 2;
      clients[static_cast<size_t>(i)]->run(until, stats[static_cast<size_t>(i)], rate);
    });
  long max_rss = 0, max_private = 0;
  while (steady_clock::now() < until) {
    max_rss = std::max(max_rss, testsupport::resident_kib(server.pid()));
    max_private = std::max(max_private, private_kib(server.pid()));
    std::this_thread::sleep_for(milliseconds(100));  // a sampling period
  }
  const double cpu = static_cast<double>(server.cpu_time().count()) / 1e3 - cpu0;
  for (auto& t : threads) t.join();
  const size_t cut = count_of(server.output(), "Close Live View session") - closes_before;

  double fps_sum = 0, fps_min = 1e30, gap_max = 0;
  uint64_t healthy_skipped = 0;
  std::vector<double> latency;
  for (int i = 0; i < kHealthy; ++i) {
    const ClientStats& s = stats[static_cast<size_t>(i)];
    const double f = static_cast<double>(s.frames) / secs;
    fps_sum += f;
    fps_min = std::min(fps_min, f);
    gap_max = std::max(gap_max, s.max_gap_ms);
    healthy_skipped += s.skipped;
    latency.insert(latency.end(), s.latency_ms.begin(), s.latency_ms.end());
  }
  std::printf("%ux%u at %.0f fps for %.0f s, 16 viewers (12 healthy, 3 at half rate, 1 stalled); load %s\n", w, h,
              fps, secs, benchsupport::loadavg().c_str());
  std::printf("healthy:   frames/s avg %.1f min %.1f, largest gap %.0f ms (frame period %.1f ms), %llu skipped in all\n",
              fps_sum / kHealthy, fps_min, gap_max, 1000.0 / fps, static_cast<unsigned long long>(healthy_skipped));
  std::printf("           capture to last byte p50 %.1f ms, p99 %.1f ms\n", percentile(latency, 0.50),
              percentile(latency, 0.99));
  for (int i = kHealthy; i < kHealthy + kHalf; ++i) {
    const ClientStats& s = stats[static_cast<size_t>(i)];
    std::printf("half rate: %llu frames whole, %llu skipped, largest gap %.0f ms\n",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.skipped),
                s.max_gap_ms);
  }
  std::printf("stalled:   never reads; connections the server closed during the run: %zu\n", cut);
  std::printf("server:    RSS peak %.1f MiB, private memory peak %.1f MiB, CPU %.2f s\n",
              static_cast<double>(max_rss) / 1024.0, static_cast<double>(max_private) / 1024.0, cpu);
  int failures = 0;
  for (int i = 0; i < n - 1; ++i)
    if (!stats[static_cast<size_t>(i)].error.empty()) {
      ++failures;
      std::printf("client %d FAILED: %s\n", i, stats[static_cast<size_t>(i)].error.c_str());
    }
  for (auto& c : clients) c->drop();
  server.stop();
  camera.stop();
  sim.stop();
  return failures == 0 ? 0 : 1;
}
