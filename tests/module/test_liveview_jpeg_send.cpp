// Compressed live view sessions under a real lws context in this process:
// the test's producer publishes the simulated camera's images, the
// protocol's own JPEG encoder runs, real WebSocket clients read. A
// compressed viewer that stops reading holds up nobody, raw or compressed,
// and is cut by the stall timer exactly as a raw one is.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <string>
#include <thread>

#include "mv_liveview_protocol.h"
#include "mv_metrics.h"
#include "sim_image.h"
#include "stream_send_fixture.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;

class LiveViewJpegSendTest : public StreamSendTest {
 protected:
  mvWSSLiveViewProtocol* live = nullptr;  // owned by the fixture

  void SetUp() override {
    live = new mvWSSLiveViewProtocol(&table[1]);
    start_service(live);
  }
};

// One whole frame: header message, then a data message that is the
// camera's image header and either its exact pixels (raw) or a JPEG of the
// scaled size. Its image number; 0 on any failure (the reason in `why`).
uint32_t read_frame(WsClient& c, int scale, std::string& why) {
  WsMessage header;
  WsMessage data;
  if (c.recv_message(header) != WsResult::Ok || header.data.size() != 12 || c.recv_message(data) != WsResult::Ok)
    return why = "no whole frame: " + c.error(), 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data.data());
  cssim::SimImageHeader h;
  if (!cssim::decode_sim_header(bytes, data.data.size(), h)) return why = "no image header", 0;
  const uint8_t* body = bytes + cssim::SIM_IMAGE_HEADER_SIZE;
  const size_t len = data.data.size() - cssim::SIM_IMAGE_HEADER_SIZE;
  if (scale == 0) {
    if (cssim::sim_pattern_mismatch(h.sequence, WIDTH, HEIGHT, 0, body, len) != cssim::sim_image_bytes(WIDTH, HEIGHT))
      return why = "raw pixels wrong", 0;
    return h.sequence;
  }
  tjhandle d = tjInitDecompress();
  int w = 0;
  int hh = 0;
  int sub = 0;
  int space = 0;
  const bool ok = tjDecompressHeader3(d, body, static_cast<unsigned long>(len), &w, &hh, &sub, &space) == 0;
  tjDestroy(d);
  if (!ok || static_cast<uint32_t>(w) != WIDTH / scale || static_cast<uint32_t>(hh) != HEIGHT / scale)
    return why = "not a JPEG of the scaled size", 0;
  return h.sequence;
}

// Reads frames until told to stop, counting the whole ones in rising order.
struct Reader {
  WsClient client;
  int scale = 0;  // 0: raw
  std::atomic<int> frames{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::string why;
  std::thread thread;

  void start() {
    client.set_timeout(10s);
    thread = std::thread([this] {
      uint32_t previous = 0;
      while (!stop.load()) {
        const uint32_t seq = read_frame(client, scale, why);
        if (seq == 0 || seq <= previous) {
          if (seq != 0) why = "frames out of order";
          failed = true;
          return;
        }
        previous = seq;
        ++frames;
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_F(LiveViewJpegSendTest, AStalledCompressedViewerHoldsUpNobodyAndIsCutByTheStallTime) {
  StreamingSession::set_stall_timeout_s(3);
  const uint64_t stalled_before = mv_metrics::registry().stalled_dropped[mv_metrics::LIVE_VIEW].get();
  Reader raw, jpeg;
  jpeg.scale = 2;
  WsClient stuck;
  ASSERT_TRUE(raw.client.connect(port, "mv-liveview-protocol")) << raw.client.error();
  ASSERT_TRUE(jpeg.client.connect(port, "mv-liveview-protocol")) << jpeg.client.error();
  ASSERT_TRUE(stuck.connect(port, "mv-liveview-protocol")) << stuck.error();
  // The stuck one asks for the largest frames, so its socket fills soon.
  ASSERT_TRUE(stuck.send_text(R"({"liveview":"ON","encoding":"jpeg","quality":100})"));
  ASSERT_TRUE(raw.client.send_text(R"({"liveview":"ON"})"));
  ASSERT_TRUE(jpeg.client.send_text(R"({"liveview":"ON","encoding":"jpeg","quality":70,"scale":2})"));
  start_camera_producer(WIDTH, HEIGHT);
  raw.start();
  jpeg.start();
  const auto stuck_closed = [&] { return logs.count_containing("Close Live View session") >= 1; };
  // Both go on while the stuck one holds its frame, and after it is cut.
  ASSERT_TRUE(wait_until(stuck_closed, 15s)) << "the stalled viewer was never cut";
  const int raw_at_cut = raw.frames.load();
  const int jpeg_at_cut = jpeg.frames.load();
  EXPECT_TRUE(wait_until([&] { return raw.frames.load() >= raw_at_cut + 10 && jpeg.frames.load() >= jpeg_at_cut + 10; },
                         10s) ||
              raw.failed.load() || jpeg.failed.load());
  raw.finish();
  jpeg.finish();
  EXPECT_FALSE(raw.failed.load()) << raw.why;
  EXPECT_FALSE(jpeg.failed.load()) << jpeg.why;
  // The stall time (3 s here) passed while both kept reading.
  EXPECT_GT(raw_at_cut, 10);
  EXPECT_GT(jpeg_at_cut, 10);
  EXPECT_EQ(mv_metrics::registry().stalled_dropped[mv_metrics::LIVE_VIEW].get() - stalled_before, 1u)
      << "cut by the stall timer";
  EXPECT_EQ(mv_metrics::registry().jpeg_viewers[mv_metrics::JPEG_WEBSOCKET].get(), 1)
      << "its place among the JPEG viewers went";
  stuck.drop();
}

}  // namespace
