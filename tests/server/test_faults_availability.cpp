// Availability through the real mv_wss binary: whatever the Camera Server
// does (refuses the control privilege, stays silent, restarts without the
// event subscription) and whatever a register client does (pipelines
// stores, leaves while its request is worked on), the other clients keep
// being served and the server stops promptly on a signal.
//
// A store against a Camera Server that refuses the privilege takes 32
// attempts 100 ms apart in the binary; the cases here wait on what the
// simulator has seen, never on time, and bound every wait.
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "mv_cs_regs.h"
#include "mvr_log.h"

using namespace std::chrono_literals;
using testsupport::http_get;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

const std::string STORE_FREE = R"({"action":"store","fields":[{"F.0xA10":"7"}]})";

class Availability : public FaultTest {
 protected:
  FrameReader live;

  void start_streaming(const std::vector<std::string>& args = {}) {
    cam.width = 320;
    cam.height = 240;
    cam.fps = 60;
    start_all_with({{GIGE_REG_CAMERA_STATE, 2}, {FREE_REG, 41}}, args);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(live_view_on(live.client));
    start_reading(live);
    ASSERT_TRUE(more_frames(live, 5)) << live.failure;
  }

  void TearDown() override {
    stop_reading(live);
    FaultTest::TearDown();
  }

  // Attempts to take the control privilege the simulator has seen.
  size_t privilege_attempts() const {
    size_t n = 0;
    for (const auto& [reg, value] : sim->writes())
      if (reg == GIGE_REG_MOVREL_CCP && value == GIGE_MOVREL_CCP_CA_BE) ++n;
    return n;
  }

  static std::string status_code(const std::string& reply) {
    const std::string key = R"("status_code":")";
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    return reply.substr(at + key.size(), reply.find('"', at + key.size()) - at - key.size());
  }
};

// A store waiting for a privilege the Camera Server refuses holds up no one:
// while its attempts go on, frames flow, files are served and another
// connection's loads are answered. The store itself still makes all its
// attempts, in order, and answers "Could not lock".
TEST_F(Availability, StoreWaitingForThePrivilegeHoldsUpNeitherFramesNorLoads) {
  start_streaming();
  cssim::SimFaults refuse;
  refuse.refuse_ccp = true;
  sim->set_faults(refuse);
  sim->clear_writes();

  WsClient storer{10000ms}, loader{10000ms};
  ASSERT_TRUE(storer.connect(PORT, "mv-mrp-protocol")) << storer.error();
  ASSERT_TRUE(loader.connect(PORT, "mv-mrp-protocol")) << loader.error();
  ASSERT_TRUE(storer.send_text(STORE_FREE));
  ASSERT_TRUE(wait_until([&] { return privilege_attempts() >= 2; }, 5s));

  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
  EXPECT_EQ(http_get(PORT, "/index.html").status, 200);
  for (int i = 0; i < 3; ++i) {
    const std::string reply = ask(loader, LOAD_FREE);
    EXPECT_NE(reply.find(R"({"F":"41"})"), std::string::npos) << reply;
  }
  EXPECT_LT(privilege_attempts(), 32u) << "the loads waited for the store";

  WsMessage m;
  ASSERT_EQ(storer.recv_message(m), WsResult::Ok) << storer.error();
  EXPECT_EQ(status_code(m.data), "14") << m.data;
  EXPECT_EQ(privilege_attempts(), 32u);
  EXPECT_EQ(sim->reg(FREE_REG), 41u);
}

