// Register round trips through the Camera Server client against the
// simulator, beside a raw ping-pong of 548-byte datagrams between two
// UNIX-domain sockets: the physical limit of the same transport.
//
// Prints both rates and their ratio (the client should reach at least half
// of the raw rate).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "cs_sim_server.h"
#include "mv_cs_client.h"

namespace {

std::string make_temp_dir() {
  char templ[] = "/tmp/mvwss-bench-XXXXXX";
  if (!mkdtemp(templ)) {
    perror("mkdtemp");
    exit(1);
  }
  return templ;
}

sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

int bound_dgram(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unix_addr(path);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    exit(1);
  }
  return fd;
}

void BM_ClientRegisterRoundTrip(benchmark::State& state) {
  std::string dir = make_temp_dir();
  cssim::SimOptions o;
  o.unix_path = dir + "/cs.sock";
  o.udp_port = -1;
  o.record = false;  // keeping every request would cost the simulator a copy per request
  cssim::CameraServerSim sim(o);
  if (!sim.start()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  cs_settings s;
  s.server_path = o.unix_path;
  s.client_path = dir + "/client.sock";
  cs_set_settings(s);
  if (cs_init(0, 0) != 1) {
    state.SkipWithError("cs_init failed");
    return;
  }
  sim.set_reg(GIGE_REG_CAMERA_STATE, 2);
  int failures = 0;
  for (auto _ : state) {
    int v = 0;
    if (cs_get_reg_l(GIGE_REG_CAMERA_STATE, &v) != 1 || v != 2) ++failures;
  }
  cs_destroy();
  sim.stop();
  std::filesystem::remove_all(dir);
  if (failures) state.SkipWithError("register reads failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_RawDatagramPingPong(benchmark::State& state) {
  std::string dir = make_temp_dir();
  const std::string a_path = dir + "/a.sock", b_path = dir + "/b.sock";
  int a = bound_dgram(a_path), b = bound_dgram(b_path);
  std::atomic<bool> stop{false};
  // The echo side: like a server, receive one datagram and answer its sender.
  std::thread echo([&] {
    uint8_t buf[548];
    while (!stop.load(std::memory_order_relaxed)) {
      sockaddr_un from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  sockaddr_un to = unix_addr(b_path);
  uint8_t msg[548] = {0x42, 0x01, 0x00, 0x80};
  for (auto _ : state) {
    sendto(a, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    recv(a, msg, sizeof msg, 0);
  }
  stop = true;
  sockaddr_un self = unix_addr(b_path);
  sendto(a, msg, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);  // wakes the echo thread
  echo.join();
  close(a);
  close(b);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClientRegisterRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawDatagramPingPong)->UseRealTime()->MinTime(2.0);

// Remembers each benchmark's rate for the summary line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double client = 0, raw = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.find("BM_ClientRegisterRoundTrip") == 0) client = rate;
    if (name.find("BM_RawDatagramPingPong") == 0) raw = rate;
  }
  if (client > 0 && raw > 0)
    std::printf("\nclient %.0f round trips/s, raw ping-pong %.0f/s, ratio %.2f (target >= 0.50)\n",
                client, raw, client / raw);
  benchmark::Shutdown();
  return 0;
}
