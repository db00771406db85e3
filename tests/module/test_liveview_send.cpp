// The live view send path under a real lws context in this process, with
// real WebSocket clients: a producer thread of the test publishes frames as
// the acquisition thread does, the service thread runs lws and the
// consumer step. What the frames become on the wire, one header per frame
// even after back-pressure right behind it, and a client that stops
// reading not holding up the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mv_liveview_protocol.h"
#include "mv_metrics.h"
#include "stream_send_fixture.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

class LiveViewSendTest : public StreamSendTest {
 protected:
  mvWSSLiveViewProtocol* live = nullptr;  // owned by the fixture

  void SetUp() override {
    live = new mvWSSLiveViewProtocol(&table[1]);
    start_service(live);
  }
};

constexpr const char* ON = R"({"liveview":"ON"})";

struct Shape {
  size_t size;       // frame bytes
  size_t fragments;  // data message fragments: one per 65536 bytes
};

class FrameShapeTest : public LiveViewSendTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FrameShapeTest, FramesArriveAsHeaderThenOneDataMessageFragmentedEvery65536Bytes) {
  const Shape c = GetParam();
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-liveview-protocol")) << client.error();
  ASSERT_TRUE(client.send_text(ON));
  start_producer(c.size);
  uint32_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    size_t fragments = 0;
    const uint32_t number = receive_frame(client, c.size, &fragments);
    ASSERT_GT(number, previous);
    EXPECT_EQ(fragments, c.fragments);
    previous = number;
  }
}

// Back-pressure reported right after a frame header: the next writable
// callback sends the content only, so the client gets exactly one header.
std::atomic<int> choke_calls{0};
int choke_after_first_header(lws* wsi) {
  // At a frame's start the sender asks before the header and again after
  // it: the second question of the run follows a header.
  return ++choke_calls == 2 ? 1 : lws_send_pipe_choked(wsi);
}

TEST_P(FrameShapeTest, BackPressureAfterTheHeaderNeverSendsItTwice) {
  const Shape c = GetParam();
  choke_calls = 0;
  set_pipe_choked_hook(&choke_after_first_header);
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-liveview-protocol")) << client.error();
  ASSERT_TRUE(client.send_text(ON));
  start_producer(c.size);
  uint32_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    const uint32_t number = receive_frame(client, c.size);
    ASSERT_GT(number, previous);
    previous = number;
  }
  EXPECT_GE(choke_calls.load(), 2) << "the back-pressure was never reported";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameShapeTest,
                         ::testing::Values(Shape{1000, 1}, Shape{65536, 1}, Shape{65537, 2},
                                           Shape{3 * 65536 + 5, 4}),
                         [](const auto& p) { return "bytes_" + std::to_string(p.param.size); });

// One client stops reading. Its connection is closed once it has made no
// progress for the stall time, and the other client's stream goes on,
// every frame whole, before and after. The stall time is short for the
// test, yet long enough that the reading client, which pauses to check
// every frame, is never taken for stalled on a loaded machine (a second
// was not, under the thread checker).
TEST_F(LiveViewSendTest, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
  StreamingSession::set_stall_timeout_s(3);
  constexpr size_t SIZE = 16 * 65536;
  const uint64_t stalled_before = mv_metrics::registry().stalled_dropped[mv_metrics::LIVE_VIEW].get();
  WsClient reader, stuck;
  ASSERT_TRUE(reader.connect(port, "mv-liveview-protocol")) << reader.error();
  ASSERT_TRUE(stuck.connect(port, "mv-liveview-protocol")) << stuck.error();
  ASSERT_TRUE(stuck.send_text(ON));
  ASSERT_TRUE(reader.send_text(ON));
  start_producer(SIZE);
  reader.set_timeout(10s);
  const auto stuck_closed = [&] {
    return logs.count_containing("Close Live View session") + logs.count_containing("Close last") >= 1;
  };
  // The reader goes on while the stuck client holds its frame, until the
  // stuck one is dropped, and then still.
  uint32_t previous = 0;
  int after_close = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; after_close < 3; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stuck client was not dropped";
    if (stuck_closed()) ++after_close;
    const uint32_t number = receive_frame(reader, SIZE);
    ASSERT_GT(number, previous) << "after " << i << " frames";
    previous = number;
  }
  EXPECT_EQ(mv_metrics::registry().stalled_dropped[mv_metrics::LIVE_VIEW].get() - stalled_before, 1u)
      << "dropped for its stall, and only it";
}

