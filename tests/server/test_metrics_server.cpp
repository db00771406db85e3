// The /metrics page and the systemd notifications of the real mv_wss
// binary: the page is valid exposition text on the server's own port, its
// figures follow what clients do (frames during live view, a refused
// control privilege as status 14), it is guarded like every other page, and
// under systemd the server reports readiness and feeds the watchdog while
// its loop has nothing else to do.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_sim_server.h"
#include "mv_cs_regs.h"
#include "prom_text.h"
#include "stream_server_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::ServerSandbox;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;

namespace {

class MetricsServer : public StreamServerTest {
 protected:
  // The page, read and checked; a failed request or invalid text is
  // reported and gives an empty page.
  promtext::Page scrape(const std::vector<std::string>& headers = {}) {
    const auto r = testsupport::http_get(PORT, "/metrics", 3s, 0, headers);
    if (r.status != 200) {
      ADD_FAILURE() << "GET /metrics: " << r.status << " " << r.error;
      return {};
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    promtext::Page page = promtext::parse(r.body);
    EXPECT_EQ(page.error, "") << r.body;
    return page;
  }
  static double figure(const promtext::Page& page, const std::string& name, const promtext::Labels& labels = {}) {
    return page.value(name, labels).value_or(-1);
  }
  static promtext::Labels proto(const char* name) { return {{"protocol", name}}; }
};

TEST_F(MetricsServer, FramesSentRiseDuringLiveViewAndClientsAreCounted) {
  cam.width = 320;
  cam.height = 240;
  cam.fps = 100;
  start_all({{GIGE_REG_CAMERA_STATE, 2}});
  const promtext::Page idle = scrape();
  EXPECT_EQ(figure(idle, "mv_wss_frames_sent_total", proto("mv-liveview-protocol")), 0);
  EXPECT_EQ(figure(idle, "mv_wss_clients", proto("mv-liveview-protocol")), 0);
  EXPECT_EQ(figure(idle, "mv_wss_camera_server_up"), 1);
  EXPECT_GT(figure(idle, "mv_wss_camera_server_exchanges_total"), 0);  // start-up read registers

  WsClient c;
  ASSERT_TRUE(c.connect(PORT, "mv-liveview-protocol")) << c.error();
  ASSERT_TRUE(c.send_text(R"({"liveview":"ON"})"));
  StreamFrame f;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(receive(c, f));
  const promtext::Page live = scrape();
  const double frames = figure(live, "mv_wss_frames_sent_total", proto("mv-liveview-protocol"));
  EXPECT_GE(frames, 5);
  EXPECT_GE(figure(live, "mv_wss_bytes_sent_total", proto("mv-liveview-protocol")),
            frames * static_cast<double>(12 + frame_size()));
  EXPECT_EQ(figure(live, "mv_wss_clients", proto("mv-liveview-protocol")), 1);
  EXPECT_EQ(figure(live, "mv_wss_frames_sent_total", proto("mv-playback-protocol")), 0);
  // Still flowing: a later scrape counts more.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(c, f));
  EXPECT_GT(figure(scrape(), "mv_wss_frames_sent_total", proto("mv-liveview-protocol")), frames);
  c.close();
  EXPECT_TRUE(wait_until([&] { return figure(scrape(), "mv_wss_clients", proto("mv-liveview-protocol")) == 0; }));
}

TEST_F(MetricsServer, RegisterRepliesAreCountedByStatusARefusedLockAs14) {
  ASSERT_TRUE(start_server());
  WsClient ws{8s};  // a refused privilege is asked for a few times first
  ASSERT_TRUE(ws.connect(PORT, "mv-mrp-protocol")) << ws.error();
  const auto ask = [&](const std::string& request) {
    WsMessage m;
    EXPECT_TRUE(ws.send_text(request));
    EXPECT_EQ(ws.recv_message(m), testsupport::WsResult::Ok) << ws.error();
    return m.data;
  };
  ask(R"({"action":"load","fields":["A.0x10"]})");
  cssim::SimFaults faults;
  faults.refuse_ccp = true;
  sim->set_faults(faults);
  const std::string refused = ask(R"({"action":"store","fields":[{"X.0xC100":"16"}]})");
  ASSERT_NE(refused.find(R"("status_code":"14")"), std::string::npos) << refused;
  const promtext::Page page = scrape();
  EXPECT_EQ(figure(page, "mv_wss_register_requests_total", {{"status", "14"}}), 1);
  EXPECT_EQ(figure(page, "mv_wss_register_requests_total", {{"status", "1"}}), 1);
  EXPECT_EQ(figure(page, "mv_wss_register_requests_total", {{"status", "11"}}), 0);
  EXPECT_EQ(figure(page, "mv_wss_clients", proto("mv-mrp-protocol")), 1);
}

TEST_F(MetricsServer, ListenerNotificationsAndSubscribersAreCounted) {
  ASSERT_TRUE(start_server());
  WsClient listener{500ms};  // each try below waits this long for a notification
  ASSERT_TRUE(listener.connect(PORT, "mv-mrp-listener-protocol")) << listener.error();
  ASSERT_TRUE(listener.send_text(R"({"action":"notify","fields":["ALL"]})"));
  // The subscription is in place once a change reaches the client.
  WsMessage m;
  ASSERT_TRUE(wait_until([&] {
    sim->set_reg(0xB800, 7);
    return listener.recv_message(m) == testsupport::WsResult::Ok;
  })) << listener.error();
  const promtext::Page page = scrape();
  EXPECT_GE(figure(page, "mv_wss_listener_notifications_total"), 1);
  EXPECT_EQ(figure(page, "mv_wss_clients", proto("mv-mrp-listener-protocol")), 1);
}

// One reply lost: the request goes out again after the reply time-out (5 s)
// and is answered; the round trip shows the wait.
TEST_F(MetricsServer, ALostReplyIsCountedAsAResendAndLengthensTheRoundTrip) {
  // Camera state 1: no status polling, so the lost reply is the request's
  // below or, at worst, one of the subscription checks, resent alike.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 1);
  ASSERT_TRUE(start_server());
  WsClient ws{10s};
  ASSERT_TRUE(ws.connect(PORT, "mv-mrp-protocol")) << ws.error();
  const promtext::Page before = scrape();
  cssim::SimFaults faults;
  faults.drop_replies = 1;
  sim->set_faults(faults);
  WsMessage m;
  ASSERT_TRUE(ws.send_text(R"({"action":"load","fields":["A.0x10"]})"));
  ASSERT_EQ(ws.recv_message(m), testsupport::WsResult::Ok) << ws.error();
  EXPECT_NE(m.data.find(R"("status_code":"1")"), std::string::npos) << m.data;
  const promtext::Page after = scrape();
  const auto delta = [&](const std::string& name, const promtext::Labels& labels = {}) {
    return figure(after, name, labels) - figure(before, name, labels);
  };
  EXPECT_EQ(delta("mv_wss_camera_server_resends_total"), 1);
  EXPECT_EQ(delta("mv_wss_camera_server_failures_total"), 0);
  // The client's once-a-second subscription check adds quick exchanges of
  // its own; the lost reply is the one exchange that took seconds.
  EXPECT_GE(delta("mv_wss_camera_server_exchanges_total"), 1);
  const std::string rtt = "mv_wss_camera_server_round_trip_seconds_bucket";
  EXPECT_EQ(delta(rtt, {{"le", "10"}}) - delta(rtt, {{"le", "2.5"}}), 1);
  EXPECT_EQ(figure(after, "mv_wss_camera_server_up"), 1);
}

TEST_F(MetricsServer, WithCredentialsThePageNeedsThemLikeEveryOther) {
  ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
  ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, "credentials_file = /tmp/users\n"));
  ASSERT_TRUE(start_server());
  const auto anonymous = testsupport::http_get(PORT, "/metrics");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body.find("mv_wss_"), std::string::npos);
  // base64("admin:pw")
  const promtext::Page page = scrape({"Authorization: Basic YWRtaW46cHc="});
  EXPECT_TRUE(page.value("process_start_time_seconds").has_value());
}

