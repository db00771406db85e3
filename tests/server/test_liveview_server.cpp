// Live view through the real mv_wss binary: the simulator is the camera
// (it fills the image ring when the local stream register says so), real
// WebSocket clients ask for frames, and every byte they receive is checked
// against the camera's test pattern.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cs_sim_camera.h"
#include "mv_cs_regs.h"
#include "stream_server_fixture.h"
#include "sim_image.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* PROTOCOL = "mv-liveview-protocol";
constexpr const char* ON = R"({"liveview":"ON"})";
constexpr const char* OFF = R"({"liveview":"OFF"})";

class LiveViewServer : public StreamServerTest {
 protected:
  // The simulator becomes the camera too; camera state 2 allows live view.
  void start_all(uint32_t width, uint32_t height, uint32_t fps = 100, int camera_state = 2) {
    cam.width = width;
    cam.height = height;
    cam.fps = fps;
    StreamServerTest::start_all({{GIGE_REG_CAMERA_STATE, static_cast<uint32_t>(camera_state)}});
  }

  size_t fragments_per_frame() const {
    // The 32-byte image header rides in front of the first fragment's
    // image bytes, so it adds no fragment.
    return (cssim::sim_image_bytes(cam.width, cam.height) + 65535) / 65536;
  }

  ::testing::AssertionResult connect_on(WsClient& c) {
    if (!c.connect(PORT, PROTOCOL)) return ::testing::AssertionFailure() << "connect: " << c.error();
    if (!c.send_text(ON)) return ::testing::AssertionFailure() << "send: " << c.error();
    return ::testing::AssertionSuccess();
  }
};

// ---------------------------------------------------------------------------
// The frame transfer format

TEST_F(LiveViewServer, AFrameThatFitsOneFragmentIsAHeaderAndOneUnfragmentedMessage) {
  start_all(64, 32);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  StreamFrame previous;
  for (int i = 0; i < 4; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f));
    ASSERT_EQ(f.fragments.size(), 1u);
    EXPECT_EQ(f.fragments[0].opcode, testsupport::WS_BINARY);
    EXPECT_TRUE(f.fragments[0].fin);
    // Numbered by the server, one up per image, whatever the camera's
    // numbers; the camera's images only ever move forward.
    if (i > 0) {
      EXPECT_EQ(f.number, previous.number + 1);
      EXPECT_GT(f.sequence, previous.sequence);
    }
    previous = f;
  }
}

TEST_F(LiveViewServer, AMultiFragmentFrameIsAHeaderAndOneFragmentedMessageOfTheFrameLength) {
  start_all(400, 500);  // 200000 pixels: four fragments
  ASSERT_EQ(fragments_per_frame(), 4u);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  for (int i = 0; i < 3; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f));
    ASSERT_EQ(f.fragments.size(), 4u);
    EXPECT_EQ(f.fragments[0].opcode, testsupport::WS_BINARY);
    EXPECT_FALSE(f.fragments[0].fin);
    EXPECT_EQ(f.fragments[0].payload.size(), 32u + 65536u) << "image header and a full fragment of pixels";
    for (size_t k = 1; k < 3; ++k) {
      EXPECT_EQ(f.fragments[k].opcode, testsupport::WS_CONTINUATION);
      EXPECT_FALSE(f.fragments[k].fin);
      EXPECT_EQ(f.fragments[k].payload.size(), 65536u);
    }
    EXPECT_EQ(f.fragments[3].opcode, testsupport::WS_CONTINUATION);
    EXPECT_TRUE(f.fragments[3].fin);
  }
}

// ---------------------------------------------------------------------------
// Client requests

TEST_F(LiveViewServer, OnJoinsAtTheNextFrameStart) {
  start_all(400, 500);
  // One client keeps the stream going, so the others ask in mid-frame.
  WsClient first;
  ASSERT_TRUE(connect_on(first));
  std::atomic<bool> done{false};
  std::thread keep_reading([&] {
    StreamFrame f;
    while (!done.load() && receive(first, f)) {
    }
  });
  for (int i = 0; i < 4; ++i) {
    WsClient late;
    ASSERT_TRUE(connect_on(late));
    StreamFrame f;
    ASSERT_TRUE(receive(late, f)) << "the first message was not the header of a whole frame";
    late.drop();
  }
  done = true;
  keep_reading.join();
}

