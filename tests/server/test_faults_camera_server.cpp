// Camera Server faults, end to end through the real mv_wss binary: a
// Camera Server that stops answering, answers late, goes away and comes
// back, or sends replies and datagrams it should not. Meanwhile the server
// must go on serving its files and live view frames, answer register
// requests with the Camera Server failure status rather than hang, and
// serve normally again once the Camera Server does.
//
// The client's reply time-out is 5 s per transmission (25 s for a Camera
// Server that never answers) and the binary has no seam for it; the cases
// here either avoid a register request while nothing answers, or end the
// silence before the first resend is due, so each stays within seconds.
#include <chrono>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "mv_cs_msg.h"

using namespace std::chrono_literals;
using testsupport::http_get;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {


class CameraServerFaults : public FaultTest {
 protected:
  FrameReader live;
  WsClient mrp{std::chrono::milliseconds(10000)};

  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cam.width = 320;
    cam.height = 240;  // two fragments a frame
    cam.fps = 60;
    start_all({{GIGE_REG_CAMERA_STATE, 2}, {FREE_REG, 41}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(live_view_on(live.client));
    start_reading(live);
    ASSERT_TRUE(more_frames(live, 5)) << live.failure;
    ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
  }

  void TearDown() override {
    stop_reading(live);
    FaultTest::TearDown();
  }

  // Files and frames keep coming while the Camera Server is broken.
  void expect_still_serving(const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 5; ++i) {
      const auto resp = http_get(PORT, "/index.html");
      EXPECT_EQ(resp.status, 200) << resp.error;
      EXPECT_EQ(resp.body, INDEX_HTML);
    }
    EXPECT_TRUE(more_frames(live, 15)) << live.failure;
  }

  void expect_value(uint32_t value) {
    const std::string reply = ask(mrp, LOAD_FREE);
    EXPECT_NE(reply.find(R"("status_info":"Complete")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("fields":[{"F":")" + std::to_string(value) + R"("}]})"), std::string::npos) << reply;
  }
};

// Answers that do not come, or come late but within the client's wait:
// frames and files flow throughout; a late answer is still the answer.
struct SlowCase {
  const char* name;
  cssim::SimFaults faults;
};

TEST_F(CameraServerFaults, SilentOrSlowCameraServerLeavesFilesAndFramesFlowing) {
  cssim::SimFaults silent;
  silent.silent = true;
  cssim::SimFaults slow;
  slow.delay_ms = 1500;
  cssim::SimFaults dropping;
  dropping.drop_replies = 5;
  for (const SlowCase& c : {SlowCase{"silent", silent}, SlowCase{"slow", slow}, SlowCase{"dropping", dropping}}) {
    SCOPED_TRACE(c.name);
    sim->set_faults(c.faults);
    expect_still_serving("while the Camera Server is faulty");
    sim->set_faults({});
    sim->set_reg(FREE_REG, 50);
    expect_value(50);
  }
  cssim::SimFaults late;
  late.delay_ms = 1500;
  sim->set_faults(late);
  const auto asked = std::chrono::steady_clock::now();
  expect_value(50);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1400ms) << "the reply did not wait for the Camera Server";
  sim->set_faults({});
  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
}

// A request made while the Camera Server is silent is sent again after the
// first wait; the Camera Server answering in time for the resend ends it
// with the right value. The main thread waits for it all along, which must
// not cost the live view client its connection.
TEST_F(CameraServerFaults, RequestWaitingOutASilenceIsAnsweredByTheResend) {
  cssim::SimFaults silent;
  silent.silent = true;
  sim->set_faults(silent);
  sim->set_reg(FREE_REG, 42);
  sim->clear_requests();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(mrp.send_text(LOAD_FREE));
  ASSERT_TRUE(sim->wait_for_requests(1, 2s));
  sim->set_faults({});
  WsMessage reply;
  ASSERT_EQ(mrp.recv_message(reply), WsResult::Ok) << mrp.error();
  EXPECT_NE(reply.data.find(R"("fields":[{"F":"42"}]})"), std::string::npos) << reply.data;
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4s) << "answered before the resend was due";
  EXPECT_TRUE(more_frames(live, 15)) << live.failure;
  expect_still_serving("after the silence");
}

