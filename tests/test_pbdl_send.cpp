// The playback and download send paths under a real lws context in this
// process, with real WebSocket clients: the test thread is the producer (it
// fills the protocol's Buffers as the acquisition thread does), the service
// thread runs lws and the consumer step. Frame shapes on the wire and one
// header per frame even after back-pressure right behind it.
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
#include "mv_download_protocol.h"
#include "mv_playback_protocol.h"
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

enum class Kind { PLAYBACK, DOWNLOAD };

struct Case {
  Kind kind;
  size_t size;       // frame bytes
  size_t fragments;  // data message fragments: one per Buffer
};

class PbDlSendTest : public ::testing::TestWithParam<Case> {
 protected:
  testsupport::LogCapture logs;
  lws_protocols table[3] = {};
  StreamingProtocol* live = nullptr;  // the protocol under test
  mvWSSPlaybackProtocol* playback = nullptr;
  const char* protocol_name = nullptr;
  int port = 0;

  void SetUp() override {
    table[0].name = "http";
    table[0].callback = lws_callback_http_dummy;
    if (GetParam().kind == Kind::PLAYBACK) {
      playback = new mvWSSPlaybackProtocol(&table[1]);
      live = playback;
    } else {
      live = new mvWSSDownloadProtocol(&table[1]);
    }
    protocol_name = table[1].name;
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
  // most 65536 bytes, until stopped (or `count` frames are done). For the
  // download it keeps the delivery handshake as the acquisition thread
  // does: a frame starts only while a client is accepted, and an abandon
  // request is answered (the rest of that frame is never sent).
  void start_producer(size_t size, uint32_t count = UINT32_MAX) {
    producer_ = std::thread([this, size, count] {
      BufferQueue& q = live->buffers();
      for (uint32_t number = 1; number <= count && !stop_producer_.load(); ++number) {
        const std::vector<uint8_t> frame = frame_bytes(size, number);
        for (size_t at = 0; at < size;) {
          bool abandoned = false;
          for (;;) {
            if (stop_producer_.load()) return;
            if (q.abandon_state() == BufferQueue::ABANDON_REQUESTED) {
              q.set_abandon_state(BufferQueue::ABANDON_DONE);
              wake();
              abandoned = true;
              break;
            }
            const bool may_start = q.accepting() && q.abandon_state() == BufferQueue::ABANDON_NONE;
            if (at == 0 && !may_start) {
              q.wait_write_buffer_free(20);
              continue;
            }
            if (q.wait_write_buffer_free(100)) break;
          }
          if (abandoned) break;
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
    if (playback != nullptr) playback->detach_context();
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

// Back-pressure reported right after a frame header: the next writable
// callback sends the content only, so the client gets exactly one header.
std::atomic<int> choke_calls{0};
int choke_after_first_header(lws* wsi) {
  // For a Buffer that starts a frame the sender asks before the header and
  // again after it: the second question of the run follows a header.
  return ++choke_calls == 2 ? 1 : lws_send_pipe_choked(wsi);
}

TEST_P(PbDlSendTest, FramesArriveAsHeaderThenOneDataMessageEvenAfterBackPressureBehindTheHeader) {
  const Case c = GetParam();
  int closed = 0;
  for (const bool choke : {false, true}) {
    choke_calls = 0;
    set_pipe_choked_hook(choke ? &choke_after_first_header : nullptr);
    WsClient client;
    ASSERT_TRUE(client.connect(port, protocol_name)) << client.error();
    if (!choke) start_producer(c.size);
    uint32_t previous = 0;
    for (int i = 0; i < 3; ++i) {
      size_t fragments = 0;
      const uint32_t number = receive_frame(client, c.size, &fragments);
      ASSERT_GT(number, previous);
      EXPECT_EQ(fragments, c.fragments);
      previous = number;
    }
    if (choke) {
      EXPECT_GE(choke_calls.load(), 2) << "the back-pressure was never reported";
    }
    // Gone before the next connection (a download client would be refused
    // while the server still has its session).
    client.drop();
    ++closed;
    ASSERT_TRUE(wait_until([&] { return logs.count_containing("Finished close callback") >= closed; }, 5s));
  }
  if (c.kind == Kind::DOWNLOAD) {
    EXPECT_GE(logs.count_containing("Partial buffered"), 1);
    EXPECT_GE(logs.count_containing("new download session."), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PbDlSendTest,
    ::testing::Values(Case{Kind::PLAYBACK, 1000, 1}, Case{Kind::PLAYBACK, 3 * 65536 + 5, 4},
                      Case{Kind::DOWNLOAD, 65536, 1}, Case{Kind::DOWNLOAD, 3 * 65536 + 5, 4}),
    [](const auto& p) {
      return std::string(p.param.kind == Kind::PLAYBACK ? "playback_" : "download_") + std::to_string(p.param.size);
    });

}  // namespace
