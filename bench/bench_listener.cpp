// Listener protocol push: register-change events from the simulator through
// the server to 16 clients subscribed to "ALL": events per second, the
// latency from the camera-side change to a client's receipt, the server's
// CPU while the 16 subscribers sit idle, and what a subscriber that stops
// reading costs.
//
// Runs the real mv_wss binary in private mount and network namespaces, so
// it needs root. Usage: bench_listener [seconds per measurement, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
constexpr int kSubscribers = 16;
constexpr int kReg = 0x9000;       // the measured events
constexpr int kProbeReg = 0x9004;  // subscriptions in place
const std::string kElement = "{\"0x9000\":\"";

// One subscriber and its reading thread, which notes when each value of
// kReg first arrived.
class Reader {
 public:
  bool start(const std::string& subscription) {
    if (!ws_.connect(kPort, "mv-mrp-listener-protocol") || !ws_.send_text(subscription)) return false;
    ws_.set_timeout(milliseconds(100));
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~Reader() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  long notifications() const { return notifications_.load(); }
  bool has(uint32_t value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.count(value) != 0;
  }
  // Receipt time of value, if it came.
  bool arrival(uint32_t value, steady_clock::time_point& at) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = arrivals_.find(value);
    if (it == arrivals_.end()) return false;
    at = it->second;
    return true;
  }
  size_t count_in(uint32_t first, uint32_t last) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [v, t] : arrivals_) n += (v >= first && v <= last) ? 1 : 0;
    return n;
  }

 private:
  void run() {
    while (!stop_.load()) {
      WsMessage m;
      WsResult r = ws_.recv_message(m);
      if (r == WsResult::Timeout) continue;
      if (r != WsResult::Ok) return;
      const auto now = steady_clock::now();
      notifications_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t p = m.data.find(kElement); p != std::string::npos; p = m.data.find(kElement, p + 1))
        arrivals_.emplace(static_cast<uint32_t>(std::strtoul(m.data.c_str() + p + kElement.size(), nullptr, 10)), now);
      if (m.data.find("\"0x9004\":") != std::string::npos) arrivals_.emplace(0, now);  // a probe
    }
  }

  WsClient ws_{seconds(5)};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> notifications_{0};
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, steady_clock::time_point> arrivals_;  // mutex_
};

using Readers = std::vector<std::unique_ptr<Reader>>;

bool all_have(const Readers& rs, uint32_t value) {
  for (const auto& r : rs)
    if (!r->has(value)) return false;
  return true;
}