TEST_F(LiveViewServer, NothingArrivesWithoutOn) {
  start_all(64, 32);
  WsClient watcher, silent;
  ASSERT_TRUE(connect_on(watcher));
  ASSERT_TRUE(silent.connect(PORT, PROTOCOL));
  StreamFrame f;
  ASSERT_TRUE(receive(watcher, f));
  ASSERT_TRUE(receive(watcher, f));
  silent.set_timeout(300ms);
  WsMessage m;
  EXPECT_EQ(silent.recv_message(m), WsResult::Timeout);
}

TEST_F(LiveViewServer, OffInMidFrameFinishesTheFrameThenStops) {
  start_all(400, 500, 20);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  for (int round = 0; round < 2; ++round) {
    WsMessage header;
    ASSERT_EQ(c.recv_message(header), WsResult::Ok) << c.error();
    ASSERT_EQ(header.data.size(), 12u);
    WsFrame first;
    ASSERT_EQ(c.recv_frame(first), WsResult::Ok) << c.error();
    ASSERT_FALSE(first.fin);
    ASSERT_TRUE(c.send_text(OFF));
    // The rest of this frame, to its final fragment.
    StreamFrame f;
    f.length = stream_be32(header.data, 4);
    f.number = stream_be32(header.data, 8);
    f.data = first.payload;
    for (WsFrame next; !next.fin;) {
      ASSERT_EQ(c.recv_frame(next), WsResult::Ok) << c.error();
      ASSERT_EQ(next.opcode, testsupport::WS_CONTINUATION);
      f.data += next.payload;
    }
    ASSERT_TRUE(check(f));
    // Then nothing (the OFF may have come just after the next frame began:
    // that one is then finished too, whole).
    c.set_timeout(400ms);
    WsMessage more;
    WsResult r = c.recv_message(more);
    if (r == WsResult::Ok) {
      ASSERT_EQ(more.data.size(), 12u) << "only a whole next frame may follow";
      StreamFrame extra;
      extra.length = stream_be32(more.data, 4);
      WsMessage data;
      c.set_timeout(3s);
      ASSERT_EQ(c.recv_message(data), WsResult::Ok);
      extra.data = data.data;
      ASSERT_TRUE(check(extra));
      c.set_timeout(400ms);
      r = c.recv_message(more);
    }
    EXPECT_EQ(r, WsResult::Timeout);
    c.set_timeout(3s);
    ASSERT_TRUE(c.send_text(ON));  // and again
  }
}

TEST_F(LiveViewServer, TwoClientsReceiveTheSameFrames) {
  start_all(300, 300);
  WsClient a, b;
  ASSERT_TRUE(connect_on(a));
  ASSERT_TRUE(connect_on(b));
  std::map<uint32_t, std::string> seen_a, seen_b;
  std::thread reader_b([&] {
    StreamFrame f;
    for (int i = 0; i < 8 && receive(b, f); ++i) seen_b[f.number] = f.data;
  });
  StreamFrame f;
  for (int i = 0; i < 8 && receive(a, f); ++i) seen_a[f.number] = f.data;
  reader_b.join();
  int common = 0;
  for (const auto& [number, data] : seen_a) {
    auto it = seen_b.find(number);
    if (it == seen_b.end()) continue;
    ++common;
    EXPECT_TRUE(it->second == data) << "frame " << number << " differs";
  }
  EXPECT_GE(common, 6);
}

TEST_F(LiveViewServer, BadInputIsIgnoredAndTheConnectionGoesOn) {
  start_all(64, 32);
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  const std::string inputs[] = {
      "hello",
      "{",
      "{\"liveview\":}",
      "{\"liveview\":\"on\"}",  // case matters
      "{\"liveview\":\"Off\"}",
      "{\"liveview\":\"\"}",
      "{\"liveview\":\"X\"}",
      "{\"liveview\":7}",
      "{\"other\":\"ON\"}",
      "{\"liveview\":{\"nested\":\"ON\"}}",
      std::string("{\"liveview\"\0:\"ON\"}", 18),
      "[\"liveview\",\"ON\"]",
      std::string(100000, 'x'),  // longer than the receive buffer
      "{\"liveview\":\"" + std::string(5000, 'O') + "\"}",
      "",
  };
  for (const std::string& in : inputs) ASSERT_TRUE(c.send_text(in)) << c.error();
  ASSERT_TRUE(c.send_binary(std::string("\x00\xff\x7f{\"liveview\":", 14)));
  ASSERT_TRUE(c.send_fragmented(testsupport::WS_TEXT, {"{\"livev", "iew\":\"OFF\"}"}));
  // None of that turned streaming on.
  c.set_timeout(300ms);
  WsMessage m;
  EXPECT_EQ(c.recv_message(m), WsResult::Timeout);
  EXPECT_TRUE(stream_writes().empty());
  EXPECT_GE(server->count_containing("JSON parse: "), 3);
  // The connection still works.
  c.set_timeout(3s);
  ASSERT_TRUE(c.send_text("{\"liveview\":\"ONLINE\"}"));  // a prefix is enough
  StreamFrame f;
  ASSERT_TRUE(receive(c, f));
}