// The Camera Server goes away (its socket with it) and comes back on the
// same path: requests fail at once with the Camera Server failure status,
// files and the frames already taken keep going, and afterwards requests
// and live view work as before.
TEST_F(CameraServerFaults, RestartedCameraServerServesAgainAfterCsErrors) {
  sim->stop();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(mrp, R"({"action":"load","fields":["F.0xA10","S.0xE854"]})"),
            R"({"action":"load","sn":0,"pkginfo":{"status_code":"11","status_info":"CS_Error","json_parser_code":"0"},"fields":[{"F":"CS_Error"},{"S":"Skipped"}]})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "requests to a missing Camera Server hung";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(PORT, "/").body, INDEX_HTML);

  ASSERT_TRUE(sim->start());
  sim->set_reg(FREE_REG, 43);
  EXPECT_TRUE(wait_until([&] { return ask(mrp, LOAD_FREE).find(R"({"F":"43"})") != std::string::npos; }, 10s));
  EXPECT_EQ(ask(mrp, R"({"action":"store","fields":[{"F.0xA10":"44"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"F":"Complete"}]})");
  EXPECT_EQ(sim->reg(FREE_REG), 44u);
  // The restarted camera's ring is found again; the live view client, never
  // switched off, receives whole frames from it.
  EXPECT_TRUE(more_frames(live, 15, 15s)) << live.failure;
}

// Replies the client must not take at face value, and datagrams nobody
// asked for: every request still gets its own answer or the Camera Server
// failure status, promptly, and the frames go on.
struct ReplyCase {
  const char* name;
  cssim::SimFaults faults;
  bool answered;  // the load gets the register's value (else CS_Error)
};

TEST_F(CameraServerFaults, WrongDuplicateAndLateRepliesGiveTheValueOrCsError) {
  cssim::SimFaults duplicate;
  duplicate.duplicate = true;
  cssim::SimFaults write_ack;
  write_ack.ack_code = GIGE_MSG_WRITEREG_ACK;  // a write acknowledgement for a read
  cssim::SimFaults refused;
  refused.error_status = 0x8006;
  cssim::SimFaults late;
  late.delay_ms = 800;
  late.duplicate = true;
  const std::vector<ReplyCase> cases = {
      {"duplicate", duplicate, true},
      {"wrong acknowledgement code", write_ack, false},
      {"error status", refused, false},
      {"late and twice", late, true},
  };
  uint32_t value = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set_faults(c.faults);
    for (int i = 0; i < 3; ++i) {
      sim->set_reg(FREE_REG, ++value);
      const auto asked = std::chrono::steady_clock::now();
      const std::string reply = ask(mrp, LOAD_FREE);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
      if (c.answered) {
        EXPECT_NE(reply.find(R"("fields":[{"F":")" + std::to_string(value) + "\"}]}"), std::string::npos) << reply;
      } else {
        EXPECT_NE(reply.find(R"("status_code":"11","status_info":"CS_Error")"), std::string::npos) << reply;
        EXPECT_NE(reply.find(R"("fields":[{"F":"CS_Error"}]})"), std::string::npos) << reply;
      }
    }
    sim->set_faults({});
    sim->set_reg(FREE_REG, ++value);
    expect_value(value);  // an extra reply left over would answer this one wrongly
  }
  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
}

// Datagrams that are no reply to anything, and events for registers the
// program does not know, between requests: dropped or passed on, never
// taken for an answer; ALL-mode listeners get the unknown registers' events.
TEST_F(CameraServerFaults, GarbageDatagramsAndUnknownEventsAreNeverTakenForAnswers) {
  WsClient listener;
  ASSERT_TRUE(listener.connect(PORT, "mv-mrp-listener-protocol")) << listener.error();
  ASSERT_TRUE(listener.send_text(R"({"action":"notify","fields":["ALL"]})"));
  // A subscription has no reply: it is in place once a change reaches it.
  std::string seen;
  auto received = [&](const std::string& part) {
    WsMessage m;
    listener.set_timeout(200ms);
    if (listener.recv_message(m) == WsResult::Ok) seen += m.data;
    return seen.find(part) != std::string::npos;
  };
  uint32_t probe = 300;
  ASSERT_TRUE(wait_until([&] {
    sim->set_reg(FREE_REG, ++probe);
    return received("\"0xA10\":");
  }, 10s)) << seen;

  auto ack_for = [](uint16_t id, uint32_t v) {
    std::string d(CS_MSG_SIZE, '\0');
    d[3] = static_cast<char>(GIGE_MSG_READREG_ACK);
    d[5] = 4;
    d[6] = static_cast<char>(id >> 8);
    d[7] = static_cast<char>(id & 0xFF);
    for (int i = 0; i < 4; ++i) d[8 + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return d;
  };
  std::string random(CS_MSG_SIZE, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const std::vector<std::string> garbage = {
      std::string(1, '\x42'),
      std::string(7, '\xFF'),
      random,
      ack_for(0, 999),       // a reply to no request
      ack_for(0xFFFF, 999),  // nor this one
      std::string(CS_MSG_SIZE + 100, '\x11'),
  };
  uint32_t value = 200;
  for (int round = 0; round < 3; ++round) {
    for (const auto& d : garbage) ASSERT_TRUE(sim->send_raw(d.data(), d.size()));
    ASSERT_TRUE(sim->send_event(0x7A00 + round, 1000u + static_cast<uint32_t>(round)));
    sim->set_reg(FREE_REG, ++value);
    expect_value(value);
  }
  // The events for unknown registers reached the ALL-mode listener.
  ASSERT_TRUE(wait_until([&] { return received(R"({"0x7A02":"1002"})"); }, 10s)) << seen;
  EXPECT_NE(seen.find(R"({"0x7A00":"1000"})"), std::string::npos) << seen;
  EXPECT_TRUE(more_frames(live, 10)) << live.failure;
  expect_still_serving("after the garbage");
}

}  // namespace
