// The streaming figures under a real lws context in this process: what the
// send path counts is exactly what went on the wire, connected clients come
// and go with their connections, and a client that stops reading is
// counted once it is dropped for it (and one that leaves by itself is not).
#include <gtest/gtest.h>

#include <string>

#include "mv_liveview_protocol.h"
#include "mv_metrics.h"
#include "stream_send_fixture.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;

namespace {

constexpr const char* ON = R"({"liveview":"ON"})";

class StreamFiguresTest : public StreamSendTest {
 protected:
  mvWSSLiveViewProtocol* live = nullptr;  // owned by the fixture
  mv_metrics::Registry& reg = mv_metrics::registry();
  static constexpr mv_metrics::Protocol P = mv_metrics::LIVE_VIEW;

  void SetUp() override {
    live = new mvWSSLiveViewProtocol(&table[1]);
    start_service(live);
  }
  int64_t clients() const { return reg.clients[P].get(); }
  uint64_t frames() const { return reg.frames_sent[P].get(); }
  uint64_t bytes() const { return reg.bytes_sent[P].get(); }
  uint64_t stalled() const { return reg.stalled_dropped[P].get(); }
};

TEST_F(StreamFiguresTest, FramesAndBytesSentAreWhatTheClientReceived) {
  constexpr size_t SIZE = 3 * 65536 + 100;  // four fragments a frame
  constexpr uint32_t COUNT = 6;
  const uint64_t frames0 = frames(), bytes0 = bytes();
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-liveview-protocol")) << client.error();
  ASSERT_TRUE(wait_until([&] { return clients() == 1; }, 5s));
  ASSERT_TRUE(client.send_text(ON));
  start_producer(SIZE, COUNT);
  // The client joins at a frame start: it gets the last frames, whole.
  uint32_t received = 0;
  client.set_timeout(2s);
  while (receive_frame(client, SIZE) != COUNT && !HasFailure()) ++received;
  ++received;
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(wait_until([&] { return frames() - frames0 == received; }, 5s))
      << frames() - frames0 << " frames counted, " << received << " received";
  EXPECT_EQ(bytes() - bytes0, received * (FRAME_HEADER_SIZE + SIZE));
  client.close();
  EXPECT_TRUE(wait_until([&] { return clients() == 0; }, 5s)) << clients();
}

TEST_F(StreamFiguresTest, OnlyAClientDroppedForStallingIsCounted) {
  StreamingSession::set_stall_timeout_s(1);
  constexpr size_t SIZE = 16 * 65536;
  const uint64_t stalled0 = stalled();
  {
    // One that reads a frame and leaves by itself.
    WsClient leaves;
    ASSERT_TRUE(leaves.connect(port, "mv-liveview-protocol")) << leaves.error();
    ASSERT_TRUE(leaves.send_text(ON));
    start_producer(SIZE);
    ASSERT_GT(receive_frame(leaves, SIZE), 0u);
  }
  ASSERT_TRUE(wait_until([&] { return clients() == 0; }, 5s));
  EXPECT_EQ(stalled(), stalled0);
  // One that stops reading: its socket fills and the stall time runs out.
  WsClient stuck;
  ASSERT_TRUE(stuck.connect(port, "mv-liveview-protocol")) << stuck.error();
  ASSERT_TRUE(stuck.send_text(ON));
  EXPECT_TRUE(wait_until([&] { return stalled() == stalled0 + 1; }, 10s)) << "the stuck client was not counted";
  EXPECT_TRUE(wait_until([&] { return clients() == 0; }, 5s)) << clients();
}

}  // namespace
