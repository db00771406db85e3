// Download through the real mv_wss binary: the simulated camera puts its
// recording into the image ring in download mode (oldest first, each image
// gone once released), and one client at a time receives every image.
#include <chrono>
#include <vector>

#include "stream_server_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* PROTOCOL = "mv-download-protocol";

class DownloadServer : public StreamServerTest {
 protected:
  void enter_download_mode() { sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 1); }

  // Connects, retrying while the server may still be closing a previous
  // download client (a client refused meanwhile is closed right after its
  // upgrade, with code 1013).
  ::testing::AssertionResult connect_when_free(WsClient& c) {
    if (wait_until([&] { return c.connect(PORT, PROTOCOL) && !c.turned_away(200ms); }, 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "download client refused for 10 s: " << c.error();
  }
};

// Single-fragment and four-fragment images: every recorded image arrives once,
// oldest first, numbered as the ring numbers it, each byte as recorded.
struct RecordingCase {
  uint32_t width, height;
  uint32_t frames;
  int32_t first_frame;
};

class DownloadRecording : public DownloadServer, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(DownloadRecording, EveryRecordedImageArrivesOnceOldestFirstWithTheRingsFrameNumbers) {
  const RecordingCase rc = GetParam();
  cam.width = rc.width;
  cam.height = rc.height;
  cam.recording_frames = rc.frames;
  cam.recording_first_frame = rc.first_frame;
  start_all();
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  // Nothing before download mode.
  EXPECT_TRUE(silent(c, 300ms));
  enter_download_mode();
  for (uint32_t i = 0; i < rc.frames; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f)) << "image " << i;
    EXPECT_EQ(f.number, static_cast<uint32_t>(rc.first_frame) + i);
    EXPECT_EQ(f.sequence, static_cast<uint32_t>(rc.first_frame) + i);
    EXPECT_EQ(f.fragments.size(), (cssim::sim_image_bytes(cam.width, cam.height) + 65535) / 65536);
  }
  EXPECT_TRUE(silent(c, 400ms)) << "more than the recording arrived";
  EXPECT_EQ(sim->camera()->downloads_put(), rc.frames);
  // The download touches no camera register.
  EXPECT_TRUE(stream_writes().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, DownloadRecording,
                         ::testing::Values(RecordingCase{64, 32, 12, 500}, RecordingCase{400, 500, 6, 70000}));

TEST_F(DownloadServer, ASecondClientIsRefusedWithACloseAndAcceptedAfterTheFirstClosesAndGoesOnWithoutAGap) {
  cam.width = 64;
  cam.height = 32;
  cam.recording_frames = 20;  // more than the stream holds (FrameChannel::CAPACITY) when the first leaves
  start_all();
  WsClient first;
  ASSERT_TRUE(first.connect(PORT, PROTOCOL)) << first.error();
  for (int attempt = 0; attempt < 2; ++attempt) {
    WsClient second;
    ASSERT_TRUE(second.connect(PORT, PROTOCOL));
    WsMessage m;
    EXPECT_EQ(second.recv_message(m), WsResult::Closed);
    EXPECT_EQ(m.close_code, 1013) << "try again later";
  }
  // The refusals left the first client its download.
  enter_download_mode();
  StreamFrame f;
  ASSERT_TRUE(receive(first, f));
  EXPECT_EQ(f.number, 1u);
  ASSERT_TRUE(first.close());
  first.wait_closed();
  WsClient next;
  ASSERT_TRUE(connect_when_free(next));
  // Images already sent to the first client may have gone with it (it
  // never read them); from the first one the next client gets, the rest of
  // the recording follows without a gap.
  ASSERT_TRUE(receive(next, f));
  EXPECT_GT(f.number, 1u);
  for (uint32_t expected = f.number + 1; expected <= 20; ++expected) {
    ASSERT_TRUE(receive(next, f)) << "image " << expected;
    EXPECT_EQ(f.number, expected);
  }
  EXPECT_TRUE(silent(next, 300ms));
}

TEST_F(DownloadServer, NoImageLeavesTheRingWhileNoClientIsConnected) {
  cam.width = 64;
  cam.height = 32;
  cam.recording_frames = 40;
  start_all();
  enter_download_mode();
  // The camera fills its ring and waits for room; the server takes nothing.
  ASSERT_TRUE(wait_until([&] { return sim->camera()->downloads_put() > 0; }, 5s));
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  for (uint32_t expected = 1; expected <= 40; ++expected) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f)) << "image " << expected;
    ASSERT_EQ(f.number, expected);
  }
}

TEST_F(DownloadServer, WhatAClientSendsIsIgnored) {
  cam.width = 64;
  cam.height = 32;
  cam.recording_frames = 3;
  start_all();
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  ASSERT_TRUE(c.send_text(R"({"download":"OFF"})"));
  ASSERT_TRUE(c.send_binary(std::string(5000, '\xff')));
  enter_download_mode();
  for (uint32_t i = 1; i <= 3; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(c, f));
    EXPECT_EQ(f.number, i);
  }
}

TEST_F(DownloadServer, AClientLeavingInMidImageLeavesItToTheNextClientWhole) {
  // Far larger than the socket buffers can hold (4 MiB at most on the
  // sending side here, and the receiving window stays small for a client
  // that stops reading): the server cannot have sent the whole first image
  // when its client leaves after the first part.
  cam.width = 4096;
  cam.height = 3000;
  cam.recording_frames = 3;
  start_all();
  {
    WsClient first;
    ASSERT_TRUE(first.connect(PORT, PROTOCOL)) << first.error();
    enter_download_mode();
    WsMessage header;
    ASSERT_EQ(first.recv_message(header), WsResult::Ok) << first.error();
    ASSERT_EQ(header.data.size(), 12u);
    WsFrame part;
    ASSERT_EQ(first.recv_frame(part), WsResult::Ok) << first.error();
    ASSERT_FALSE(part.fin);
    first.drop();
  }
  WsClient next;
  ASSERT_TRUE(connect_when_free(next));
  // The abandoned image went back to the ring: the next client receives
  // the whole recording, oldest first, each image whole.
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    StreamFrame f;
    ASSERT_TRUE(receive(next, f)) << "image " << expected << server->output();
    EXPECT_EQ(f.number, expected);
  }
  EXPECT_TRUE(server->wait_for_line("LSSM Client has declared a fault", 5s));
}

}  // namespace