// ---------------------------------------------------------------------------
// Local streaming follows the listeners and the camera state

TEST_F(LiveViewServer, TheFirstListenerSwitchesLocalStreamingOnAndTheLastOneOff) {
  start_all(64, 32);
  WsClient a, b;
  ASSERT_TRUE(a.connect(PORT, PROTOCOL));
  ASSERT_TRUE(b.connect(PORT, PROTOCOL));
  EXPECT_TRUE(stream_writes().empty()) << "connecting is not listening";
  ASSERT_TRUE(a.send_text(ON));
  ASSERT_TRUE(wait_stream_writes({4}));
  ASSERT_TRUE(b.send_text(ON));
  ASSERT_TRUE(a.send_text(ON));  // a second ON counts once
  StreamFrame f;
  ASSERT_TRUE(receive(b, f));
  ASSERT_TRUE(a.send_text(OFF));
  ASSERT_TRUE(receive(b, f));
  EXPECT_EQ(stream_writes(), std::vector<uint32_t>{4}) << "a listener is left";
  b.drop();  // the last listener leaves by closing
  ASSERT_TRUE(wait_stream_writes({4, 0}));
  EXPECT_EQ(sim->reg(GIGE_REG_LOCALSTREAM_CONTROL), 0u);
  // And the next first listener switches it on again.
  ASSERT_TRUE(a.send_text(ON));
  ASSERT_TRUE(wait_stream_writes({4, 0, 4}));
  ASSERT_TRUE(receive(a, f));
}

TEST_F(LiveViewServer, CameraState3SwitchesLocalStreamingOffAndBackOn) {
  start_all(64, 32);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  StreamFrame f;
  ASSERT_TRUE(receive(c, f));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  ASSERT_TRUE(wait_stream_writes({4, 0}));
  // The camera has stopped: whatever was still on its way ends, then silence.
  c.set_timeout(300ms);
  WsMessage m;
  while (c.recv_message(m) == WsResult::Ok) {
  }
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  ASSERT_TRUE(wait_stream_writes({4, 0, 4}));
  // The session kept its state: frames come again without a new ON.
  c.set_timeout(5s);
  ASSERT_TRUE(receive(c, f));
}

TEST_F(LiveViewServer, ACameraStateThatForbidsLiveViewKeepsLocalStreamingOff) {
  start_all(64, 32, 100, 3);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  c.set_timeout(300ms);
  WsMessage m;
  EXPECT_EQ(c.recv_message(m), WsResult::Timeout);
  EXPECT_TRUE(stream_writes().empty());
  sim->set_reg(GIGE_REG_CAMERA_STATE, 1);
  ASSERT_TRUE(wait_stream_writes({4}));
  c.set_timeout(5s);
  StreamFrame f;
  ASSERT_TRUE(receive(c, f));
}

