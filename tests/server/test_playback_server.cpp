// Playback through the real mv_wss binary: the simulated camera plays its
// recording into the image ring while local streaming is 1 or 2, and the
// clients of "mv-playback-protocol" receive the frames while the camera is
// ready for playback (camera state 8, part state 3).
#include <atomic>
#include <chrono>
#include <vector>

#include "stream_server_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;

namespace {

constexpr const char* PROTOCOL = "mv-playback-protocol";
constexpr uint32_t FIRST_FRAME = 300;
constexpr uint32_t RECORDED = 10;

class PlaybackServer : public StreamServerTest {
 protected:
  void SetUp() override {
    StreamServerTest::SetUp();
    cam.width = 64;
    cam.height = 32;
    cam.fps = 100;
    cam.recording_frames = RECORDED;
    cam.recording_first_frame = static_cast<int32_t>(FIRST_FRAME);
  }

  void make_ready() {
    sim->set_reg(GIGE_REG_PART_STATE, 3);
    sim->set_reg(GIGE_REG_CAMERA_STATE, 8);
  }

  // A played-back frame: whole, and one of the recording.
  void expect_recorded_frame(WsClient& c) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f));
    EXPECT_GE(f.number, FIRST_FRAME);
    EXPECT_LT(f.number, FIRST_FRAME + RECORDED);
    EXPECT_EQ(f.sequence, f.number) << "the ring's frame number of the recorded image";
  }
};

// The playback mode is bit 0 of PB control: local streaming 1 or 2.
class PlaybackMode : public PlaybackServer, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PlaybackMode, AClientWaitsUnheardUntilTheCameraIsReadyThenReceivesTheRecording) {
  const uint32_t pb_control = GetParam();
  const uint32_t stream_value = 1 + (pb_control & 1);
  start_all({{GIGE_REG_PB_CONTROL, pb_control}});
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  EXPECT_TRUE(silent(c, 300ms));
  EXPECT_TRUE(stream_writes().empty()) << "local streaming switched for a camera that is not ready";
  make_ready();
  ASSERT_TRUE(wait_stream_writes({stream_value}));
  EXPECT_TRUE(wait_until([&] { return sim->camera()->ring_mode() == static_cast<int>(stream_value); }, 5s));
  for (int i = 0; i < 4; ++i) expect_recorded_frame(c);
  // The last listener leaving switches it off.
  ASSERT_TRUE(c.close());
  c.wait_closed();
  EXPECT_TRUE(wait_stream_writes({stream_value, 0}));
}

INSTANTIATE_TEST_SUITE_P(Bit0, PlaybackMode, ::testing::Values(0u, 1u, 0xFEu, 0x101u));

TEST_F(PlaybackServer, CameraStateOrPartStateNotReadyKeepsLocalStreamingOff) {
  // Each half of the condition alone is not enough.
  start_all({{GIGE_REG_CAMERA_STATE, 8}, {GIGE_REG_PART_STATE, 2}});
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  sim->set_reg(GIGE_REG_PART_STATE, 3);
  EXPECT_TRUE(silent(c, 300ms));
  EXPECT_TRUE(stream_writes().empty());
  sim->set_reg(GIGE_REG_CAMERA_STATE, 8);
  ASSERT_TRUE(wait_stream_writes({1}));
  expect_recorded_frame(c);
  // Leaving the ready state with a listener switches off.
  sim->set_reg(GIGE_REG_PART_STATE, 1);
  ASSERT_TRUE(wait_stream_writes({1, 0}));
}

TEST_F(PlaybackServer, ACameraStateEventDuringTheFirstReadOfTheRegistersIsNotLost) {
  // The camera becomes ready after the server has read the camera state
  // and before it has read the other two registers: its event comes while
  // the first read is still going on.
  std::atomic<bool> fired{false};
  before_server = [&](cssim::CameraServerSim& camera) {
    camera.set_request_hook([&fired, &camera](const cs_msg& req) {
      if (req.command() == GIGE_MSG_READREG_CMD && req.payload_u32(0) == GIGE_REG_PB_CONTROL &&
          !fired.exchange(true))
        camera.set_reg(GIGE_REG_CAMERA_STATE, 8);
    });
  };
  start_all({{GIGE_REG_PART_STATE, 3}});
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  ASSERT_TRUE(wait_until([&] { return fired.load(); }, 5s)) << "the server never read the registers";
  ASSERT_TRUE(wait_stream_writes({1}));
  expect_recorded_frame(c);
}

TEST_F(PlaybackServer, Bit0OfPbControlTogglingRewritesLocalStreamingOnlyWithAListener) {
  start_all();
  make_ready();
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  ASSERT_TRUE(wait_stream_writes({1}));
  sim->set_reg(GIGE_REG_PB_CONTROL, 1);
  ASSERT_TRUE(wait_stream_writes({1, 2}));
  // Other bits alone change nothing.
  sim->set_reg(GIGE_REG_PB_CONTROL, 0x81);
  sim->set_reg(GIGE_REG_PB_CONTROL, 0);
  ASSERT_TRUE(wait_stream_writes({1, 2, 1}));
  expect_recorded_frame(c);
  ASSERT_TRUE(c.close());
  c.wait_closed();
  ASSERT_TRUE(wait_stream_writes({1, 2, 1, 0}));
  // The next first client switches it on again, in the current mode.
  WsClient again;
  ASSERT_TRUE(again.connect(PORT, PROTOCOL)) << again.error();
  ASSERT_TRUE(wait_stream_writes({1, 2, 1, 0, 1}));
  expect_recorded_frame(again);
}

TEST_F(PlaybackServer, AClientLeavingInMidFrameLeavesTheOthersUnharmed) {
  cam.width = 400;
  cam.height = 500;  // four fragments per frame
  cam.fps = 50;
  start_all();
  make_ready();
  WsClient a, b;
  ASSERT_TRUE(a.connect(PORT, PROTOCOL)) << a.error();
  ASSERT_TRUE(b.connect(PORT, PROTOCOL)) << b.error();
  ASSERT_TRUE(wait_stream_writes({1})) << "written once, for the first client";
  for (int round = 0; round < 3; ++round) {
    WsClient leaver;
    ASSERT_TRUE(leaver.connect(PORT, PROTOCOL)) << leaver.error();
    testsupport::WsMessage header;
    ASSERT_EQ(leaver.recv_message(header), testsupport::WsResult::Ok) << leaver.error();
    testsupport::WsFrame part;
    ASSERT_EQ(leaver.recv_frame(part), testsupport::WsResult::Ok) << leaver.error();
    leaver.drop();
    // Text from a client is ignored; its connection stays open.
    ASSERT_TRUE(b.send_text(R"({"liveview":"OFF"})"));
    // The others go on with whole recorded frames.
    expect_recorded_frame(a);
    expect_recorded_frame(b);
  }
  EXPECT_EQ(stream_writes(), std::vector<uint32_t>{1}) << "a client leaving while others listen writes nothing";
}

}  // namespace
