// Viewers that leave while the server still has a frame for them: the
// client stops reading until the server's socket is full and lws holds the
// rest of a write, then ends its sending side (a FIN) and keeps its socket
// open without reading. The server must let such a connection go soon
// (not after the stall time, and without spinning on the peer's end of
// stream meanwhile), and serve the next client as before. Through the real
// mv_wss binary, for the raw and the compressed live view, the download
// and /stream.mjpeg.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fault_fixture.h"
#include "mjpeg_client.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::MjpegClient;
using testsupport::MjpegPart;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

// Far above every wait of these tests: a connection let go within them
// was not cut for a stall.
constexpr const char* STALL_SECONDS = "120";

// The server's end of one TCP connection, from /proc/net/tcp{,6} (this
// process shares the server's network namespace).
struct ServerSocket {
  bool found = false;
  unsigned long tx_queue = 0;  // bytes sent but not yet acknowledged, and unsent
  unsigned long inode = 0;     // 0: no descriptor holds it any more
};

ServerSocket server_socket(int server_port, int client_port) {
  ServerSocket s;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto port_of = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
      };
      if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
      if (port_of(local) != server_port || port_of(remote) != client_port) continue;
      s.found = true;
      s.tx_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
      s.inode = inode;
      return s;
    }
  }
  return s;
}

int local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// CPU time of one thread of process `pid` (user + system), in ms.
long thread_cpu_ms(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(in, text);  // one line
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

class HalfClosedClients : public FaultTest {
 public:
  using ServerTest::PORT;
  using FaultTest::live_view_on;
  using StreamServerTest::receive;
  void enter_download_mode() { sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 1); }

 protected:
  void SetUp() override {
    FaultTest::SetUp();
    setenv("MV_WSS_TEST_STALL_S", STALL_SECONDS, 1);
    // A link's MTU, not the loopback's 64 KiB: the server's send buffer
    // then stays near what the client's window lets through, so a frame
    // the socket cannot take whole is cut, as on a real link, and lws
    // holds its rest.
    ASSERT_EQ(testsupport::run_command({"ip", "link", "set", "dev", "lo", "mtu", "1500"}), 0);
  }
  void TearDown() override {
    unsetenv("MV_WSS_TEST_STALL_S");
    FaultTest::TearDown();
  }

  void start_camera(uint32_t width, uint32_t height, uint32_t fps) {
    cam.width = width;
    cam.height = height;
    cam.fps = fps;
    start_all_with({{GIGE_REG_CAMERA_STATE, 2}}, {});
  }

  // Waits until the server's socket of the connection from `client_port`
  // holds unsent bytes and takes no more: the client's window is shut and
  // the server's last write went out in part, the rest held by lws.
  ::testing::AssertionResult backed_up(int client_port) {
    unsigned long last = 0;
    auto changed = std::chrono::steady_clock::now();
    const bool full = wait_until(
        [&] {
          const ServerSocket s = server_socket(PORT, client_port);
          const auto now = std::chrono::steady_clock::now();
          if (!s.found || s.tx_queue != last) {
            last = s.found ? s.tx_queue : 0;
            changed = now;
            return false;
          }
          // Unchanged for a tenth of a second: nothing moves any more.
          return last > 0 && now - changed >= 100ms;
        },
        10s);
    if (full) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server's socket never filled (" << last << " bytes queued)";
  }

  // Half-closes the client (`half_close`), then waits until the server
  // has closed its socket of the connection from `client_port`, and
  // reports how long that took and the service thread's CPU time meanwhile.
  ::testing::AssertionResult let_go_after_half_close(int client_port, const std::function<bool()>& half_close,
                                                     std::chrono::milliseconds bound, bool quiet) {
    const ServerSocket before = server_socket(PORT, client_port);
    if (!before.found || before.inode == 0) return ::testing::AssertionFailure() << "no server socket to watch";
    const pid_t pid = server->pid();
    const long cpu_before = thread_cpu_ms(pid, pid);
    const auto start = std::chrono::steady_clock::now();
    if (!half_close()) return ::testing::AssertionFailure() << "half close failed";
    const bool gone = wait_until(
        [&] {
          const ServerSocket s = server_socket(PORT, client_port);
          return !s.found || s.inode == 0;
        },
        bound);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const long cpu = thread_cpu_ms(pid, pid) - cpu_before;
    std::printf("[ measured ] let go %ld ms after the half close; service thread CPU meanwhile %ld ms\n",
                static_cast<long>(ms.count()), cpu);
    if (!gone) return ::testing::AssertionFailure() << "the server still holds the connection after " << ms.count() << " ms";
    // Meanwhile the service thread waited for events, far from a spin on
    // the peer's end of stream (one clock tick and a little more allowed).
    if (quiet && cpu > ms.count() / 2 + 30)
      return ::testing::AssertionFailure() << "the service thread was busy " << cpu << " ms of " << ms.count() << " ms";
    return ::testing::AssertionSuccess();
  }
};