TEST_F(LiveViewServer, ACameraStateEventDuringTheFirstListenersReadIsNotUndoneByTheReadValue) {
  start_all(64, 32, 100, 3);
  auto camera_state_reads = [&] {
    size_t n = 0;
    for (const cs_msg& r : sim->requests())
      if (r.command() == GIGE_MSG_READREG_CMD && r.payload_u32(0) == GIGE_REG_CAMERA_STATE) ++n;
    return n;
  };
  // The connection reads the camera state once; the read that matters is
  // the one the first ON makes.
  WsClient c;
  const size_t before = camera_state_reads();
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  ASSERT_TRUE(wait_until([&] { return camera_state_reads() > before; }, 5s));
  // That read is answered late, with the value the state had when it was
  // asked (3); in between the camera goes to state 4 and says so in an
  // event that arrives first.
  std::atomic<bool> hooked{false};
  std::thread changer;
  sim->set_request_hook([&](const cs_msg& req) {
    if (req.command() != GIGE_MSG_READREG_CMD || req.payload_u32(0) != GIGE_REG_CAMERA_STATE ||
        hooked.exchange(true))
      return;
    cssim::SimFaults slow = sim->faults();
    slow.delay_ms = 300;
    sim->set_faults(slow);
    const size_t recorded = sim->request_count() + 1;
    changer = std::thread([this, recorded] {
      if (!sim->wait_for_requests(recorded, 5s)) return;  // the late answer is made by now
      sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
      sim->set_faults({});
    });
  });
  ASSERT_TRUE(c.send_text(ON));
  ASSERT_TRUE(wait_until([&] { return hooked.load(); }, 5s));
  EXPECT_TRUE(wait_stream_writes({4}));
  StreamFrame f;
  EXPECT_TRUE(receive(c, f));
  if (changer.joinable()) changer.join();
}

// ---------------------------------------------------------------------------
// Clients and faults that must not harm the others

TEST_F(LiveViewServer, ClientsLeavingOrStoppingInMidFrameLeaveTheOthersUnharmed) {
  start_all(640, 480, 200);  // five fragments a frame
  WsClient stays;
  ASSERT_TRUE(connect_on(stays));
  stays.set_timeout(10s);
  std::atomic<int> wanted{1 << 30};
  std::atomic<int> got{0};
  std::atomic<bool> ok{true};
  std::thread reader([&] {
    StreamFrame f, previous;
    while (got.load() < wanted.load()) {
      // Whole, valid frames in rising order; a reader slowed down (by a
      // sanitizer, say) may be handed the newest frame and skip some.
      if (!receive(stays, f) || (got.load() > 0 && f.number <= previous.number)) {
        ok = false;
        return;
      }
      previous = f;
      ++got;
    }
  });
  // Leaving without a close handshake in the middle of frames.
  for (int i = 0; i < 3; ++i) {
    WsClient leaves;
    ASSERT_TRUE(connect_on(leaves));
    WsMessage header;
    ASSERT_EQ(leaves.recv_message(header), WsResult::Ok);
    WsFrame part;
    ASSERT_EQ(leaves.recv_frame(part), WsResult::Ok);
    leaves.drop();
  }
  // One that stops reading altogether: the others go on meanwhile.
  WsClient stuck;
  ASSERT_TRUE(connect_on(stuck));
  const int before = got.load();
  ASSERT_TRUE(wait_until([&] { return got.load() >= before + 60 || !ok.load(); }, 15s));
  wanted = 0;
  reader.join();
  EXPECT_TRUE(ok.load());
}

TEST_F(LiveViewServer, ARingServerFaultDropsTheClientsWhoCanComeBack) {
  start_all(400, 500);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  StreamFrame f;
  ASSERT_TRUE(receive(c, f));
  sim->set_reg(cssim::CSSIM_REG_RING_FAULT, 1);
  // Every connection of the protocol goes; what arrived before is whole.
  c.set_timeout(5s);
  ASSERT_TRUE(c.wait_closed());
  ASSERT_TRUE(server->wait_for_line("LSSM Server has declared a fault"));
  sim->set_reg(cssim::CSSIM_REG_RING_FAULT, 0);
  WsClient again;
  ASSERT_TRUE(connect_on(again));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(again, f));
}

TEST_F(LiveViewServer, TheSimulatorStoppingLeavesWholeFramesAndAServerThatStops) {
  start_all(400, 500);
  WsClient c;
  ASSERT_TRUE(connect_on(c));
  StreamFrame f;
  ASSERT_TRUE(receive(c, f));
  WsMessage header;
  ASSERT_EQ(c.recv_message(header), WsResult::Ok);
  WsFrame part;
  ASSERT_EQ(c.recv_frame(part), WsResult::Ok);  // in the middle of a frame
  sim->stop();
  // The frame in progress is finished from the image already taken.
  std::string rest = part.payload;
  for (WsFrame next; !next.fin;) {
    ASSERT_EQ(c.recv_frame(next), WsResult::Ok) << c.error();
    rest += next.payload;
  }
  StreamFrame last;
  last.length = stream_be32(header.data, 4);
  last.data = rest;
  EXPECT_TRUE(check(last));
  // TearDown stops the server and expects a clean exit.
}

}  // namespace
