// "mv-mrp-protocol" end to end: the real mv_wss binary, the simulator as
// Camera Server, and a real WebSocket client.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "mv_cs_msg.h"
#include "mv_cs_regs.h"
#include "server_fixture.h"
#include "test_support.h"

using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

// A WebSocket text frame as a client sends it (masked), written raw.
std::string masked_text_frame(const std::string& payload) { return testsupport::masked_frame(0x81, payload); }

class MrpProtocolTest : public ServerTest {
 protected:
  WsClient ws{std::chrono::milliseconds(8000)};

  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(start_server());
    ASSERT_TRUE(ws.connect(PORT, "mv-mrp-protocol")) << ws.error();
  }

  std::string ask(const std::string& request) {
    EXPECT_TRUE(ws.send_text(request)) << ws.error();
    return next_reply();
  }

  std::string next_reply() {
    WsMessage m;
    WsResult r = ws.recv_message(m);
    EXPECT_EQ(r, WsResult::Ok) << testsupport::to_string(r) << " " << ws.error();
    EXPECT_EQ(m.opcode, testsupport::WS_TEXT);
    return m.data;
  }

  void set_text(int reg, const std::string& text) {
    std::vector<uint8_t> bytes(sim->block(reg).size(), 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    sim->set_block(reg, bytes);
  }
};

const char* kCompleteInfo =
    R"("pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"})";

}  // namespace

TEST_F(MrpProtocolTest, WorkedExamplesOverTheWire) {
  set_text(GIGE_REG_SERIAL_NUM, "A1234");
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  EXPECT_EQ(ask(R"({"action":"load","fields":["SERIAL.0xD8","STATE.0xE854"]})"),
            std::string(R"({"action":"load","sn":0,)") + kCompleteInfo +
                R"(,"fields":[{"SERIAL":"A1234"},{"STATE":"2"}]})");
  EXPECT_EQ(ask(R"({"action":"store","fields":[{"X.0xC100":"16"}]})"),
            std::string(R"({"action":"store",)") + kCompleteInfo + R"(,"fields":[{"X":"Complete"}]})");
  EXPECT_EQ(ask("hello"),
            R"({"action":"unknown","pkginfo":{"status_code":"3","status_info":"Invalid_JSON_Format","json_parser_code":"1"},"fields":[]})");
  EXPECT_EQ(sim->reg(0xC100), 16u);
  // The store ran under the control privilege, taken and given back.
  using W = std::pair<int, uint32_t>;
  std::vector<W> tail = sim->writes();
  ASSERT_GE(tail.size(), 3u);
  tail.erase(tail.begin(), tail.end() - 3);
  EXPECT_EQ(tail, (std::vector<W>{{0xC58C, 2}, {0xC100, 16}, {0xC58C, 0}}));
}

TEST_F(MrpProtocolTest, DeniedStoreTakesThePrivilegeAgain) {
  cssim::SimFaults f;
  f.deny_without_ccp = true;
  sim->set_faults(f);
  bool taken = false;
  sim->set_write_hook([&](int reg, uint32_t v) {
    if (reg == GIGE_REG_MOVREL_CCP && v == 2 && !taken) {
      taken = true;
      sim->set_reg(GIGE_REG_MOVREL_CCP, 0);  // the camera withdraws it at once
    }
  });
  EXPECT_EQ(ask(R"({"action":"store","fields":[{"X.0xB800":"5"}]})"),
            std::string(R"({"action":"store",)") + kCompleteInfo + R"(,"fields":[{"X":"Complete"}]})");
  EXPECT_EQ(sim->reg(0xB800), 5u);
  sim->set_write_hook(nullptr);
}

