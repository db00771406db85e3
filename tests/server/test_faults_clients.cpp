// Client faults, end to end through the real mv_wss binary: clients that
// leave in the middle of a frame, stop reading, come and go by the hundred,
// ask for protocols that do not exist, or send bytes that are no HTTP or no
// WebSocket at all. A healthy live view client reads and checks every frame
// throughout and a register client keeps getting right answers; once the
// bad clients are gone the server holds no image ring slot and no more
// descriptors than before, and its memory has not grown with the churn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_fixture.h"

using namespace std::chrono_literals;
using testsupport::http_get;
using testsupport::raw_exchange;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

const std::string LOAD_STATE = R"({"action":"load","fields":["S.0xE854"]})";


class ClientFaults : public FaultTest {
 protected:
  FrameReader live;
  WsClient mrp{std::chrono::milliseconds(8000)};

  // Camera in live view with one healthy reader and one register client.
  void start_live(const std::vector<std::pair<int, uint32_t>>& regs = {}) {
    cam.width = 320;
    cam.height = 240;  // two fragments a frame
    cam.fps = 60;
    std::vector<std::pair<int, uint32_t>> all = {{GIGE_REG_CAMERA_STATE, 2}};
    all.insert(all.end(), regs.begin(), regs.end());
    start_all(all);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(live_view_on(live.client));
    start_reading(live);
    ASSERT_TRUE(more_frames(live, 5)) << live.failure;
    ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
    ASSERT_NE(ask(mrp, LOAD_STATE).find(R"({"S":"2"})"), std::string::npos);
  }

  void TearDown() override {
    stop_reading(live);
    FaultTest::TearDown();
  }

  // The healthy clients are unharmed.
  void expect_others_unharmed() {
    EXPECT_TRUE(more_frames(live, 10)) << live.failure;
    const std::string state = R"({"S":")" + std::to_string(sim->reg(GIGE_REG_CAMERA_STATE)) + "\"}";
    EXPECT_NE(ask(mrp, LOAD_STATE).find(state), std::string::npos) << state;
    EXPECT_EQ(http_get(PORT, "/").body, INDEX_HTML);
  }

  // Once only the healthy clients are left: no more descriptors than
  // `baseline`.
  ::testing::AssertionResult descriptors_back_to(int baseline) {
    int now = -1;
    if (wait_until([&] { return (now = server_fds()) <= baseline; }, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server holds " << now << " descriptors, " << baseline
                                         << " before the bad clients:\n"
                                         << testsupport::open_fd_targets(server->pid());
  }
};

// ---------------------------------------------------------------------------
// Leaving in the middle of a frame, on each streaming protocol

struct LeaveCase {
  const char* protocol;
  std::vector<std::pair<int, uint32_t>> regs;  // camera registers that start the stream
  const char* request;                         // what a client sends to receive frames ("" nothing)
  const char* stop;                            // what it may send to stop ("" nothing)
  int at_once;                                 // clients leaving together
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.protocol; }

class LeaveInMidFrame : public ClientFaults, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveInMidFrame, FreesTheSlotsAndDescriptorsAndTheNextClientGetsWholeFrames) {
  const LeaveCase& c = GetParam();
  cam.width = 400;
  cam.height = 500;  // four fragments a frame
  cam.fps = 60;
  cam.recording_frames = 400;
  start_all(c.regs);
  ASSERT_FALSE(HasFatalFailure());
  int baseline = -1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<WsClient>> leaving;
    for (int i = 0; i < c.at_once; ++i) {
      leaving.push_back(std::make_unique<WsClient>());
      WsClient& l = *leaving.back();
      ASSERT_TRUE(wait_until([&] { return l.connect(PORT, c.protocol); }, 10s)) << l.error();
      if (*c.request != '\0') {
        ASSERT_TRUE(l.send_text(c.request));
      }
    }
    for (auto& l : leaving) {
      WsMessage header;
      ASSERT_EQ(l->recv_message(header), WsResult::Ok) << l->error();
      WsFrame part;
      ASSERT_EQ(l->recv_frame(part), WsResult::Ok) << l->error();
      EXPECT_FALSE(part.fin) << "the frame should span several fragments";
    }
    // Start-up is over once frames flow (the ring attached): what the
    // server holds now, less these clients' connections, is its own.
    if (baseline < 0) baseline = server_fds() - c.at_once;
    // Every other round they ask to stop first, and leave while finishing
    // the frame.
    if (round % 2 == 1 && *c.stop != '\0') {
      for (auto& l : leaving) {
        ASSERT_TRUE(l->send_text(c.stop));
      }
    }
    for (auto& l : leaving) l->drop();
  }
  // The next client starts at the start of a frame and gets it whole.
  WsClient next;
  ASSERT_TRUE(wait_until([&] { return next.connect(PORT, c.protocol); }, 10s)) << next.error();
  if (*c.request != '\0') {
    ASSERT_TRUE(next.send_text(c.request));
  }
  for (int i = 0; i < 3; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(next, f));
  }
  // Gone without a close handshake too: a close frame that meets a
  // download in full flow is not always answered before lws hangs up.
  next.drop();
  EXPECT_TRUE(descriptors_back_to(baseline));
  int held = -1;
  EXPECT_TRUE(wait_until([&] { return (held = held_ring_slots()) == 0; }, 10s))
      << held << " ring slots still held with no client left";
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, LeaveInMidFrame,
    ::testing::Values(LeaveCase{"mv-liveview-protocol", {{GIGE_REG_CAMERA_STATE, 2}}, R"({"liveview":"ON"})",
                                R"({"liveview":"OFF"})", 5},
                      LeaveCase{"mv-playback-protocol", {{GIGE_REG_PART_STATE, 3}, {GIGE_REG_CAMERA_STATE, 8}}, "",
                                "", 5},
                      LeaveCase{"mv-download-protocol", {{cssim::CSSIM_REG_DOWNLOAD, 1}}, "", "", 1}),
    [](const ::testing::TestParamInfo<LeaveCase>& p) {
      const std::string name = p.param.protocol;
      return name.substr(3, name.find("-protocol") - 3);
    });

