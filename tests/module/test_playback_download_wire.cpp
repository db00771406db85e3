// What playback and download put on the wire, under a real lws context in
// this process with real WebSocket clients (a producer thread of the test
// publishes frames as the acquisition thread does; the service thread runs
// lws and the consumer step): each frame as a header message and one data
// message fragmented every 65536 bytes, and one header per frame even after
// back-pressure right behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mv_download_protocol.h"
#include "mv_playback_protocol.h"
#include "stream_send_fixture.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

enum class Kind { PLAYBACK, DOWNLOAD };

struct Case {
  Kind kind;
  size_t size;       // frame bytes
  size_t fragments;  // data message fragments: one per 65536 bytes
};

class PlaybackDownloadWireTest : public StreamSendTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (GetParam().kind == Kind::PLAYBACK) {
      start_service(new mvWSSPlaybackProtocol(&table[1]));
    } else {
      start_service(new mvWSSDownloadProtocol(&table[1]));
    }
    protocol_name = table[1].name;
  }

  const char* protocol_name = nullptr;
};

// Back-pressure reported right after a frame header: the next writable
// callback sends the content only, so the client gets exactly one header.
std::atomic<int> choke_calls{0};
int choke_after_first_header(lws* wsi) {
  // At a frame's start the sender asks before the header and again after
  // it: the second question of the run follows a header.
  return ++choke_calls == 2 ? 1 : lws_send_pipe_choked(wsi);
}

TEST_P(PlaybackDownloadWireTest, FramesArriveAsHeaderThenOneDataMessageEvenAfterBackPressureBehindTheHeader) {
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
    Sizes, PlaybackDownloadWireTest,
    ::testing::Values(Case{Kind::PLAYBACK, 1000, 1}, Case{Kind::PLAYBACK, 3 * 65536 + 5, 4},
                      Case{Kind::DOWNLOAD, 65536, 1}, Case{Kind::DOWNLOAD, 3 * 65536 + 5, 4}),
    [](const auto& p) {
      return std::string(p.param.kind == Kind::PLAYBACK ? "playback_" : "download_") + std::to_string(p.param.size);
    });

}  // namespace
