// SIGTERM and SIGINT while clients of all five protocols are connected and
// busy: live view frames flowing, register requests going back and forth,
// status notifications pushed to a listener, playback and download clients
// waiting. The server must leave its loop at once, shut down in its order
// (the signal line, then the connections closed as the context goes, then
// the exit line), close every connection and exit with status 0 well
// within a second of quiet machine time; the assertion allows 5 s for a
// loaded machine and the measured time is printed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "fault_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

class SignalShutdown : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalShutdown, EndsPromptlyInOrderWithEveryProtocolBusy) {
  const int sig = GetParam();
  cam.width = 320;
  cam.height = 240;
  cam.fps = 60;
  setenv("MV_WSS_LOG_LEVEL", "debug", 1);  // the signal line is a trace line
  start_all_with({{GIGE_REG_CAMERA_STATE, 2}}, {"-d", "7"});
  unsetenv("MV_WSS_LOG_LEVEL");

  FrameReader live;
  ASSERT_TRUE(live_view_on(live.client));
  start_reading(live);
  ASSERT_TRUE(more_frames(live, 5)) << live.failure;

  // Status notifications: polling starts when the camera state changes to 4.
  WsClient listener;
  ASSERT_TRUE(listener.connect(PORT, "mv-mrp-listener-protocol")) << listener.error();
  ASSERT_TRUE(listener.send_text(R"({"action":"notify","fields":["ALL"]})"));
  ASSERT_TRUE(wait_until(
      [&] {
        sim->set_reg(GIGE_REG_CAMERA_STATE, sim->reg(GIGE_REG_CAMERA_STATE) == 4 ? 2 : 4);
        WsMessage m;
        listener.set_timeout(300ms);
        return listener.recv_message(m) == WsResult::Ok && m.data.find(R"({"0xC008":)") != std::string::npos;
      },
      10s));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);

  WsClient playback, download;
  ASSERT_TRUE(playback.connect(PORT, "mv-playback-protocol")) << playback.error();
  ASSERT_TRUE(download.connect(PORT, "mv-download-protocol")) << download.error();

  // Register requests back to back until the connection goes.
  WsClient mrp;
  ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
  std::atomic<int> replies{0};
  std::thread requester([&] {
    WsMessage m;
    while (mrp.send_text(R"({"action":"load","fields":["S.0xE854","T.0xC29C"]})") &&
           mrp.recv_message(m) == WsResult::Ok)
      ++replies;
  });
  ASSERT_TRUE(wait_until([&] { return replies.load() >= 20; }, 10s));
  ASSERT_TRUE(more_frames(live, 5)) << live.failure;

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->send_signal(sig));
  const bool exited = server->wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ measured ] exit %d ms after signal %d with five protocols busy\n", static_cast<int>(took.count()),
              sig);
  requester.join();
  stop_reading(live);
  ASSERT_TRUE(exited) << server->output();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server->exit_code(), 0) << server->output();

  // The order of the shutdown as the log shows it.
  const int created = server->find_line("Successfully Created MVWSS Context");
  const int signalled = server->find_line("void mvWSSSigHandler(int): sig=" + std::to_string(sig));
  const int live_closed = server->find_line("Close last Live View session");
  const int exiting = server->find_line("MV WSS Exiting");
  EXPECT_GE(created, 0);
  EXPECT_GT(signalled, created) << server->output();
  EXPECT_GT(live_closed, signalled) << "connections closed before the loop saw the signal\n" << server->output();
  EXPECT_GT(exiting, live_closed) << server->output();
  EXPECT_EQ(server->count_containing("mvWSSSigHandler"), 1);

  // Every connection was closed by the server.
  for (WsClient* c : {&listener, &playback, &download, &mrp}) {
    c->set_timeout(2s);
    EXPECT_TRUE(c->wait_closed()) << c->error();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalShutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