// ---------------------------------------------------------------------------
// Many short connections

// Hundreds of connections of every kind, opened and closed as fast as the
// test can: HTTP requests, WebSocket connections of every protocol (and of
// unknown ones, refused) left with and without a close handshake, and TCP
// connections that never say anything. Descriptors come back, memory stays
// put after the first round, and the healthy clients never notice.
TEST_F(ClientFaults, HundredsOfShortConnectionsLeaveNoDescriptorsAndNoGrowth) {
  start_live();
  ASSERT_FALSE(HasFatalFailure());
  // Camera state 4 (live view still allowed) starts the status polling, so
  // the listeners coming and going meet events published meanwhile.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  const std::vector<std::string> protocols = {"mv-mrp-protocol", "mv-mrp-listener-protocol",
                                              "mv-liveview-protocol", "mv-playback-protocol",
                                              "mv-download-protocol", "mv-no-such-protocol"};
  auto churn = [&](int connections) {
    for (int i = 0; i < connections; ++i) {
      switch (i % 4) {
        case 0: {
          const auto resp = http_get(PORT, i % 8 == 0 ? "/missing.html" : "/index.html");
          EXPECT_NE(resp.status, 0) << resp.error;
          break;
        }
        case 1:
        case 2: {
          WsClient c(2000ms);
          const std::string& p = protocols[static_cast<size_t>(i / 4) % protocols.size()];
          const bool up = c.connect(PORT, p);
          if (p == "mv-no-such-protocol") {
            EXPECT_FALSE(up);
          } else if (p != "mv-download-protocol") {  // download: refused while the last one is closing
            EXPECT_TRUE(up) << p << ": " << c.error();
          }
          if (up && p == "mv-liveview-protocol") c.send_text(R"({"liveview":"ON"})");
          if (up && p == "mv-mrp-listener-protocol") c.send_text(R"({"action":"notify","fields":["ALL"]})");
          if (up && i % 4 == 1) c.close();  // else dropped by the destructor
          break;
        }
        default: raw_exchange(PORT, "", 0ms);  // connect and hang up
      }
    }
  };
  churn(100);  // lws's pools and the allocator settle
  ASSERT_TRUE(descriptors_back_to(1 << 20));
  const int fds_before = server_fds();
  const long rss_before = server_rss_kib();
  for (int round = 0; round < 8; ++round) churn(100);
  const long rss_after = server_rss_kib();
  const bool fds_back = descriptors_back_to(fds_before);
  std::printf("[ measured ] 800 connections: descriptors %d before, %d after; RSS %ld KiB before, %ld KiB after\n",
              fds_before, server_fds(), rss_before, rss_after);
  EXPECT_TRUE(fds_back);
  // AddressSanitizer keeps freed blocks in quarantine, so resident memory
  // grows with any allocation there; its leak check at the server's exit
  // (TearDown expects status 0) stands in for this bound.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << "resident memory grew with the churn";