TEST_F(MrpProtocolTest, RefusedPrivilegeAnswersCouldNotLock) {
  cssim::SimFaults f;
  f.refuse_ccp = true;
  sim->set_faults(f);
  EXPECT_EQ(ask(R"({"action":"store","fields":[{"X.0xC100":"16"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"14","status_info":"Could not lock","json_parser_code":"0"},"fields":[{"X":"Skipped"}]})");
  EXPECT_EQ(sim->reg(0xC100), 0u);
}

TEST_F(MrpProtocolTest, RequestsArrivingTogetherAreAnsweredInSlotOrder) {
  sim->set_reg(0x10, 1);
  sim->set_reg(0x14, 2);
  // Both frames in one segment: both are received before a writable pass,
  // so the second (slot 2) is answered before the first (slot 3).
  ASSERT_TRUE(ws.send_raw(masked_text_frame(R"({"action":"load","fields":["A.0x10"]})") +
                          masked_text_frame(R"({"action":"load","fields":["B.0x14"]})")));
  std::string first = next_reply(), second = next_reply();
  EXPECT_NE(first.find(R"({"B":"2"})"), std::string::npos) << first;
  EXPECT_NE(second.find(R"({"A":"1"})"), std::string::npos) << second;
}

TEST_F(MrpProtocolTest, FifthWaitingRequestClosesTheConnection) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += masked_text_frame(R"({"action":"load","fields":["A.0x10"]})");
  ASSERT_TRUE(ws.send_raw(five));
  EXPECT_TRUE(ws.wait_closed());
  EXPECT_TRUE(server->wait_for_line("mrp_parse_request: Invalid parameters!"));
  // Others are unaffected.
  WsClient other;
  ASSERT_TRUE(other.connect(PORT, "mv-mrp-protocol"));
  ASSERT_TRUE(other.send_text(R"({"action":"load","fields":["A.0x10"]})"));
  WsMessage m;
  EXPECT_EQ(other.recv_message(m), WsResult::Ok);
}

struct BadInput {
  const char* name;
  std::string message;
  bool binary;
  std::string expected_part;  // a piece of the reply
};

TEST_F(MrpProtocolTest, BadInputGetsTheSpecifiedReply) {
  const std::vector<BadInput> cases = {
      {"not an object", "[\"action\",\"load\"]", false, R"("status_code":"3")"},
      {"truncated object", "{\"action\":", false, R"("status_code":"4")"},
      {"binary message", R"({"action":"load","fields":["A.0x10"]})", true, R"("fields":[{"A":"0"}])"},
      // The text ends at the NUL, inside an unfinished object.
      {"NUL inside", std::string("{\"action\":\"load\"\0,\"fields\":[\"A.0x10\"]}", 38), false,
       R"("status_code":"4")"},
      {"no fields", R"({"action":"load"})", false, R"("status_code":"5")"},
      {"unknown action", R"({"action":"erase","fields":["A.0x10"]})", false, R"("status_code":"4")"},
      {"upper-case prefix", R"({"action":"load","fields":["A.0X10"]})", false, R"("status_code":"6")"},
      {"over-long label", R"({"action":"load","fields":[")" + std::string(70, 'L') + R"(.0x10"]})", false,
       R"("status_code":"6")"},
      {"store without data", R"({"action":"store","fields":["A.0x48"]})", false, R"("status_code":"5")"},
      {"invalid base64", R"({"action":"store","fields":[{"N.0xE8":"b64_!!!!"}]})", false,
       R"("status_code":"9")"},
      {"base64 too long", R"({"action":"store","fields":[{"N.0xE8":"b64_QUJDREVGR0hJSktMTU5PUFE="}]})",
       false, R"("status_code":"9")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.binary ? ws.send_binary(c.message) : ws.send_text(c.message));
    std::string reply = next_reply();
    EXPECT_NE(reply.find(c.expected_part), std::string::npos) << reply;
    EXPECT_EQ(reply.back(), '}');
  }
}

// ---------------------------------------------------------------------------
// A request is a whole message, however it arrives

// A store whose text arrives in two TCP segments with a pause between
// them, or in two WebSocket fragments: one request, one reply, the store
// done.
TEST_F(MrpProtocolTest, AStoreInPiecesIsOneRequest) {
  const std::string store = R"({"action":"store","fields":[{"X.0xC100":"16"},{"Y.0xB800":"17"}]})";
  const std::string complete = std::string(R"({"action":"store",)") + kCompleteInfo +
                               R"(,"fields":[{"X":"Complete"},{"Y":"Complete"}]})";
  // Two TCP segments, cut inside the payload.
  const std::string frame = masked_text_frame(store);
  ASSERT_TRUE(ws.send_raw(frame.substr(0, frame.size() / 2)));
  WsMessage early;
  ws.set_timeout(std::chrono::milliseconds(300));
  EXPECT_EQ(ws.recv_message(early), WsResult::Timeout) << early.data;  // nothing answered for half a request
  ws.set_timeout(std::chrono::milliseconds(8000));
  ASSERT_TRUE(ws.send_raw(frame.substr(frame.size() / 2)));
  EXPECT_EQ(next_reply(), complete);
  EXPECT_EQ(sim->reg(0xC100), 16u);
  EXPECT_EQ(sim->reg(0xB800), 17u);

  // Two fragments (and a third, empty one).
  const std::string again = R"({"action":"store","fields":[{"X.0xC100":"26"},{"Y.0xB800":"27"}]})";
  ASSERT_TRUE(ws.send_fragmented(testsupport::WS_TEXT, {again.substr(0, 20), again.substr(20), ""}));
  EXPECT_EQ(next_reply(), complete);
  EXPECT_EQ(sim->reg(0xC100), 26u);
  EXPECT_EQ(sim->reg(0xB800), 27u);
  // Nothing more was answered: the next reply is the next request's.
  EXPECT_NE(ask(R"({"action":"load","fields":["X.0xC100"]})").find(R"({"X":"26"})"), std::string::npos);
}

// Longer than the 4096 bytes taken: one reply with status 3 and reader
// code 8, never a partial parse; the connection goes on.
TEST_F(MrpProtocolTest, AnOverLongMessageIsRefusedWhole) {
  std::string big = R"({"action":"load","fields":[)";
  while (big.size() < 6000) big += R"("A.0x10",)";
  big += R"("A.0x10"]})";
  const std::string small = R"({"action":"load","fields":["A.0x10"]})";
  const std::string at_limit = std::string(4096 - small.size(), ' ') + small;  // blanks before the object
  ASSERT_EQ(at_limit.size(), 4096u);
  const std::string refused =
      R"({"action":"unknown","pkginfo":{"status_code":"3","status_info":"Invalid_JSON_Format","json_parser_code":"8"},"fields":[]})";
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
  };
  const std::vector<Case> cases = {
      {"one frame", {big}},
      {"fragments", {big.substr(0, 3000), big.substr(3000, 2000), big.substr(5000)}},
      {"one byte over", {at_limit + " "}},
  };
  sim->set_reg(0x10, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fragments.size() == 1 ? ws.send_text(c.fragments[0])
                                        : ws.send_fragmented(testsupport::WS_TEXT, c.fragments));
    EXPECT_EQ(next_reply(), refused);
    // The next reply is the next request's: nothing of the rest was taken.
    EXPECT_NE(ask(R"({"action":"load","fields":["A.0x10"]})").find(R"("fields":[{"A":"7"}])"), std::string::npos);
  }
  // 4096 bytes are still one request.
  EXPECT_NE(ask(at_limit).find(R"("fields":[{"A":"7"}])"), std::string::npos);
}

