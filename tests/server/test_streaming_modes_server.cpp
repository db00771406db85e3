// The three streaming protocols together through the real mv_wss binary:
// the camera's ring mode moves between live view, playback and download
// while clients of all three are connected. Each client is read all the
// time on its own thread; every frame it receives must be whole and
// correct, each protocol's clients must receive frames in their mode, and
// the server must stop cleanly at the end (no ring slot left held, no
// deadlock).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "stream_server_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

class StreamingModes : public StreamServerTest {
 protected:
  // Reads whole frames from one client until told to stop; counts them.
  struct Reader {
    WsClient client;
    std::atomic<int> frames{0};
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void read_frames(Reader& r) {
    r.client.set_timeout(200ms);
    while (!r.stop.load()) {
      WsMessage header;
      const WsResult res = r.client.recv_message(header);
      if (res == WsResult::Timeout) continue;
      if (res != WsResult::Ok) {
        if (!r.stop.load()) ADD_FAILURE() << "connection lost: " << testsupport::to_string(res);
        return;
      }
      if (header.data.size() != 12 || header.data.compare(0, 4, "MOvr") != 0) {
        ADD_FAILURE() << "not a frame header: " << header.data.size() << " bytes";
        return;
      }
      StreamFrame f;
      f.length = stream_be32(header.data, 4);
      f.number = stream_be32(header.data, 8);
      WsMessage data;
      r.client.set_timeout(5s);
      if (r.client.recv_message(data) != WsResult::Ok) {
        ADD_FAILURE() << "no frame data";
        return;
      }
      r.client.set_timeout(200ms);
      f.data = std::move(data.data);
      if (!check(f)) return;
      ++r.frames;
    }
  }

  void start_reading(Reader& r) { r.thread = std::thread([this, &r] { read_frames(r); }); }
  static void stop_reading(Reader& r) {
    r.stop = true;
    if (r.thread.joinable()) r.thread.join();
  }
  // More frames on `r` than `before`.
  static bool more_frames(Reader& r, int before) {
    return wait_until([&] { return r.frames.load() > before; }, 10s);
  }
};

TEST_F(StreamingModes, SwitchingTheRingModeWithClientsOfAllThreeKeepsEveryFrameWhole) {
  cam.width = 400;
  cam.height = 500;  // four fragments per frame, so mode changes fall inside frames
  cam.fps = 100;
  cam.recording_frames = 40;
  start_all({{GIGE_REG_CAMERA_STATE, 2}});
  Reader live, playback, download;
  ASSERT_TRUE(live.client.connect(PORT, "mv-liveview-protocol")) << live.client.error();
  ASSERT_TRUE(live.client.send_text(R"({"liveview":"ON"})"));
  ASSERT_TRUE(playback.client.connect(PORT, "mv-playback-protocol")) << playback.client.error();
  ASSERT_TRUE(download.client.connect(PORT, "mv-download-protocol")) << download.client.error();
  start_reading(live);
  start_reading(playback);
  start_reading(download);

  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(more_frames(live, live.frames.load())) << "live view, round " << round;
    // Ready for playback: playback takes local streaming over from live view.
    sim->set_reg(GIGE_REG_PART_STATE, 3);
    sim->set_reg(GIGE_REG_CAMERA_STATE, 8);
    EXPECT_TRUE(more_frames(playback, playback.frames.load())) << "playback, round " << round;
    // Download mode overrides the local stream.
    sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
    EXPECT_TRUE(more_frames(download, download.frames.load())) << "download, round " << round;
    sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 0);
    EXPECT_TRUE(more_frames(playback, playback.frames.load())) << "playback again, round " << round;
    // Back to live view.
    sim->set_reg(GIGE_REG_PART_STATE, 0);
    sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  }
  EXPECT_TRUE(more_frames(live, live.frames.load())) << "live view at the end";
  stop_reading(live);
  stop_reading(playback);
  stop_reading(download);
  // TearDown: the server stops on SIGTERM within its bound, status 0.
}

}  // namespace
