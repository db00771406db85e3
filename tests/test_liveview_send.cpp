// The live view send path under a real lws context in this process, with
// real WebSocket clients: the test thread is the producer (it fills the
// protocol's Buffers as the acquisition thread does), the service thread
// runs lws and the consumer step. What the Buffers become on the wire, one
// header per frame even after back-pressure right behind it, and a client
// that stops reading not holding up the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mv_buffer_q.h"
#include "mv_liveview_protocol.h"
#include "mv_streaming_protocol.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

std::vector<uint8_t> frame_bytes(size_t n, uint32_t number) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(number * 7 + i * 3 + (i >> 11));
  return v;
}

uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

class LiveViewSendTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  lws_protocols table[3] = {};
  mvWSSLiveViewProtocol* live = nullptr;
  int port = 0;

  void SetUp() override {
    table[0].name = "http";
    table[0].callback = lws_callback_http_dummy;
    live = new mvWSSLiveViewProtocol(&table[1]);
    std::promise<int> listening;
    auto port_future = listening.get_future();
    service_ = std::thread([this, &listening] { serve(listening); });
    port = port_future.get();
    ASSERT_GT(port, 0) << "lws context not created";
  }

  void TearDown() override {
    stop_producer();
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      stop_.store(true);
      if (context_ != nullptr) lws_cancel_service(context_);
    }
    if (service_.joinable()) service_.join();
    delete live;
    set_pipe_choked_hook(nullptr);
    StreamingSession::set_stall_timeout_s(5);
  }

  // Produces frames 1, 2, 3, ... of `size` bytes, cut into Buffers of at
  // most 65536 bytes, until stopped (or `count` frames are done).
  void start_producer(size_t size, uint32_t count = UINT32_MAX) {
    producer_ = std::thread([this, size, count] {
      BufferQueue& q = live->buffers();
      for (uint32_t number = 1; number <= count && !stop_producer_.load(); ++number) {
        const std::vector<uint8_t> frame = frame_bytes(size, number);
        for (size_t at = 0; at < size;) {
          while (!q.wait_write_buffer_free(100))
            if (stop_producer_.load()) return;
          const size_t n = std::min<size_t>(Buffer::PAYLOAD, size - at);
          std::memcpy(q.write_at(0), frame.data() + at, n);
          q.set_write_length(n);
          int flags = at == 0 ? Buffer::START_OF_FRAME : 0;
          if (at + n == size) flags |= Buffer::END_OF_FRAME;
          q.set_write_flags(flags);
          q.set_write_frame_length(static_cast<uint32_t>(size));
          q.set_write_frame_number(number);
          at += n;
          if (q.commit() == 0) wake();
        }
        frames_produced_.store(number);
      }
    });
  }
  void stop_producer() {
    stop_producer_.store(true);
    if (producer_.joinable()) producer_.join();
  }
  uint32_t frames_produced() const { return frames_produced_.load(); }

  // Receives one frame (header message, then data message) and checks it.
  // Returns its number, 0 on any failure (reported).
  static uint32_t receive_frame(WsClient& c, size_t size, size_t* fragments = nullptr) {
    WsMessage header;
    const WsResult r = c.recv_message(header);
    if (r != WsResult::Ok) {
      ADD_FAILURE() << "no frame header: " << testsupport::to_string(r) << " " << c.error();
      return 0;
    }
    EXPECT_EQ(header.opcode, testsupport::WS_BINARY);
    EXPECT_EQ(header.frames.size(), 1u);
    if (header.data.size() != 12 || header.data.compare(0, 4, "MOvr") != 0) {
      ADD_FAILURE() << "not a frame header: " << header.data.size() << " bytes";
      return 0;
    }
    EXPECT_EQ(be32(header.data, 4), size);
    const uint32_t number = be32(header.data, 8);
    WsMessage data;
    if (c.recv_message(data) != WsResult::Ok) {
      ADD_FAILURE() << "no frame data: " << c.error();
      return 0;
    }
    const std::vector<uint8_t> expected = frame_bytes(size, number);
    if (data.data.size() != size || std::memcmp(data.data.data(), expected.data(), size) != 0) {
      ADD_FAILURE() << "frame " << number << " content wrong (" << data.data.size() << " bytes)";
      return 0;
    }
    if (fragments) *fragments = data.frames.size();
    return number;
  }

 private:
  void wake() {
    std::lock_guard<std::mutex> lock(context_mutex_);
    if (context_ != nullptr) lws_cancel_service(context_);
  }

  void serve(std::promise<int>& listening) {
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info{};
    info.port = 0;
    info.iface = "127.0.0.1";
    info.protocols = table;
    info.gid = -1;
    info.uid = -1;
    lws_context* ctx = lws_create_context(&info);
    if (ctx == nullptr) {
      listening.set_value(-1);
      return;
    }
    live->set_context(ctx);
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      context_ = ctx;
    }
    listening.set_value(lws_get_vhost_listen_port(lws_get_vhost_by_name(ctx, "default")));
    while (!stop_.load()) {
      live->process_consumer();
      if (lws_service(ctx, 0) < 0) break;
    }
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      context_ = nullptr;
    }
    live->detach_context();
    lws_context_destroy(ctx);
  }

  std::atomic<bool> stop_{false};
  std::mutex context_mutex_;       // a wake-up and the context's destruction never overlap
  lws_context* context_ = nullptr;  // guarded by context_mutex_
  std::thread service_;             // owner: this fixture
  std::atomic<bool> stop_producer_{false};
  std::atomic<uint32_t> frames_produced_{0};
  std::thread producer_;  // owner: this fixture
};

constexpr const char* ON = R"({"liveview":"ON"})";

struct Shape {
  size_t size;       // frame bytes
  size_t fragments;  // data message fragments: one per Buffer
};

class FrameShapeTest : public LiveViewSendTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FrameShapeTest, FramesArriveAsHeaderThenOneDataMessageFragmentedPerBuffer) {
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
  // For a Buffer that starts a frame the sender asks before the header and
  // again after it: the second question of the run follows a header.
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
// every frame whole.
TEST_F(LiveViewSendTest, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
  StreamingSession::set_stall_timeout_s(1);
  constexpr size_t SIZE = 16 * 65536;
  WsClient reader, stuck;
  ASSERT_TRUE(reader.connect(port, "mv-liveview-protocol")) << reader.error();
  ASSERT_TRUE(stuck.connect(port, "mv-liveview-protocol")) << stuck.error();
  ASSERT_TRUE(stuck.send_text(ON));
  ASSERT_TRUE(reader.send_text(ON));
  start_producer(SIZE);
  reader.set_timeout(5s);
  // Far more than two socket buffers' worth: the stuck client must block
  // the stream unless it is dropped.
  uint32_t previous = 0;
  for (int i = 0; i < 60; ++i) {
    const uint32_t number = receive_frame(reader, SIZE);
    ASSERT_GT(number, previous) << "after " << i << " frames";
    previous = number;
  }
  EXPECT_TRUE(wait_until(
      [&] { return logs.count_containing("Close Live View session") + logs.count_containing("Close last") >= 1; },
      5s));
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

}  // namespace
