// The download from held ring slots, end to end in this process: a real
// image ring (LssmServer) filled by a camera thread, the real acquisition
// thread, the download protocol on an lws server and a real WebSocket
// client. How many images the server holds at once, and what becomes of
// them when its client leaves in the middle of one or the ring declares a
// fault.
#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ring_names.h"
#include "lssm.h"
#include "lws_test_server.h"
#include "lssm_server.h"
#include "mv_acquisition.h"
#include "mv_download_protocol.h"
#include "mv_frame.h"
#include "mv_metrics.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr size_t IMAGE = 3 * 65536 + 5;  // four fragments
constexpr int IMAGES = 12;               // more than the ring's slots and the server's bound

std::vector<uint8_t> image_bytes(int number) {
  std::vector<uint8_t> v(IMAGE);
  for (size_t i = 0; i < IMAGE; ++i) v[i] = static_cast<uint8_t>(number * 29 + i * 7 + (i >> 10));
  return v;
}

uint64_t bytes_sent() { return mv_metrics::registry().bytes_sent[mv_metrics::DOWNLOAD].get(); }

// Back-pressure from a given count of bytes sent on: the server then holds
// still at an exact point of the stream, as for a client that stops reading.
std::atomic<uint64_t> g_choke_from{UINT64_MAX};
int choke_from_byte_count(lws* wsi) { return bytes_sent() >= g_choke_from.load() ? 1 : lws_send_pipe_choked(wsi); }

struct Counts {
  uint64_t delivered, released, abandoned;
  static Counts now() {
    const mv_metrics::Registry& r = mv_metrics::registry();
    return {r.download_delivered.get(), r.download_released.get(), r.download_abandoned.get()};
  }
};

class DownloadFramesTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  testsupport::UniqueRingNames ring_names{"dlf"};
  const lssm_names& names = ring_names.names;
  std::unique_ptr<LssmServer> ring;
  lws_protocols table[3] = {};
  std::unique_ptr<mvWSSDownloadProtocol> download;
  int port = 0;

  void SetUp() override {
    lssm_set_names(names);
    LssmServerConfig config;
    config.names = names;
    config.max_image_bytes = 4 * 65536;
    ring = LssmServer::create(config);
    ASSERT_TRUE(ring);
    ring->set_mode(LSSM_MODE_DOWNLOAD);
    table[0].name = "http";
    table[0].callback = lws_callback_http_dummy;
    download = std::make_unique<mvWSSDownloadProtocol>(&table[1]);
    // The service thread, as the program's main thread: the lws context,
    // the acquisition thread (made once the context is there, gone before
    // it), the consumer step once per pass.
    testsupport::LwsTestServer::Hooks hooks;
    hooks.created = [this](lws_context* /*ctx*/) {
      acquisition_ = std::make_unique<FrameAcquisition>(nullptr, nullptr, download.get());
      return acquisition_->running();
    };
    hooks.each_pass = [this] { download->process_consumer(); };
    hooks.destroying = [this] { acquisition_.reset(); };
    port = server_.start(table, hooks);
    ASSERT_GT(port, 0) << "lws context or acquisition thread not started";
  }

  void TearDown() override {
    stop_.store(true);
    if (camera_.joinable()) camera_.join();
    server_.stop();
    download.reset();
    set_pipe_choked_hook(nullptr);
  }

  // The camera records images 1 to IMAGES, waiting for room in the ring.
  void start_camera() {
    camera_ = std::thread([this] {
      for (int number = 1; number <= IMAGES && !stop_.load();) {
        if (ring->put_image({}, image_bytes(number), number, LssmWhenFull::WAIT, 100ms) == LssmPut::STORED) ++number;
      }
    });
  }

  ::testing::AssertionResult connect_when_free(WsClient& c) {
    // A client refused while the previous one is still closing is closed
    // right after its upgrade.
    if (wait_until([&] { return c.connect(port, mvWSSDownloadProtocol::NAME) && !c.turned_away(200ms); }, 5s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "download client refused for 5 s: " << c.error();
  }

  // One image whole: its header message, then its data message as the
  // camera recorded it. Its number, 0 on any failure (reported).
  static int receive_image(WsClient& c) {
    WsMessage header;
    if (c.recv_message(header) != WsResult::Ok || header.data.size() != 12) {
      ADD_FAILURE() << "no frame header: " << c.error();
      return 0;
    }
    uint32_t number = 0;
    for (size_t i = 8; i < 12; ++i) number = number << 8 | static_cast<uint8_t>(header.data[i]);
    WsMessage data;
    if (c.recv_message(data) != WsResult::Ok) {
      ADD_FAILURE() << "no data for image " << number << ": " << c.error();
      return 0;
    }
    const std::vector<uint8_t> expected = image_bytes(static_cast<int>(number));
    if (data.data.size() != IMAGE || std::memcmp(data.data.data(), expected.data(), IMAGE) != 0) {
      ADD_FAILURE() << "image " << number << " not as recorded (" << data.data.size() << " bytes)";
      return 0;
    }
    EXPECT_EQ(data.frames.size(), 4u) << "image " << number;
    return static_cast<int>(number);
  }

  // Image 1 given back (delivered) and the bound held behind it: images 2
  // to 1 + CAPACITY. The count held alone also reads full while image 1,
  // written whole, still waits for the acquisition thread to give its slot
  // back, and the last image of the bound is not taken yet.
  bool bound_held_behind_image_1() const {
    return ring->released_count() == 1 && ring->counts().held == FrameChannel::CAPACITY;
  }

  // Waits for `pred` while watching the images the server holds: never
  // more than its bound. `most` is the largest count seen.
  ::testing::AssertionResult held_until(const std::function<bool()>& pred, int& most) {
    const bool ok = wait_until(
        [&] {
          most = std::max(most, ring->counts().held);
          return pred();
        },
        5s);
    if (most > FrameChannel::CAPACITY)
      return ::testing::AssertionFailure() << most << " images held at once, above the bound";
    if (!ok) return ::testing::AssertionFailure() << "not reached in 5 s (held " << ring->counts().held << ")";
    return ::testing::AssertionSuccess();
  }

 private:
  std::atomic<bool> stop_{false};  // the camera's
  testsupport::LwsTestServer server_;
  std::unique_ptr<FrameAcquisition> acquisition_;  // service thread (made and destroyed by the server's hooks)
  std::thread camera_;   // owner: this fixture
};

// The client receives image 1 whole and the start of image 2, then goes:
// image 2 and the images queued behind it went back to the ring unconsumed,
// so the next client receives every one of them whole, in order, and the
// ring lost only the image that was delivered.
TEST_F(DownloadFramesTest, AClientLeavingWithImagesHeldLeavesEveryUndeliveredOneToTheNextClientInOrder) {
  const Counts before = Counts::now();
  g_choke_from.store(bytes_sent() + (12 + IMAGE) + (12 + 65536));
  set_pipe_choked_hook(&choke_from_byte_count);
  start_camera();
  int most = 0;
  {
    WsClient first;
    ASSERT_TRUE(connect_when_free(first));
    ASSERT_EQ(receive_image(first), 1);
    WsMessage header;
    ASSERT_EQ(first.recv_message(header), WsResult::Ok) << first.error();
    WsFrame part;
    ASSERT_EQ(first.recv_frame(part), WsResult::Ok) << first.error();
    ASSERT_FALSE(part.fin);
    // Image 1 delivered and gone; image 2 in mid-write and those behind it
    // up to the bound held; the next one waits in the ring untaken.
    ASSERT_TRUE(held_until([&] { return bound_held_behind_image_1() && ring->counts().filled > 0; }, most))
        << "released " << ring->released_count();
    first.drop();
  }
  // Back-pressure holds until the server has seen the client go: without
  // it, the server could write the rest of image 2 into the dead socket
  // (the kernel takes it until the peer's reset comes back) and count it
  // delivered.
  ASSERT_TRUE(wait_until([] { return mv_metrics::registry().clients[mv_metrics::DOWNLOAD].get() == 0; }));
  set_pipe_choked_hook(nullptr);
  WsClient next;
  ASSERT_TRUE(connect_when_free(next));
  for (int expected = 2; expected <= IMAGES; ++expected) ASSERT_EQ(receive_image(next), expected);
  ASSERT_TRUE(held_until([&] { return ring->released_count() == IMAGES; }, most));
  EXPECT_TRUE(wait_until([&] { return Counts::now().released - before.released == IMAGES; }, 5s));
  const Counts after = Counts::now();
  EXPECT_EQ(after.delivered - before.delivered, static_cast<uint64_t>(IMAGES));
  EXPECT_EQ(after.abandoned - before.abandoned, static_cast<uint64_t>(FrameChannel::CAPACITY))
      << "images 2 to 8 given back";
  EXPECT_EQ(logs.count_containing("LSSM Client has declared a fault"), 1);
}

// A ring fault while images are held: the client's connection is dropped
// and the images it had not received are gone for good (released, not
// given back); once the fault is over the next client receives the images
// recorded after them, in order.
TEST_F(DownloadFramesTest, ARingFaultDropsTheClientAndTheImagesItHadNotReceived) {
  const Counts before = Counts::now();
  g_choke_from.store(bytes_sent() + (12 + IMAGE) + (12 + 65536));
  set_pipe_choked_hook(&choke_from_byte_count);
  start_camera();
  int most = 0;
  WsClient first;
  ASSERT_TRUE(connect_when_free(first));
  ASSERT_EQ(receive_image(first), 1);
  ASSERT_TRUE(held_until([&] { return bound_held_behind_image_1(); }, most)) << "released " << ring->released_count();
  ring->set_fault();
  // Images 1 to 8 are gone; the camera goes on with 9 to 12.
  ASSERT_TRUE(held_until([&] { return ring->released_count() == 1 + FrameChannel::CAPACITY; }, most));
  WsMessage rest;
  WsResult r = WsResult::Ok;
  while ((r = first.recv_message(rest)) == WsResult::Ok && rest.opcode != testsupport::WS_CLOSE) {
  }
  EXPECT_NE(r, WsResult::Timeout) << "the connection was not dropped";
  first.drop();
  ring->clear_fault();
  set_pipe_choked_hook(nullptr);
  WsClient next;
  ASSERT_TRUE(connect_when_free(next));
  for (int expected = 2 + FrameChannel::CAPACITY; expected <= IMAGES; ++expected)
    ASSERT_EQ(receive_image(next), expected);
  ASSERT_TRUE(held_until([&] { return ring->released_count() == IMAGES; }, most));
  const Counts after = Counts::now();
  EXPECT_EQ(after.abandoned - before.abandoned, static_cast<uint64_t>(FrameChannel::CAPACITY));
  EXPECT_EQ(logs.count_containing("LSSM Server has declared a fault"), 1);
  // Dropped by the fault itself, not returned as by a client leaving.
  EXPECT_EQ(logs.count_containing("have both declared faults"), 0);
  EXPECT_EQ(logs.count_containing("LSSM Client has declared a fault"), 0);
}

}  // namespace
