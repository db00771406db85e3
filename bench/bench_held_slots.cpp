// bench_held_slots [--server PATH] [--nofile N] [seconds]: what a flood of slow
// connections costs a normal client, and what a flood of half-done TLS
// handshakes costs in memory, on the real mv_wss in private namespaces
// (root), under the descriptor limit of its systemd unit (4128, or N).
//
//   1. A normal client at 127.0.0.2: register-load latency (p50, p99, max)
//      and live view frames per second, alone and while 1000 slow
//      connections from 127.0.0.1 (500 partial requests and 500 POSTs that
//      send one body byte a second) run for `seconds` (default 8); how long
//      the client's connection took.
//   2. 3000 TLS handshakes left half done (half a ClientHello each) from 100
//      loopback addresses, 30 each: the server's resident memory before,
//      while they are open, and after they are closed.
//
// Bounded in count (1000 and 3000 connections) and time (about
// 2 × seconds + 10 s); loopback of its own network namespace only.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cs_sim_server.h"
#include "mv_cs_regs.h"
#include "process_probe.h"
#include "server_harness.h"
#include "slow_clients.h"
#include "test_support.h"
#include "ws_client.h"

namespace {

using namespace std::chrono;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

constexpr int PORT = 7681;
int g_nofile = 4128;  // the unit's LimitNOFILE; --nofile N for another (1024: the old unit)
std::string g_server = testsupport::mvwss_binary_path();

std::unique_ptr<testsupport::MvWssProcess> start_server() {
  auto p = std::make_unique<testsupport::MvWssProcess>("/bin/sh");
  if (!p->spawn({"-c", "ulimit -n " + std::to_string(g_nofile) + " && exec \"$0\"", g_server}) ||
      !p->wait_listening(PORT, seconds(15))) {
    std::fprintf(stderr, "the server did not start\n%s", p->output().c_str());
    return nullptr;
  }
  return p;
}

int connect_from(const std::string& source) {
  std::string error;
  return testsupport::connect_tcp_from(source, PORT, milliseconds(2000), error);
}

struct ClientFigures {
  double connect_ms = -1;  // the owner's two connections up
  std::vector<double> load_ms;
  int frames = 0;
  double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The owner for `span`: register loads one after the other on one
// connection, live view frames on another (read by a second thread).
ClientFigures measure_owner(seconds span) {
  ClientFigures out;
  const auto t0 = steady_clock::now();
  WsClient mrp(milliseconds(15000)), live(milliseconds(15000));
  mrp.set_source("127.0.0.2");
  live.set_source("127.0.0.2");
  if (!mrp.connect(PORT, "mv-mrp-protocol") || !live.connect(PORT, "mv-liveview-protocol") ||
      !live.send_text(R"({"liveview":"ON"})"))
    return out;
  out.connect_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  const auto start = steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> messages{0};
  std::thread reader([&] {
    live.set_timeout(milliseconds(500));
    while (!stop.load()) {
      WsMessage m;
      const WsResult r = live.recv_message(m);
      if (r == WsResult::Ok) ++messages;
      else if (r != WsResult::Timeout) break;
    }
  });
  while (steady_clock::now() - start < span) {
    const auto a = steady_clock::now();
    WsMessage m;
    if (!mrp.send_text(R"({"action":"load","fields":["STATE.0xE854"]})") || mrp.recv_message(m) != WsResult::Ok) break;
    out.load_ms.push_back(duration<double, std::milli>(steady_clock::now() - a).count());
    std::this_thread::sleep_for(milliseconds(20));  // a user's pace, not a flood of our own
  }
  out.seconds = duration<double>(steady_clock::now() - start).count();
  stop = true;
  reader.join();
  out.frames = messages.load() / 2;  // a header and a data message per frame
  return out;
}

void print_owner(const char* what, const ClientFigures& f) {
  std::printf("%-34s connect %7.1f ms  loads %4zu  p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms  live %5.1f frames/s\n",
              what, f.connect_ms, f.load_ms.size(), percentile(f.load_ms, 0.5), percentile(f.load_ms, 0.99),
              f.load_ms.empty() ? -1.0 : *std::max_element(f.load_ms.begin(), f.load_ms.end()),
              f.seconds > 0 ? f.frames / f.seconds : 0.0);
}

void slow_flood(seconds span) {
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_from("127.0.0.1");
    if (fd < 0) continue;
    const std::string head = i % 2 == 0 ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: "
                                        : "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  testsupport::Trickler trickle(fds, milliseconds(1000));
  std::this_thread::sleep_for(milliseconds(500));  // the flood in place
  const ClientFigures f = measure_owner(span);
  int open = 0;
  for (int fd : fds) open += testsupport::peer_ended(fd) ? 0 : 1;
  trickle.stop();
  print_owner("while 1000 slow connections run", f);
  std::printf("  slow connections connected %zu, still open at the end %d\n", fds.size(), open);
  for (int fd : fds) close(fd);
}

void tls_flood(pid_t pid) {
  const std::string hello = testsupport::half_client_hello();
  const long before = testsupport::resident_kib(pid);
  std::vector<int> fds;
  for (int a = 0; a < 100; ++a)
    for (int i = 0; i < 30; ++i) {
      const int fd = connect_from("127.0.1." + std::to_string(a + 1));
      if (fd < 0) continue;
      (void)send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
    }
  std::this_thread::sleep_for(milliseconds(1000));  // the server has read what came
  const long during = testsupport::resident_kib(pid);
  const long peak = testsupport::status_kib(pid, "VmHWM:");  // the most it has had resident
  int open = 0;
  for (int fd : fds) open += testsupport::peer_ended(fd) ? 0 : 1;
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(milliseconds(1500));
  const long after = testsupport::resident_kib(pid);
  std::printf("3000 half TLS handshakes from 100 addresses: %zu connected, %d still held after 1 s; server RSS "
              "%ld KiB before, %ld KiB during (peak %ld KiB; %+.1f KiB per connection held), %ld KiB after they "
              "closed\n",
              fds.size(), open, before, during, peak, open > 0 ? static_cast<double>(during - before) / open : 0.0,
              after);
}

}  // namespace

int main(int argc, char** argv) {
  int span_s = 8;
  if (const std::string path = benchsupport::take_server_flag(argc, argv); !path.empty()) g_server = path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--nofile" && i + 1 < argc) g_nofile = std::max(64, std::atoi(argv[++i]));
    else span_s = std::max(2, std::atoi(argv[i]));
  }
  if (!testsupport::ServerSandbox::is_root()) {
    std::fprintf(stderr, "bench_held_slots runs the server in private namespaces: it needs root\n");
    return 1;
  }
  rlimit rl{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::string error;
  if (!testsupport::ServerSandbox::enter(error, {std::filesystem::path(g_server).parent_path().string()})) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  testsupport::ServerSandbox::write_file("/srv/http/index.html", "<!doctype html><title>t</title>");
  cssim::SimOptions o;
  o.udp_port = -1;
  cssim::CameraOptions cam;
  cam.width = 640;
  cam.height = 480;
  cam.fps = 30;
  o.camera = cam;
  cssim::CameraServerSim sim(o);
  if (!sim.start()) return 1;
  sim.set_reg(GIGE_REG_CAMERA_STATE, 2);
  std::printf("server %s, descriptor limit %d\n", g_server.c_str(), g_nofile);
  {
    auto server = start_server();
    if (!server) return 1;
    const ClientFigures alone = measure_owner(seconds(span_s));
    print_owner("alone", alone);
    slow_flood(seconds(span_s));
    server->stop();
  }
  if (!testsupport::make_test_certificate()) return 1;
  testsupport::ServerSandbox::write_file(testsupport::ServerSandbox::SANDBOX_CONFIG_PATH,
                                         "tls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\n");
  auto server = start_server();
  if (!server) return 1;
  tls_flood(server->pid());
  server->stop();
  sim.stop();
  return 0;
}