// Requests sent back to back on one connection each get one reply, with
// their own values and consecutive sequence numbers, also while the
// Camera Server is slow.
TEST_F(Availability, PipelinedLoadsAreEachAnsweredOnceInSequence) {
  start_streaming();
  cssim::SimFaults slow;
  slow.delay_ms = 50;
  sim->set_faults(slow);
  const std::vector<std::pair<int, uint32_t>> regs = {{0x0A20, 1}, {0x0A24, 2}, {0x0A28, 3}, {0x0A2C, 4}};
  for (const auto& [reg, value] : regs) sim->set_reg(reg, value);

  WsClient c{10000ms};
  ASSERT_TRUE(c.connect(PORT, "mv-mrp-protocol")) << c.error();
  for (const auto& [reg, value] : regs) {
    ASSERT_TRUE(c.send_text(fmtToString(R"({"action":"load","fields":["R%u.0x%X"]})", value, reg)));
  }
  std::set<std::string> answered;
  int last_sn = -1;
  for (size_t i = 0; i < regs.size(); ++i) {
    WsMessage m;
    ASSERT_EQ(c.recv_message(m), WsResult::Ok) << c.error();
    const size_t sn_at = m.data.find(R"("sn":)");
    ASSERT_NE(sn_at, std::string::npos) << m.data;
    const int sn = std::stoi(m.data.substr(sn_at + 5));
    if (last_sn >= 0) {
      EXPECT_EQ(sn, (last_sn + 1) % 256) << m.data;
    }
    last_sn = sn;
    for (const auto& entry : regs) {
      const uint32_t value = entry.second;
      const std::string field = fmtToString(R"({"R%u":"%u"})", value, value);
      if (m.data.find(field) != std::string::npos) answered.insert(field);
    }
  }
  EXPECT_EQ(answered.size(), regs.size());
  c.set_timeout(300ms);
  WsMessage extra;
  EXPECT_NE(c.recv_message(extra), WsResult::Ok) << "a fifth reply: " << extra.data;
}

// A connection that leaves while its store waits for the privilege: the
// store in work finishes (all its attempts), the requests queued behind it
// are dropped unworked, and the server goes on serving.
TEST_F(Availability, ConnectionLeavingWhileItsStoreIsWorkedOnHarmsNobody) {
  start_streaming();
  cssim::SimFaults refuse;
  refuse.refuse_ccp = true;
  sim->set_faults(refuse);
  sim->clear_writes();
  {
    WsClient leaver{10000ms};
    ASSERT_TRUE(leaver.connect(PORT, "mv-mrp-protocol")) << leaver.error();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(leaver.send_text(STORE_FREE));
    ASSERT_TRUE(wait_until([&] { return privilege_attempts() >= 1; }, 5s));
  }  // closed here
  WsClient other{10000ms};
  ASSERT_TRUE(other.connect(PORT, "mv-mrp-protocol")) << other.error();
  EXPECT_NE(ask(other, LOAD_FREE).find(R"({"F":"41"})"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return privilege_attempts() >= 32; }, 10s));
  // The next stores never started: a load answered now comes after the
  // store lane had every chance to start one.
  sim->set_faults({});
  EXPECT_EQ(status_code(ask(other, STORE_FREE)), "1");
  EXPECT_EQ(privilege_attempts(), 33u) << "a store of the closed connection was still carried out";
  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
}

// SIGTERM ends the server promptly whatever the Camera Server does: while
// a request waits on a silent Camera Server, and while a store waits for a
// refused privilege. The bound is generous (a loaded machine); the time is
// printed.
struct StopCase {
  const char* name;
  cssim::SimFaults faults;
  std::string request;
};

TEST_F(Availability, SigtermEndsTheServerPromptlyWhileTheCameraServerHoldsARequest) {
  cssim::SimFaults silent;
  silent.silent = true;
  cssim::SimFaults refuse;
  refuse.refuse_ccp = true;
  setenv("MV_WSS_LOG_LEVEL", "debug", 1);  // the signal line is a trace line
  for (const StopCase& c : {StopCase{"silent", silent, LOAD_FREE}, StopCase{"refusing", refuse, STORE_FREE}}) {
    SCOPED_TRACE(c.name);
    start_all_with({{GIGE_REG_CAMERA_STATE, 2}, {FREE_REG, 41}}, {"-d", "7"});
    WsClient mrp{10000ms};
    ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
    sim->set_faults(c.faults);
    sim->clear_requests();
    ASSERT_TRUE(mrp.send_text(c.request));
    // The worker may be waiting out an exchange the fault caught in flight
    // (its once-a-second subscription check, resent after 5 s) before the
    // client's request goes out.
    ASSERT_TRUE(sim->wait_for_requests(1, 12s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->send_signal(SIGTERM));
    ASSERT_TRUE(server->wait_exit(10s)) << server->output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("[ measured ] exit %d ms after SIGTERM, Camera Server %s\n", static_cast<int>(took.count()), c.name);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(server->exit_code(), 0);
    EXPECT_GE(server->find_line("void mvWSSSigHandler(int): sig=15"), 0) << server->output();
    EXPECT_GT(server->find_line("MV WSS Exiting"), server->find_line("sig=15")) << server->output();
  }
  unsetenv("MV_WSS_LOG_LEVEL");
}

// A Camera Server that never answers the switch-on of event notification
// keeps the server in its start-up; SIGTERM still ends it, with status 0.
TEST_F(Availability, SigtermEndsAStartUpWaitingForEventNotification) {
  cssim::SimFaults silent;
  silent.silent = true;
  sim->set_faults(silent);
  spawn_server({"-d", "7"});
  ASSERT_TRUE(sim->wait_for_requests(1, 10s));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->send_signal(SIGTERM));
  ASSERT_TRUE(server->wait_exit(10s)) << server->output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ measured ] exit %d ms after SIGTERM during start-up\n", static_cast<int>(took.count()));
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server->exit_code(), 0);
  EXPECT_GE(server->find_line("MV WSS Exiting"), 0) << server->output();
}