bool wait_all_have(const Readers& rs, uint32_t value, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  while (!all_have(rs, value)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Sends the event now, retrying while the server's socket is full.
void send_event(cssim::CameraServerSim& sim, int reg, uint32_t value) {
  while (!sim.send_event(reg, value)) std::this_thread::yield();
}

// Subscriptions are not answered: probe until every reader has seen one.
bool await_subscriptions(cssim::CameraServerSim& sim, const Readers& rs) {
  for (int i = 0; i < 200; ++i) {
    send_event(sim, kProbeReg, static_cast<uint32_t>(i));
    if (wait_all_have(rs, 0, milliseconds(25))) return true;
  }
  return false;
}

struct Throughput {
  double sent_rate = -1;       // events/s the server took in
  double delivered_rate = -1;  // events/s until the last subscriber had the last one (dropped ones included)
  double min_delivered = 0;    // fraction of the events the worst subscriber got
  double per_notification = 0; // events per notification, on average
};

// Events as fast as the server takes them for `secs`.
Throughput throughput(cssim::CameraServerSim& sim, const Readers& rs, double secs) {
  Throughput out;
  long notes0 = 0;
  for (const auto& r : rs) notes0 += r->notifications();
  const uint32_t first = 1;
  uint32_t v = first;
  auto t0 = steady_clock::now();
  auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(secs));
  while (steady_clock::now() < until) send_event(sim, kReg, v++);
  const uint32_t last = v - 1;
  auto t1 = steady_clock::now();
  if (!wait_all_have(rs, last, seconds(10))) return out;
  steady_clock::time_point done = t1;
  size_t worst = last;
  long notes = -notes0;
  for (const auto& r : rs) {
    steady_clock::time_point at;
    r->arrival(last, at);
    done = std::max(done, at);
    worst = std::min(worst, r->count_in(first, last));
    notes += r->notifications();
  }
  const double n = static_cast<double>(last - first + 1);
  out.sent_rate = n / duration<double>(t1 - t0).count();
  out.delivered_rate = n / duration<double>(done - t0).count();
  out.min_delivered = static_cast<double>(worst) / n;
  out.per_notification = static_cast<double>(worst) * kSubscribers / static_cast<double>(std::max(notes, 1L));
  return out;
}

struct Latency {
  double p50_ms = -1, p99_ms = -1;
  size_t samples = 0;   // receipts
  size_t expected = 0;  // events sent times subscribers
};

Latency percentiles(std::vector<double>& ms) {
  Latency l;
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.samples = ms.size();
  l.p50_ms = ms[ms.size() / 2];
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return l;
}

// Camera-side change (set_reg) to each subscriber's receipt. interval 0:
// one event at a time, the next once all 16 have the last; otherwise
// events paced at that interval.
Latency latency(cssim::CameraServerSim& sim, const Readers& rs, double secs, microseconds interval,
                uint32_t first) {
  std::vector<std::pair<uint32_t, steady_clock::time_point>> sent;
  auto t0 = steady_clock::now();
  auto until = t0 + duration_cast<steady_clock::duration>(duration<double>(secs));
  uint32_t v = first;
  for (auto next = t0; steady_clock::now() < until; next += interval) {
    if (interval.count() > 0) std::this_thread::sleep_until(next);
    auto at = steady_clock::now();
    sim.set_reg(kReg, v);
    sent.emplace_back(v, at);
    if (interval.count() == 0 && !wait_all_have(rs, v, seconds(5))) break;
    ++v;
  }
  wait_all_have(rs, sent.back().first, seconds(5));
  std::vector<double> ms;
  for (const auto& [value, at] : sent)
    for (const auto& r : rs) {
      steady_clock::time_point got;
      if (r->arrival(value, got)) ms.push_back(duration<double, std::milli>(got - at).count());
    }
  Latency l = percentiles(ms);
  l.expected = sent.size() * rs.size();
  return l;
}

double cpu_percent(testsupport::MvWssProcess& server, double secs) {
  auto c0 = server.cpu_time();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(secs));  // the measurement window itself
  auto c1 = server.cpu_time();
  double wall = duration<double>(steady_clock::now() - t0).count();
  return 100.0 * duration<double>(c1 - c0).count() / wall;
}