TEST_F(LiveViewSendTest, AClientLeavingMidFrameDoesNotDisturbTheOthers) {
  constexpr size_t SIZE = 8 * 65536;
  WsClient stays;
  ASSERT_TRUE(stays.connect(port, "mv-liveview-protocol")) << stays.error();
  ASSERT_TRUE(stays.send_text(ON));
  start_producer(SIZE);
  // The staying client reads on its own thread throughout.
  std::atomic<int> frames_wanted{INT32_MAX};  // lowered once the others have left
  std::atomic<int> frames_read{0};
  std::atomic<bool> reader_ok{true};
  std::thread reader([&] {
    uint32_t previous = 0;
    while (frames_read.load() < frames_wanted.load()) {
      const uint32_t number = receive_frame(stays, SIZE);
      if (number <= previous) {
        reader_ok = false;
        return;
      }
      previous = number;
      ++frames_read;
    }
  });
  for (int round = 0; round < 5; ++round) {
    WsClient leaves;
    ASSERT_TRUE(leaves.connect(port, "mv-liveview-protocol")) << leaves.error();
    ASSERT_TRUE(leaves.send_text(ON));
    // Part of a frame, then gone without a close handshake.
    WsMessage header;
    ASSERT_EQ(leaves.recv_message(header), WsResult::Ok) << leaves.error();
    testsupport::WsFrame first_fragment;
    ASSERT_EQ(leaves.recv_frame(first_fragment), WsResult::Ok) << leaves.error();
    EXPECT_FALSE(first_fragment.fin);
    leaves.drop();
  }
  // And it goes on receiving whole frames.
  frames_wanted = frames_read.load() + 3;
  reader.join();
  EXPECT_TRUE(reader_ok.load());
}

// ---------------------------------------------------------------------------
// Every viewer at its own pace

// A viewer that stops reading holds nobody back, not even until it is cut:
// with the stall time far away, the healthy viewer receives many times the
// socket buffers' worth while the stalled one has not read a byte.
TEST_F(LiveViewSendTest, AStalledViewerDoesNotDelayAHealthyOne) {
  StreamingSession::set_stall_timeout_s(600);
  constexpr size_t SIZE = 16 * 65536;
  WsClient healthy, stalled;
  ASSERT_TRUE(stalled.connect(port, "mv-liveview-protocol")) << stalled.error();
  ASSERT_TRUE(healthy.connect(port, "mv-liveview-protocol")) << healthy.error();
  ASSERT_TRUE(stalled.send_text(ON));
  ASSERT_TRUE(healthy.send_text(ON));
  start_producer(SIZE);
  healthy.set_timeout(5s);
  uint32_t previous = 0;
  for (int i = 0; i < 60; ++i) {
    const uint32_t number = receive_frame(healthy, SIZE);
    ASSERT_GT(number, previous) << "after " << i << " frames";
    previous = number;
  }
  EXPECT_EQ(logs.count_containing("Close Live View session"), 0) << "the stalled viewer was cut, not skipped";
}

// A viewer that pauses finishes the frames it had started and then skips
// to the newest: every frame it gets is whole, and the numbers jump.
TEST_F(LiveViewSendTest, ASlowViewerReceivesWholeFramesAndSkipsToTheNewest) {
  StreamingSession::set_stall_timeout_s(600);
  constexpr size_t SIZE = 8 * 65536;
  WsClient fast, slow;
  ASSERT_TRUE(slow.connect(port, "mv-liveview-protocol")) << slow.error();
  ASSERT_TRUE(fast.connect(port, "mv-liveview-protocol")) << fast.error();
  ASSERT_TRUE(slow.send_text(ON));
  ASSERT_TRUE(fast.send_text(ON));
  start_producer(SIZE);
  const uint32_t first = receive_frame(slow, SIZE);
  ASSERT_GT(first, 0u);
  // The slow viewer reads nothing while the fast one gets 40 frames.
  uint32_t fast_last = 0;
  for (int i = 0; i < 40; ++i) {
    const uint32_t number = receive_frame(fast, SIZE);
    ASSERT_GT(number, fast_last);
    fast_last = number;
  }
  // Then it reads on: whatever sat in its socket, then the newest frames.
  uint32_t previous = first;
  bool skipped = false;
  for (int i = 0; i < 20 && !skipped; ++i) {
    const uint32_t number = receive_frame(slow, SIZE);
    ASSERT_GT(number, previous);
    skipped = number > previous + 1;
    previous = number;
  }
  EXPECT_TRUE(skipped) << "the slow viewer got every frame: it held the stream back";
}

}  // namespace
