// Register protocol throughput: load round trips per second over one
// WebSocket connection and over eight, beside direct cs_get_reg_l calls
// against the same simulator; and the server's CPU while one register
// client sits idle.
//
// Runs the real mv_wss binary in private mount and network namespaces, so
// it needs root. Usage: bench_mrp [seconds per measurement, default 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cs_sim_server.h"
#include "mv_cs_client.h"
#include "server_harness.h"
#include "ws_client.h"

using namespace std::chrono;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr int kPort = 7681;
const std::string kLoad = R"({"action":"load","fields":["STATE.0xE854"]})";

// Round trips of one connection until `until`; -1 on any failure.
long ws_round_trips(steady_clock::time_point until) {
  WsClient ws(seconds(5));
  if (!ws.connect(kPort, "mv-mrp-protocol")) return -1;
  long n = 0;
  // The deadline is checked only between round trips, so the last one may finish after `until`;
  // ws_rate therefore divides by the time it measured, not by the time asked for.
  while (steady_clock::now() < until) {
    WsMessage m;
    // A reply that arrives but lacks status code 1 ends the run as a failure, so refused loads
    // never raise the rate.
    if (!ws.send_text(kLoad) || ws.recv_message(m) != WsResult::Ok ||
        m.data.find("\"status_code\":\"1\"") == std::string::npos)
      return -1;
    ++n;
  }
  ws.close();
  return n;
}

// Runs one thread per connection against a shared deadline and returns their summed round trips
// per second, or -1. Connecting happens inside the timed span, so very short runs understate the
// rate.
double ws_rate(int connections, double secs) {
  auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs));
  std::vector<long> counts(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  auto t0 = steady_clock::now();
  // Each thread writes only its own element of `counts`, which is sized beforehand and read after
  // the joins, so no lock is needed.
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] { counts[static_cast<size_t>(i)] = ws_round_trips(until); });
  for (auto& t : threads) t.join();
  double elapsed = duration<double>(steady_clock::now() - t0).count();
  long total = 0;
  for (long c : counts) {
    // One failed connection voids the whole figure; a sum over the remaining ones would pass for a
    // rate at the full connection count.
    if (c < 0) return -1;
    total += c;
  }
  return static_cast<double>(total) / elapsed;
}

// The baseline for the WebSocket rates: the same register read in a loop from this process,
// without mv_wss between. Once cs_init has succeeded, every way out goes through cs_destroy.
double direct_rate(double secs) {
  cs_settings s;
  s.client_path = "/tmp/bench-direct.sock";  // beside the server's own socket
  cs_set_settings(s);
  if (cs_init(0, 0) != 1) return -1;
  long n = 0;
  auto t0 = steady_clock::now();
  auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(secs));
  while (steady_clock::now() < until) {
    int v = 0;
    if (cs_get_reg_l(0xE854, &v) != 1) {
      cs_destroy();
      return -1;
    }
    ++n;
  }
  double elapsed = duration<double>(steady_clock::now() - t0).count();
  cs_destroy();
  return static_cast<double>(n) / elapsed;
}

double idle_cpu_percent(testsupport::MvWssProcess& server, double secs) {
  WsClient ws(seconds(5));
  WsMessage m;
  // One answered load proves the connection is up before the first CPU reading, keeping the
  // handshake out of the window. `ws` then stays open and silent until the second reading.
  if (!ws.connect(kPort, "mv-mrp-protocol") || !ws.send_text(kLoad) || ws.recv_message(m) != WsResult::Ok)
    return -1;
  auto c0 = server.cpu_time();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(secs));  // the measurement window itself
  auto c1 = server.cpu_time();
  double wall = duration<double>(steady_clock::now() - t0).count();
  ws.close();
  // CPU time over wall time, as a share of one core: 20 ms used in a 2 s window gives 1%.
  return 100.0 * duration<double>(c1 - c0).count() / wall;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!benchsupport::enter_sandbox("bench_mrp")) return 1;
  cssim::CameraServerSim sim(benchsupport::camera_server_sim());
  if (!sim.start()) return 1;
  sim.set_reg(0xE854, 2);
  testsupport::MvWssProcess server;
  if (!benchsupport::start_listening("bench_mrp", server)) return 1;
  double direct = direct_rate(secs);
  double one = ws_rate(1, secs);
  double eight = ws_rate(8, secs);
  // Runs after ws_rate has joined its threads, so no load from them overlaps the idle window.
  double idle = idle_cpu_percent(server, secs);
  server.stop();
  sim.stop();
  std::printf("direct cs_get_reg_l          %10.0f round trips/s\n", direct);
  std::printf("mv-mrp-protocol, 1 client    %10.0f round trips/s  (%.2f of direct, target >= 0.50)\n", one,
              one / direct);
  std::printf("mv-mrp-protocol, 8 clients   %10.0f round trips/s  (%.2f of direct)\n", eight, eight / direct);
  std::printf("server CPU, 1 idle client    %10.2f %% of a core (target < 1%%)\n", idle);
  // Failed measurements are still printed, as negative figures, and make the exit status 1. An
  // idle figure of exactly 0 passes, whereas a rate of 0 does not.
  return (direct > 0 && one > 0 && eight > 0 && idle >= 0) ? 0 : 1;
}