#endif
  expect_others_unharmed();
  EXPECT_EQ(live.failures.load(), 0) << live.failure;
}

// ---------------------------------------------------------------------------
// Bytes that are no HTTP or no WebSocket

// Raw TCP: requests lws must refuse or answer with an error, connections
// cut off in the middle of a request.
TEST_F(ClientFaults, GarbageHttpRequestsHarmNobody) {
  start_live();
  ASSERT_FALSE(HasFatalFailure());
  const int baseline = server_fds();
  std::string binary(512, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37 + 11);
  const std::vector<std::string> requests = {
      binary,
      "GET / HTTP/9.9\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: x\r\nSec-WebSocket-Protocol: mv-liveview-protocol\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 99\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: mv-mrp-protocol\r\n\r\n",
      "GET / HTTP/1.1\r\nHo",  // cut off
      "\r\n\r\n\r\n",
      std::string("GET /\0index.html HTTP/1.1\r\nHost: x\r\n\r\n", 39),
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& r : requests) raw_exchange(PORT, r, 200ms);
  expect_others_unharmed();
  EXPECT_TRUE(descriptors_back_to(baseline));
}

// Malformed or oversized WebSocket frames on an established connection of
// each protocol: the bad connection may be closed, the others go on.
struct BadFrame {
  const char* name;
  std::string bytes;
};

class BadFrames : public ClientFaults, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadFrames, MalformedAndOversizedFramesHarmOnlyTheSender) {
  const std::string protocol = GetParam();
  start_live();
  ASSERT_FALSE(HasFatalFailure());
  const int baseline = server_fds();
  auto masked = [](uint8_t first, const std::string& payload, bool len64 = false) {
    return testsupport::masked_frame(first, payload, {1, 2, 3, 4}, len64);
  };
  const std::vector<BadFrame> frames = {
      {"unmasked text", std::string("\x81\x05hello", 7)},
      {"reserved bits", masked(0xF1, "x")},
      {"reserved opcode", masked(0x83, "x")},
      {"long ping", masked(0x89, std::string(200, 'p'))},
      {"fragmented ping", masked(0x09, "p")},
      {"continuation first", masked(0x80, "x")},
      {"new message inside a fragmented one", masked(0x01, "{") + masked(0x81, "}")},
      {"close with one byte", masked(0x88, "x")},
      {"2^63 byte length", std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04xyz", 18)},
      {"invalid UTF-8", masked(0x81, "\xC3\x28\xFF")},
      {"oversized text", masked(0x81, R"({"liveview":")" + std::string(300000, 'O') + "\"}")},
      {"oversized binary", masked(0x82, std::string(300000, '\x7B'))},
      {"cut off in the header", std::string("\x81\xFE\x01", 3)},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    WsClient bad(250ms);
    // A live view client may be the second one here: the healthy one is on.
    ASSERT_TRUE(wait_until([&] { return bad.connect(PORT, protocol); }, 10s)) << bad.error();
    if (protocol == "mv-liveview-protocol") {
      // In the middle of a frame, so the bad client goes while its session
      // holds a frame.
      ASSERT_TRUE(bad.send_text(R"({"liveview":"ON"})"));
      WsMessage header;
      ASSERT_EQ(bad.recv_message(header), WsResult::Ok) << bad.error();
    }
    bad.send_raw(f.bytes);
    // Whatever the server answers (a reply piece by piece, a close, or
    // nothing), the sender goes and the others go on.
    WsMessage m;
    for (int i = 0; i < 4 && bad.recv_message(m) == WsResult::Ok; ++i) {
    }
  }
  expect_others_unharmed();
  EXPECT_TRUE(descriptors_back_to(baseline));
  EXPECT_EQ(live.failures.load(), 0) << live.failure;
}

