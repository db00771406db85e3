// Live view keeps a slow viewer's frames fresh: through the real mv_wss
// binary and the simulator as the camera, a viewer that reads slowly on
// purpose gets frames whose capture time is only a little older than its
// own reading pace, because the server skips to the newest frame for it
// instead of letting old frames wait in the socket's buffer; a fast
// viewer beside it goes on at the camera's pace.
//
// The age of a frame is the time from its capture (the image header's
// capture time, the camera's realtime clock) to the arrival of its last
// byte at the client. The slow viewer keeps its own receive buffer small,
// as a client that wants fresh frames does, so what it reads late is what
// the server queued for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_image.h"
#include "stream_server_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* PROTOCOL = "mv-liveview-protocol";
constexpr const char* ON = R"({"liveview":"ON"})";
constexpr int FPS = 30;
constexpr double PERIOD_MS = 1000.0 / FPS;

double realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string joined(const std::vector<double>& v) {
  std::ostringstream out;
  for (double x : v) out << " " << static_cast<long>(x);
  return out.str();
}

class LiveViewFresh : public StreamServerTest {
 protected:
  void start_camera(uint32_t width, uint32_t height) {
    cam.width = width;
    cam.height = height;
    cam.fps = FPS;
    StreamServerTest::start_all({{GIGE_REG_CAMERA_STATE, 2}});
  }

  ::testing::AssertionResult connect_on(WsClient& c) {
    if (!c.connect(PORT, PROTOCOL)) return ::testing::AssertionFailure() << "connect: " << c.error();
    if (!c.send_text(ON)) return ::testing::AssertionFailure() << "send: " << c.error();
    return ::testing::AssertionSuccess();
  }

  // The next frame, checked whole; when its last byte arrived (realtime,
  // ms, taken before the pixels are checked) and its age then.
  bool receive_aged(WsClient& c, StreamFrame& f, double& arrived, double& age_ms) {
    WsMessage header, data;
    if (c.recv_message(header) != WsResult::Ok || header.data.size() != 12 || c.recv_message(data) != WsResult::Ok) {
      ADD_FAILURE() << "no whole frame: " << c.error();
      return false;
    }
    arrived = realtime_ms();
    f.length = stream_be32(header.data, 4);
    f.number = stream_be32(header.data, 8);
    f.data = std::move(data.data);
    cssim::SimImageHeader h;
    if (!cssim::decode_sim_header(reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size(), h)) {
      ADD_FAILURE() << "frame " << f.number << ": no image header";
      return false;
    }
    age_ms = arrived - static_cast<double>(h.timestamp_ns) / 1e6;
    return check(f);
  }
};

// The slow viewer reads a frame, then spends 0.3 s on it before it reads
// on: at 1280x720 the kernel's send buffer would grow to hold four frames
// and more for it, each a pause old. A fresh frame is at most a frame
// period old when the server starts it (the newest), waits behind the
// small queue the kernel keeps while the viewer pauses, and arrives soon
// after the viewer reads on; so its age stays under two frame periods plus
// the viewer's own time from the frame before to this one. The median is
// compared, so one scheduling hiccup on a loaded machine (or under a
// sanitizer) does not decide; a queue of old frames shows in every frame.
// Both viewers keep their receive buffers small, so what is measured is
// what the server queues; the fast one shows that the slow one costs it
// neither frames nor freshness.
TEST_F(LiveViewFresh, ASlowViewerGetsFreshFramesAndAFastOneBesideItKeepsItsPace) {
  start_camera(1280, 720);
  constexpr auto PAUSE = 300ms;      // the slow viewer's time on each frame
  constexpr int SLOW_FRAMES = 10;    // the first two only fill the pipeline
  constexpr double MARGIN_MS = 120;  // a loaded machine, a sanitizer build
  WsClient slow(5s), fast(5s);
  slow.set_receive_buffer(128 * 1024);
  fast.set_receive_buffer(128 * 1024);
  ASSERT_TRUE(connect_on(fast));
  ASSERT_TRUE(connect_on(slow));

  std::atomic<bool> done{false};
  std::atomic<bool> fast_ok{true};
  std::vector<double> fast_ages;  // the fast reader's until it is joined
  std::thread fast_reader([&] {
    StreamFrame f;
    double arrived = 0, age = 0;
    while (!done.load()) {
      if (!receive_aged(fast, f, arrived, age)) {
        fast_ok = false;
        return;
      }
      fast_ages.push_back(age);
    }
  });

  // Per frame: its age less the viewer's own time from the frame before
  // to this one (checking that one, the pause, reading this one).
  std::vector<double> ages, excess;
  bool slow_ok = true;
  double last_arrival = 0;
  StreamFrame f;
  for (int i = 0; i < SLOW_FRAMES && slow_ok; ++i) {
    double arrived = 0, age = 0;
    slow_ok = receive_aged(slow, f, arrived, age);
    if (slow_ok && i >= 2) {
      ages.push_back(age);
      excess.push_back(age - (arrived - last_arrival));
    }
    last_arrival = arrived;
    std::this_thread::sleep_for(PAUSE);  // load: a viewer slow on purpose
  }
  done = true;
  fast_reader.join();
  ASSERT_TRUE(slow_ok);
  ASSERT_TRUE(fast_ok.load());

  EXPECT_LT(median(excess), 2 * PERIOD_MS + MARGIN_MS)
      << "slow viewer: frame ages (ms)" << joined(ages) << "; beyond its own time" << joined(excess);
  // The fast viewer took far more frames meanwhile, as fresh as the camera
  // makes them.
  EXPECT_GE(fast_ages.size(), 3u * SLOW_FRAMES) << "fast viewer's frame ages (ms)" << joined(fast_ages);
  EXPECT_LT(median(fast_ages), 2 * PERIOD_MS + MARGIN_MS) << "fast viewer's frame ages (ms)" << joined(fast_ages);
}

}  // namespace
