// A normal client of the real mv_wss binary, with credentials on, while
// password guessers run: its register-load latency and its live view's
// frame rate, alone and while 4 guessers each send one wrong password
// after another for the owner's user name, every guess from another
// loopback source address (127.0.x.y, about a thousand of them), so no
// slow-down per address holds them back.
//
// The owner's credentials are verified once by a page load first, as a
// browser does; the credentials file holds a yescrypt hash at the cost
// mv_wss_passwd writes. The camera runs at 30 fps.
//
// Runs the server in private mount and network namespaces, so it needs
// root. Usage: bench_guessers [seconds per run, default 10] [--server PATH]
// (PATH: another build's mv_wss, e.g. the previous release, measured with
// the same clients).
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cs_sim_server.h"
#include "mv_cs_regs.h"
#include "server_harness.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono;
using testsupport::MvWssProcess;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr int kPort = 7681;
constexpr int kFps = 30;
constexpr int kGuessers = 4;
constexpr const char* kOwner = "Authorization: Basic YWRtaW46b3duZXItcGFzc3dvcmQ=";  // admin:owner-password
const std::string kLoad = R"({"action":"load","fields":["A.0x10"]})";

// A yescrypt hash at the library's default cost, as mv_wss_passwd makes.
std::string owner_hash() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  crypt_data data{};
  const char* h = crypt_rn("owner-password", setting, &data, sizeof data);
  return h != nullptr ? h : "";
}

std::string base64(const std::string& s) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<uint8_t>(s[i + 2]);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += i + 1 < s.size() ? A[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? A[v & 63] : '=';
  }
  return out;
}

// One guess from `source`: the HTTP status of the answer, 0 without one.
int guess_once(in_addr_t source, const std::string& pair) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
                          base64(pair) + "\r\n\r\n";
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string got;
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < 12 && poll(&p, 1, 10000) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.size() >= 12) status = std::atoi(got.c_str() + 9);
  }
  ::close(fd);
  return status;
}

struct Run {
  int frames = 0;
  std::vector<double> load_ms;
  std::map<int, int> guesses;  // answers by status
  bool ok = false;
};

Run run(const std::string& server_path, int guessers, int secs) {
  Run r;
  auto sim = std::make_unique<cssim::CameraServerSim>(benchsupport::small_camera_sim(kFps));
  if (!sim->start()) return r;
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  auto server = server_path.empty() ? std::make_unique<MvWssProcess>() : std::make_unique<MvWssProcess>(server_path);
  if (!server->spawn({}) || !server->wait_listening(kPort, seconds(10))) return r;

  // The owner: the page (the credentials verified), then the connections.
  if (testsupport::http_get(kPort, "/", 10s, 0, {kOwner}).status != 200) return r;
  WsClient live{5000ms}, registers{5000ms};
  live.set_extra_headers({kOwner});
  registers.set_extra_headers({kOwner});
  if (!live.connect(kPort, "mv-liveview-protocol") || !live.send_text(R"({"liveview":"ON"})") ||
      !registers.connect(kPort, "mv-mrp-protocol"))
    return r;
  std::this_thread::sleep_for(1s);  // frames flowing

  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<int> frames{0};
  std::thread reader([&] {
    while (!stop) {
      WsMessage header, data;
      if (live.recv_message(header) != WsResult::Ok || live.recv_message(data) != WsResult::Ok) break;
      if (measuring) ++frames;
    }
  });
  std::vector<std::map<int, int>> answers(static_cast<size_t>(guessers));
  std::vector<std::thread> threads;
  for (int g = 0; g < guessers; ++g) {
    threads.emplace_back([&, g] {
      for (unsigned i = 0; !stop; ++i) {
        // 127.0.(1..4).(1..250): each guesser its own quarter of a thousand addresses.
        const unsigned host = i % 250 + 1;
        const in_addr_t source = htonl((127u << 24) | (static_cast<unsigned>(g + 1) << 8) | host);
        ++answers[static_cast<size_t>(g)][guess_once(source, "admin:guess-" + std::to_string(g) + "-" +
                                                                std::to_string(i))];
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the guessers under way
  measuring = true;
  const auto end = steady_clock::now() + seconds(secs);
  while (steady_clock::now() < end) {
    const auto t0 = steady_clock::now();
    WsMessage m;
    if (!registers.send_text(kLoad) || registers.recv_message(m) != WsResult::Ok) break;
    r.load_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  measuring = false;
  r.frames = frames;
  stop = true;
  for (std::thread& t : threads) t.join();
  live.drop();
  reader.join();
  for (const auto& a : answers)
    for (const auto& [status, n] : a) r.guesses[status] += n;
  r.ok = true;
  server->stop(seconds(10));
  sim->stop();
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  const int secs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!benchsupport::enter_sandbox("bench_guessers", server_path)) return 1;
  const std::string hash = owner_hash();
  if (hash.empty() || !testsupport::ServerSandbox::write_file("/srv/http/index.html", "<!doctype html><p>camera") ||
      !testsupport::ServerSandbox::write_file("/tmp/users", "admin:" + hash + "\n") ||
      !testsupport::ServerSandbox::write_file(testsupport::ServerSandbox::SANDBOX_CONFIG_PATH,
                                              "credentials_file = /tmp/users\n")) {
    std::fprintf(stderr, "bench_guessers: cannot write the credentials\n");
    return 1;
  }
  std::printf("server: %s; live view at %d fps, %d s per run; load average before: %s\n",
              server_path.empty() ? testsupport::mvwss_binary_path().c_str() : server_path.c_str(), kFps, secs,
              benchsupport::loadavg().c_str());
  std::printf("  %-12s %14s %10s %10s %10s %10s  %s\n", "guessers", "frames", "load p50", "load p90", "load max",
              "loads", "guesses answered (by status)");
  for (int guessers : {0, kGuessers}) {
    const Run r = run(server_path, guessers, secs);
    if (!r.ok) {
      std::printf("  %-12d failed to start\n", guessers);
      continue;
    }
    std::string answered;
    for (const auto& [status, n] : r.guesses) answered += std::to_string(status) + ": " + std::to_string(n) + "  ";
    std::printf("  %-12d %7d/%2d s %7.1f ms %7.1f ms %7.1f ms %10zu  %s\n", guessers, r.frames, secs,
                percentile(r.load_ms, 0.5), percentile(r.load_ms, 0.9), percentile(r.load_ms, 1.0), r.load_ms.size(),
                answered.c_str());
  }
  std::printf("load average after: %s\n", benchsupport::loadavg().c_str());
  return 0;
}