// Four requests of 1.5 KB in one go: the receive buffer cuts them, but
// they are four requests, not five, and the connection stays open.
TEST_F(MrpProtocolTest, FourLargeRequestsBackToBackAreFour) {
  std::string load = R"({"action":"load","fields":[)";
  for (int i = 0; load.size() < 1500; ++i) load += (i ? "," : "") + std::string(R"("LONG_LABEL_OF_A.0x10")");
  load += "]}";
  ASSERT_GT(load.size(), 1500u);
  std::string four;
  for (int i = 0; i < 4; ++i) four += masked_text_frame(load);
  ASSERT_TRUE(ws.send_raw(four));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(next_reply().find(kCompleteInfo), std::string::npos);
  }
  EXPECT_NE(ask(R"({"action":"load","fields":["A.0x10"]})").find(kCompleteInfo), std::string::npos);
  EXPECT_EQ(server->count_containing("Invalid parameters"), 0) << server->output();
}

// ---------------------------------------------------------------------------
// Connections are served in turn

// One connection keeps four 128-field loads waiting; the other's one-field
// loads are each carried out after at most a few of the first one's
// fields (counted as the Camera Server sees them), not after the rest of a
// 128-field load.
TEST_F(MrpProtocolTest, LongLoadsDelayAnotherConnectionsLoadByAFewExchanges) {
  constexpr int kLong = 0x10, kShort = 0x14;
  std::mutex mutex;
  std::vector<uint32_t> reads;  // every register read, in the order the Camera Server got them
  sim->set_request_hook([&](const cs_msg& req) {
    if (req.command() != GIGE_MSG_READREG_CMD) return;
    std::lock_guard<std::mutex> lock(mutex);
    reads.push_back(req.payload_u32(0));
  });
  cssim::SimFaults slow;
  slow.delay_ms = 5;  // so that a reply's way back to a client costs no exchanges of the other
  sim->set_faults(slow);

  std::string long_load = R"({"action":"load","fields":[)";
  for (int i = 0; i < 128; ++i) long_load += (i ? "," : "") + std::string(R"("L.0x10")");
  long_load += "]}";
  std::string four;
  for (int i = 0; i < 4; ++i) four += masked_text_frame(long_load);
  ASSERT_TRUE(ws.send_raw(four));
  auto long_reads = [&](size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(reads.begin() + static_cast<long>(from), reads.begin() + static_cast<long>(to), kLong);
  };
  auto recorded = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return reads.size();
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return long_reads(0, recorded()) >= 3; }));

  WsClient other{std::chrono::milliseconds(8000)};
  ASSERT_TRUE(other.connect(PORT, "mv-mrp-protocol")) << other.error();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const size_t mark = recorded();
    ASSERT_TRUE(other.send_text(R"({"action":"load","fields":["S.0x14"]})"));
    WsMessage m;
    ASSERT_EQ(other.recv_message(m), WsResult::Ok) << other.error();
    EXPECT_NE(m.data.find(kCompleteInfo), std::string::npos) << m.data;
    size_t at = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find(reads.begin() + static_cast<long>(mark), reads.end(), static_cast<uint32_t>(kShort));
      ASSERT_NE(it, reads.end());
      at = static_cast<size_t>(it - reads.begin());
    }
    // The field in flight when the request came, and one turn of the other
    // connection queued before it; one more for the way in.
    EXPECT_LE(long_reads(mark, at), 3);
  }
  // The long loads were still under way the whole time.
  EXPECT_LT(long_reads(0, recorded()), 4 * 128);
  sim->set_faults({});
  sim->set_request_hook(nullptr);
}