// A subscriber that never reads: a raw connection with a 4 KiB receive
// buffer (so the server's side fills up quickly) that subscribes to "ALL".
// Returns the socket, or -1.
int stalled_subscriber() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mv-mrp-listener-protocol\r\n\r\n";
  const std::string subscription = R"({"action":"notify","fields":["ALL"]})";
  const std::string frame = testsupport::masked_frame(0x81, subscription, {0, 0, 0, 0});
  std::string reply;
  char buf[512];
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(handshake.size())) {
    close(fd);
    return -1;
  }
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  if (reply.compare(0, 12, "HTTP/1.1 101") != 0 ||
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a subscriber that never reads costs: events come until its socket
// is full and the server drops it (on a short write of a notification, or
// lws itself closes it), up to 10 s; then the events stop and the server's
// CPU is measured without events and with status polling.
struct Stall {
  double closed_after_s = -1;  // -1: still connected
  bool short_write = false;    // closed by the listener on a short write
  double cpu_percent = -1;          // no events
  double cpu_polling_percent = -1;  // status polling under way
};

Stall stall_one(cssim::CameraServerSim& sim, testsupport::MvWssProcess& server, Readers& readers, double secs) {
  Stall out;
  // Room for it: one subscriber leaves and its slot is cleared.
  int cleared = server.count_containing("cleared slot");
  readers.front().reset();
  for (auto t0 = steady_clock::now(); server.count_containing("cleared slot") == cleared;) {
    if (steady_clock::now() - t0 > seconds(5)) return out;
    std::this_thread::sleep_for(milliseconds(1));
  }
  cleared = server.count_containing("cleared slot");
  const int fd = stalled_subscriber();
  if (fd < 0) return out;
  const auto t0 = steady_clock::now();
  uint32_t v = 40000000;
  while (server.count_containing("cleared slot") == cleared && steady_clock::now() - t0 < seconds(10))
    for (int i = 0; i < 1000; ++i) send_event(sim, kReg, v++);
  if (server.count_containing("cleared slot") > cleared)
    out.closed_after_s = duration<double>(steady_clock::now() - t0).count();
  out.short_write = server.count_containing("Error writing to MRP listener socket") > 0;
  out.cpu_percent = cpu_percent(server, secs);
  sim.set_reg(0xE854, 2);
  out.cpu_polling_percent = cpu_percent(server, secs);
  sim.set_reg(0xE854, 3);
  close(fd);
  return out;
}

void print_latency(const char* what, const Latency& l) {
  std::printf("  latency, %-30s p50 %7.3f ms  p99 %7.3f ms  (%zu of %zu receipts)\n", what, l.p50_ms, l.p99_ms,
              l.samples, l.expected);
}

void print_table(double secs, double idle, double polling, const Throughput& tp, const Latency& single,
                 const Latency& paced, const Latency& fast, const Stall& stall) {
  std::printf("mv-mrp-listener-protocol, %d subscribers in ALL mode, %.1f s per measurement\n", kSubscribers, secs);
  std::printf("  events taken in from the simulator      %10.0f events/s\n", tp.sent_rate);
  std::printf("  events received by each of %d subscribers %8.0f events/s at least  (%.1f%% of them; the "
              "32-entry ring dropped the rest; %.1f events per notification)\n",
              kSubscribers, tp.delivered_rate * tp.min_delivered, 100.0 * tp.min_delivered, tp.per_notification);
  print_latency("one event at a time", single);
  print_latency("1000 events/s", paced);
  print_latency("10000 events/s", fast);
  std::printf("  server CPU, %d idle subscribers         %10.2f %% of a core (target < 1%%)\n", kSubscribers,
              idle);
  std::printf("  server CPU, %d subscribers, status poll %10.2f %% of a core\n", kSubscribers, polling);
  if (stall.closed_after_s >= 0)
    std::printf("  a subscriber that stops reading is dropped after %.1f s of events (%s)\n",
                stall.closed_after_s, stall.short_write ? "short write" : "closed by lws");
  else
    std::printf("  a subscriber that stops reading is still connected after 10 s of events\n");
  std::printf("  then server CPU, no events, %d subscribers      %6.2f %% of a core\n", kSubscribers - 1,
              stall.cpu_percent);
  std::printf("  then server CPU, status poll, %d subscribers    %6.2f %% of a core\n", kSubscribers - 1,
              stall.cpu_polling_percent);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!benchsupport::enter_sandbox("bench_listener")) return 1;
  cssim::CameraServerSim sim(benchsupport::camera_server_sim());
  if (!sim.start()) return 1;
  testsupport::MvWssProcess server;
  // Notice level: the listener logs when it clears a slot.
  if (!benchsupport::start_listening("bench_listener", server, {"-d", "7"})) return 1;
  Readers readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.push_back(std::make_unique<Reader>());
    if (!readers.back()->start(R"({"action":"notify","fields":["ALL"]})")) {
      std::fprintf(stderr, "bench_listener: subscriber %d could not connect\n", i);
      return 1;
    }
  }
  if (!await_subscriptions(sim, readers)) {
    std::fprintf(stderr, "bench_listener: subscriptions not in place\n");
    return 1;
  }

  const double idle = cpu_percent(server, secs);
  const Throughput tp = throughput(sim, readers, secs);
  const Latency single = latency(sim, readers, secs, microseconds(0), 10000000);
  const Latency paced = latency(sim, readers, secs, microseconds(1000), 20000000);
  const Latency fast = latency(sim, readers, secs, microseconds(100), 30000000);
  sim.set_reg(0xE854, 2);  // status polling: 7 registers 4 times a second to every subscriber
  const double polling = cpu_percent(server, secs);
  sim.set_reg(0xE854, 3);
  const Stall stall = stall_one(sim, server, readers, secs);

  for (auto& r : readers)
    if (r) r->stop();
  server.stop();
  sim.stop();

  print_table(secs, idle, polling, tp, single, paced, fast, stall);
  const bool ok = tp.sent_rate > 0 && single.samples > 0 && paced.samples > 0 && idle >= 0;
  return ok ? 0 : 1;
}