INSTANTIATE_TEST_SUITE_P(Protocols, BadFrames,
                         ::testing::Values("mv-mrp-protocol", "mv-mrp-listener-protocol", "mv-liveview-protocol",
                                           "mv-playback-protocol", "mv-download-protocol"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           name = name.substr(3, name.find("-protocol") - 3);
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------
// Leaving while a reply is being made

// A register client that goes away while the server is still working on
// its store (the camera refuses the control privilege, so the server
// retries it for about three seconds): the reply meets a dead connection,
// which is closed; nothing else notices beyond the wait itself.
TEST_F(ClientFaults, RegisterClientLeavingBeforeItsReplyHarmsNobody) {
  start_live();
  ASSERT_FALSE(HasFatalFailure());
  const int baseline = server_fds();
  cssim::SimFaults refuse;
  refuse.refuse_ccp = true;
  sim->set_faults(refuse);
  WsClient leaves;
  ASSERT_TRUE(leaves.connect(PORT, "mv-mrp-protocol")) << leaves.error();
  sim->clear_requests();
  ASSERT_TRUE(leaves.send_text(R"({"action":"store","fields":[{"F.0xA10":"9"}]})"));
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));  // the store is under way
  leaves.drop();
  // All 32 attempts at the privilege made: the reply goes to the dead
  // connection now.
  ASSERT_TRUE(wait_until(
      [&] {
        size_t attempts = 0;
        for (const auto& [reg, value] : sim->writes())
          if (reg == GIGE_REG_MOVREL_CCP && value == GIGE_MOVREL_CCP_CA_BE) ++attempts;
        return attempts >= 32;
      },
      10s));
  sim->set_faults({});
  expect_others_unharmed();
  EXPECT_TRUE(descriptors_back_to(baseline));
  EXPECT_EQ(sim->reg(0x0A10), 0u) << "a store went through without the privilege";
}

// ---------------------------------------------------------------------------
// A client that stops reading

// Playback: a client that never reads is dropped by the server once it has
// made no progress for the stall time; the one that reads keeps receiving
// whole frames, before and after.
TEST_F(ClientFaults, PlaybackClientThatStopsReadingIsDroppedAndTheOtherGoesOn) {
  cam.width = 640;
  cam.height = 480;
  cam.fps = 100;
  cam.recording_frames = 20;
  start_all({{GIGE_REG_PART_STATE, 3}, {GIGE_REG_CAMERA_STATE, 8}});
  ASSERT_FALSE(HasFatalFailure());
  FrameReader reader;
  ASSERT_TRUE(reader.client.connect(PORT, "mv-playback-protocol")) << reader.client.error();
  start_reading(reader);
  ASSERT_TRUE(more_frames(reader, 5)) << reader.failure;
  const int baseline = server_fds();
  WsClient stalled;
  ASSERT_TRUE(stalled.connect(PORT, "mv-playback-protocol")) << stalled.error();
  // The stalled client fills its socket, then holds the stream for at most
  // the stall time (5 s) before the server drops it.
  EXPECT_TRUE(wait_until([&] { return server_fds() <= baseline; }, 15s)) << "the stalled client is still connected";
  EXPECT_TRUE(more_frames(reader, 30, 15s)) << reader.failure;
  stop_reading(reader);
  EXPECT_EQ(reader.failures.load(), 0) << reader.failure;
}

}  // namespace