TEST_F(MetricsServer, PathsBelowThePageAreNotThePage) {
  ASSERT_TRUE(start_server());
  const auto below = testsupport::http_get(PORT, "/metrics/x");
  EXPECT_NE(below.status, 200);
  EXPECT_EQ(below.body.find("mv_wss_"), std::string::npos);
  // The files are still served beside it.
  EXPECT_EQ(testsupport::http_get(PORT, "/").status, 200);
  EXPECT_EQ(scrape().error, "");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    unlink(path.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 200000};  // each receive is bounded; callers bound the total
    if (ok_) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // Collects messages until `done` says so or `timeout` passes.
  template <class Pred>
  bool collect(std::vector<std::string>& out, Pred done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done(out)) {
      if (std::chrono::steady_clock::now() > until) return false;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

int count_of(const std::vector<std::string>& v, const std::string& s) {
  int n = 0;
  for (const auto& m : v) n += m == s ? 1 : 0;
  return n;
}

TEST_F(MetricsServer, UnderSystemdReadinessIsReportedAndTheWatchdogFedWhileIdle) {
  NotifySocket notify("/tmp/notify.sock");
  ASSERT_TRUE(notify.ok());
  setenv("NOTIFY_SOCKET", "/tmp/notify.sock", 1);
  setenv("WATCHDOG_USEC", "200000", 1);  // a keep-alive every 100 ms
  ASSERT_TRUE(start_server());
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  std::vector<std::string> got;
  // No client is connected: only the server's own timer keeps the loop
  // passing. Ten keep-alives take about a second.
  EXPECT_TRUE(notify.collect(got, [](const auto& v) { return count_of(v, "WATCHDOG=1") >= 10; }, 5s))
      << got.size() << " messages";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "READY=1");
  EXPECT_EQ(count_of(got, "READY=1"), 1);
  ASSERT_TRUE(server->stop(stop_timeout));
  EXPECT_TRUE(notify.collect(got, [](const auto& v) { return count_of(v, "STOPPING=1") == 1; }, 3s));
}

}  // namespace