TEST_F(MrpProtocolTest, StringStoresAndLoadsRoundTrip) {
  EXPECT_EQ(ask(R"({"action":"store","fields":[{"T.0xC29C":"lens-42"},{"N.0xE8":"b64_Y2FtLWZyb250"}]})"),
            std::string(R"({"action":"store",)") + kCompleteInfo +
                R"(,"fields":[{"T":"Complete"},{"N":"Complete"}]})");
  std::string r = ask(R"({"action":"load","fields":["T.0xC29C","N.0xE8"]})");
  EXPECT_NE(r.find(R"({"T":"lens-42"})"), std::string::npos) << r;
  // 16 bytes read back: the 9 stored bytes followed by zeros.
  EXPECT_NE(r.find(R"({"N":"b64_Y2FtLWZyb250AAAAAAAAAA=="})"), std::string::npos) << r;
}

// The client's own escapes travel through the register and back unchanged;
// a base64 value without its padding is taken as a standard decoder takes it.
TEST_F(MrpProtocolTest, ClientTextComesBackAsSent) {
  std::string r = ask(R"({"action":"store","fields":[{"A\\B.0xC29C":"A\\B \u00e9"},{"N.0xE8":"b64_Y2FtMQ"}]})");
  EXPECT_NE(r.find(R"("fields":[{"A\\B":"Complete"},{"N":"Complete"}])"), std::string::npos) << r;
  r = ask(R"({"action":"load","fields":["x\/y\u00e9.0xC29C","N.0xE8"]})");
  EXPECT_NE(r.find(R"({"x\/y\u00e9":"A\\B \u00e9"})"), std::string::npos) << r;
  EXPECT_NE(r.find(R"({"N":"b64_Y2FtMQAAAAAAAAAAAAAAAA=="})"), std::string::npos) << r;
}

TEST_F(MrpProtocolTest, CameraServerFailureBecomesCsError) {
  cssim::SimFaults f;
  f.error_status = GEV_STATUS_INVALID_ADDRESS;
  sim->set_faults(f);
  EXPECT_EQ(ask(R"({"action":"load","fields":["A.0x10","B.0x14"]})"),
            R"({"action":"load","sn":0,"pkginfo":{"status_code":"11","status_info":"CS_Error","json_parser_code":"0"},"fields":[{"A":"CS_Error"},{"B":"Skipped"}]})");
}