// The figure of the /metrics page `sample` starts ("name{labels} "); -1
// when the page does not show it.
double figure(const std::string& sample) {
  const testsupport::HttpResponse r = testsupport::http_get(7681, "/metrics");
  const size_t at = r.body.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : std::stod(r.body.substr(at + sample.size() + 2));
}

// One kind of viewer: how it connects and asks for its stream, the figure
// that counts it, and what a client of the same kind gets afterwards.
struct Viewer {
  const char* name;
  const char* gauge;
  // How soon the server must let it go, and whether its service thread
  // stays quiet meanwhile.
  std::chrono::milliseconds bound;
  bool quiet;
  // Connects (with the smallest receive buffer), asks for the stream and
  // gives the socket; -1 on failure.
  int (*open)(HalfClosedClients& t, WsClient& ws, MjpegClient& http);
  // A fresh client of the same kind receives its stream.
  ::testing::AssertionResult (*served)(HalfClosedClients& t);
};

class HalfClosedViewer : public HalfClosedClients, public ::testing::WithParamInterface<Viewer> {};

TEST_P(HalfClosedViewer, IsLetGoSoonAndTheNextClientIsServed) {
  const Viewer& kind = GetParam();
  start_camera(640, 480, 100);
  WsClient ws;
  MjpegClient http;
  const int fd = kind.open(*this, ws, http);
  ASSERT_GE(fd, 0) << ws.error() << http.error();
  const int port = local_port(fd);
  ASSERT_TRUE(backed_up(port));
  ASSERT_EQ(figure(kind.gauge), 1);
  EXPECT_TRUE(let_go_after_half_close(port, [fd] { return shutdown(fd, SHUT_WR) == 0; }, kind.bound, kind.quiet));
  // The session is gone too (the close reached the protocol), and the
  // service thread serves on.
  EXPECT_EQ(figure(kind.gauge), 0);
  EXPECT_TRUE(kind.served(*this)) << server->output();
}

int open_live_view(HalfClosedClients& t, WsClient& ws, const char* request) {
  ws.set_receive_buffer(1);
  if (!ws.connect(HalfClosedClients::PORT, "mv-liveview-protocol") || !ws.send_text(request)) return -1;
  (void)t;
  return ws.fd();
}

::testing::AssertionResult live_view_served(HalfClosedClients& t) {
  WsClient next;
  if (!t.live_view_on(next)) return ::testing::AssertionFailure() << "no live view connection";
  StreamFrame f;
  for (int i = 0; i < 3; ++i)
    if (!t.receive(next, f)) return ::testing::AssertionFailure() << "frame " << i << " did not come whole";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult download_served(HalfClosedClients& t) {
  WsClient next;
  if (!wait_until([&] { return next.connect(HalfClosedClients::PORT, "mv-download-protocol") && !next.turned_away(200ms); },
                  10s))
    return ::testing::AssertionFailure() << "the next download client was refused";
  StreamFrame f;
  for (int i = 0; i < 3; ++i)
    if (!t.receive(next, f)) return ::testing::AssertionFailure() << "image " << i << " did not come whole";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult mjpeg_served(HalfClosedClients& /*t*/) {
  MjpegClient next;
  if (!next.open(HalfClosedClients::PORT, "/stream.mjpeg?quality=50")) return ::testing::AssertionFailure() << next.error();
  MjpegPart part;
  for (int i = 0; i < 3; ++i)
    if (!next.next(part)) return ::testing::AssertionFailure() << "part " << i << ": " << next.error();
  return ::testing::AssertionSuccess();
}

const Viewer VIEWERS[] = {
    {"RawLiveView", "mv_wss_clients{protocol=\"mv-liveview-protocol\"}", 3s, true,
     [](HalfClosedClients& t, WsClient& ws, MjpegClient&) { return open_live_view(t, ws, R"({"liveview":"ON"})"); },
     live_view_served},
    {"JpegLiveView", "mv_wss_clients{protocol=\"mv-liveview-protocol\"}", 3s, true,
     [](HalfClosedClients& t, WsClient& ws, MjpegClient&) {
       return open_live_view(t, ws, R"({"liveview":"ON","encoding":"jpeg","quality":100,"scale":1})");
     },
     live_view_served},
    {"Download", "mv_wss_clients{protocol=\"mv-download-protocol\"}", 3s, true,
     [](HalfClosedClients& t, WsClient& ws, MjpegClient&) {
       ws.set_receive_buffer(1);
       if (!ws.connect(HalfClosedClients::PORT, "mv-download-protocol")) return -1;
       t.enter_download_mode();
       return ws.fd();
     },
     download_served},
        {"Mjpeg", "mv_wss_jpeg_viewers{endpoint=\"mjpeg\"}", 3s, true,
     [](HalfClosedClients&, WsClient&, MjpegClient& http) {
       http.set_receive_buffer(1);
       return http.open(HalfClosedClients::PORT, "/stream.mjpeg?quality=100") ? http.fd() : -1;
     },
     mjpeg_served},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HalfClosedViewer, ::testing::ValuesIn(VIEWERS),
                         [](const ::testing::TestParamInfo<Viewer>& p) { return std::string(p.param.name); });

}  // namespace