// What the shutdown itself writes still reaches the Camera Server: the
// last playback client's connection, closed as the server stops, switches
// the camera's local streaming off.
TEST_F(Availability, ShutdownStillSwitchesPlaybackStreamingOff) {
  start_all_with({{GIGE_REG_CAMERA_STATE, 8}, {GIGE_REG_PART_STATE, 3}}, {"-d", "7"});
  WsClient playback;
  ASSERT_TRUE(playback.connect(PORT, "mv-playback-protocol")) << playback.error();
  ASSERT_TRUE(wait_stream_writes({1}));
  ASSERT_TRUE(server->send_signal(SIGTERM));
  ASSERT_TRUE(server->wait_exit(10s)) << server->output();
  EXPECT_EQ(server->exit_code(), 0);
  EXPECT_EQ(stream_writes(), (std::vector<uint32_t>{1, 0}));
}

// The Camera Server restarts on the same socket, knowing nothing of the
// subscription nor of the local streaming it was asked for: the client
// switches events on again, listeners hear changes again, and live view,
// whose streaming the camera dropped, is switched on again. One line for
// the outage and one for the recovery.
TEST_F(Availability, ListenersAndLiveViewRecoverFromACameraServerRestart) {
  start_streaming();
  WsClient listener{2000ms};
  ASSERT_TRUE(listener.connect(PORT, "mv-mrp-listener-protocol")) << listener.error();
  ASSERT_TRUE(listener.send_text(R"({"action":"notify","fields":["F.0xA10"]})"));
  uint32_t value = 100;
  auto heard = [&] {
    sim->set_reg(FREE_REG, ++value);
    WsMessage m;
    listener.set_timeout(300ms);
    while (listener.recv_message(m) == WsResult::Ok)
      if (m.data.find(R"({"F":")" + std::to_string(value) + "\"}") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(heard, 5s));

  sim->stop();
  ASSERT_TRUE(server->wait_for_line("Camera Server not answering", 10s)) << server->output();
  sim->forget_clients();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 0);  // the restarted camera streams for nobody
  // Checked before the start: once started, the server's subscription
  // check may switch it on at any moment.
  EXPECT_FALSE(sim->notify_enabled());
  ASSERT_TRUE(sim->start());

  EXPECT_TRUE(wait_until(heard, 10s)) << server->output();
  EXPECT_TRUE(sim->notify_enabled());
  EXPECT_TRUE(wait_until([&] { return sim->reg(GIGE_REG_LOCALSTREAM_CONTROL) == 4; }, 10s));
  EXPECT_TRUE(more_frames(live, 10, 15s)) << live.failure;
  ASSERT_TRUE(server->wait_for_line("Camera Server back", 10s)) << server->output();
  EXPECT_EQ(server->count_containing("Camera Server not answering"), 1) << server->output();
  EXPECT_EQ(server->count_containing("Camera Server back"), 1) << server->output();
}

// A restart that no request noticed: the Camera Server was back before the
// client asked it anything. The subscription check finds it without the
// subscription and switches it on again.
TEST_F(Availability, QuickRestartIsFoundByTheSubscriptionCheck) {
  start_streaming();
  sim->stop();
  sim->forget_clients();
  ASSERT_TRUE(sim->start());
  ASSERT_TRUE(wait_until([&] { return sim->notify_enabled(); }, 10s)) << server->output();
  ASSERT_TRUE(server->wait_for_line("Camera Server back", 10s)) << server->output();
  EXPECT_EQ(server->count_containing("Camera Server back"), 1) << server->output();
  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
}

}  // namespace
