// Register protocol fairness: the latency of one client's one-field loads
// while 100 other connections each keep a 128-field load in flight (each
// sends the next as soon as its reply is in). The median, 90th percentile
// and largest of the samples, the busy connections' throughput (fields
// per second, over at least 5 s) and the load average of the machine.
//
// Runs the real mv_wss binary in private mount and network namespaces, so
// it needs root. Usage: bench_mrp_fair [samples, default 40] [--server PATH]
// (--server measures another build's mv_wss, e.g. the previous release).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cs_sim_server.h"
#include "server_harness.h"
#include "ws_client.h"

using namespace std::chrono;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr int kPort = 7681;
constexpr int kBusy = 100;
constexpr int kLongFields = 128;
const std::string kShortLoad = R"({"action":"load","fields":["STATE.0xE854"]})";

std::string long_load() {
  std::string s = R"({"action":"load","fields":[)";
  for (int i = 0; i < kLongFields; ++i) s += (i ? "," : "") + std::string(R"("L.0x10")");
  return s + "]}";
}

// One busy connection: a 128-field load in flight until `stop`. Counts
// the replies; false on any failure. Each comes from an address of its own
// (127.0.1.n), as 100 clients would: the server bounds the connections one
// address may hold.
bool keep_busy(int n, const std::atomic<bool>& stop, std::atomic<long>& replies, std::atomic<int>& ready) {
  WsClient ws(seconds(60));
  ws.set_source("127.0.1." + std::to_string(n + 1));
  if (!ws.connect(kPort, "mv-mrp-protocol")) return false;
  const std::string load = long_load();
  bool counted = false;
  while (!stop.load()) {
    WsMessage m;
    if (!ws.send_text(load) || ws.recv_message(m) != WsResult::Ok) return false;
    ++replies;
    if (!counted) {
      counted = true;
      ++ready;
    }
  }
  ws.drop();
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  if (!benchsupport::enter_sandbox("bench_mrp_fair", server_path)) return 1;
  cssim::CameraServerSim sim(benchsupport::camera_server_sim());
  if (!sim.start()) return 1;
  sim.set_reg(0xE854, 2);
  testsupport::MvWssProcess server =
      server_path.empty() ? testsupport::MvWssProcess() : testsupport::MvWssProcess(server_path);
  if (!benchsupport::start_listening("bench_mrp_fair", server)) return 1;

  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusy; ++i)
    busy.emplace_back([&, i] {
      if (!keep_busy(i, stop, replies, ready)) ++failed;
    });
  // Every busy connection has had a reply: all of them are in their loop.
  const auto warm_until = steady_clock::now() + seconds(120);
  while (ready.load() + failed.load() < kBusy && steady_clock::now() < warm_until)
    std::this_thread::sleep_for(milliseconds(10));

  std::vector<double> ms;
  WsClient ws(seconds(60));
  bool ok = failed.load() == 0 && ws.connect(kPort, "mv-mrp-protocol");
  const std::string load_during = benchsupport::loadavg();
  const long replies_before = replies.load();
  const auto t0 = steady_clock::now();
  for (int i = 0; ok && i < samples; ++i) {
    WsMessage m;
    const auto t = steady_clock::now();
    ok = ws.send_text(kShortLoad) && ws.recv_message(m) == WsResult::Ok &&
         m.data.find(R"("status_code":"1")") != std::string::npos;
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
  }
  // The busy connections' own throughput, over at least 5 s.
  while (ok && steady_clock::now() - t0 < seconds(5)) std::this_thread::sleep_for(milliseconds(50));
  const double window = duration<double>(steady_clock::now() - t0).count();
  const long busy_replies = replies.load() - replies_before;
  stop = true;
  for (auto& t : busy) t.join();
  server.stop();
  sim.stop();
  if (!ok || ms.empty()) {
    std::fprintf(stderr, "bench_mrp_fair: a client failed (%d busy connections failed)\n", failed.load());
    return 1;
  }
  std::printf("server: %s\n", server_path.empty() ? "this build" : server_path.c_str());
  std::printf("one-field load behind %d connections of %d-field loads, %d samples:\n", kBusy, kLongFields, samples);
  std::printf("  median %8.1f ms   p90 %8.1f ms   max %8.1f ms\n", percentile(ms, 0.5), percentile(ms, 0.9),
              *std::max_element(ms.begin(), ms.end()));
  std::printf("  the busy connections meanwhile: %.0f fields/s (%ld replies of %d fields in %.1f s)\n",
              static_cast<double>(busy_replies) * kLongFields / window, busy_replies, kLongFields, window);
  std::printf("  /proc/loadavg: %s\n", load_during.c_str());
  return 0;
}
