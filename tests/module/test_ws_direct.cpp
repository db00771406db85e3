// Writing WebSocket frames straight from where their payload lies, on an
// lws server connection: the frames must be the ones lws_write would send,
// and the part of a frame the socket does not take must reach the client
// whole and before anything lws writes later (here: the pong to a ping
// that arrived meanwhile).
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lws_test_server.h"
#include "mv_ws_direct.h"
#include "test_support.h"
#include "ws_client.h"

namespace {

using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsResult;

struct HeaderCase {
  int type;
  uint64_t length;
  std::vector<uint8_t> expected;
};

TEST(WsFrameHeader, EncodesTypeFinAndTheShortestLength) {
  const std::vector<HeaderCase> cases = {
      {LWS_WRITE_BINARY, 0, {0x82, 0x00}},
      {LWS_WRITE_TEXT, 125, {0x81, 125}},
      {LWS_WRITE_BINARY | LWS_WRITE_NO_FIN, 126, {0x02, 126, 0x00, 126}},
      {LWS_WRITE_CONTINUATION, 65535, {0x80, 126, 0xff, 0xff}},
      {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, 65536, {0x00, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {LWS_WRITE_BINARY, 0x123456789aULL, {0x82, 127, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a}},
  };
  for (const auto& c : cases) {
    uint8_t out[mv_ws::MAX_FRAME_HEADER] = {};
    const size_t n = mv_ws::frame_header(out, c.type, c.length);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.expected) << "type " << c.type << " length " << c.length;
  }
  uint8_t out[mv_ws::MAX_FRAME_HEADER];
  EXPECT_EQ(mv_ws::frame_header(out, LWS_WRITE_PING, 1), 0u) << "control frames are not data frames";
}

// Bytes that repeat only every 251, so a piece out of place shows.
std::string pattern(size_t n, int seed) {
  std::string cycle(251, '\0');
  for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
  std::string s;
  s.reserve(n + cycle.size());
  while (s.size() < n) s += cycle;
  s.resize(n);
  return s;
}

// What the server writes when the client asks ("go"), and what it saw.
// Written by the test thread before "go" is sent, read by the service
// thread after it arrives (the socket orders them); the results the other
// way round, published through `done`.
struct Plan {
  // Each frame as (type, pieces of its payload); `by_lws` frames go through
  // lws_write instead, for comparison.
  struct Frame {
    int type;
    std::vector<std::string> pieces;
    bool by_lws;
  };
  std::vector<Frame> frames;
  std::vector<bool> direct_possible;  // per frame, before it was written
  std::vector<bool> held_back;        // per frame, after: lws keeps part of it
  std::vector<long> results;
  std::atomic<bool> done{false};
  // Batch mode: the frames go through write_frames, as many per call as it
  // takes, each call starting where the last one stopped.
  bool batched = false;
  size_t next = 0;
  std::vector<int> batch_results;  // read by the test once `done`
  std::atomic<int> calls{0};        // write_frames calls made
  // Set by the test once the plan is made, before "go"; the service thread
  // reads the plan only after seeing it.
  std::atomic<bool> ready{false};
};

Plan* g_plan = nullptr;

int write_batch(lws* wsi) {
  std::vector<mv_ws::DataFrame> batch;
  for (size_t i = g_plan->next; i < g_plan->frames.size() && batch.size() < mv_ws::MAX_FRAMES; ++i) {
    const auto& f = g_plan->frames[i];
    mv_ws::DataFrame d{f.type, {}, 0};
    for (const auto& p : f.pieces) d.pieces[d.count++] = {reinterpret_cast<const uint8_t*>(p.data()), p.size()};
    batch.push_back(d);
  }
  const int r = mv_ws::write_frames(wsi, batch.data(), static_cast<int>(batch.size()));
  g_plan->batch_results.push_back(r);
  g_plan->calls.fetch_add(1);
  if (r <= 0) return -1;
  g_plan->next += static_cast<size_t>(r);
  if (g_plan->next == g_plan->frames.size())
    g_plan->done.store(true);
  else
    lws_callback_on_writable(wsi);
  return 0;
}

int write_plan(lws* wsi) {
  if (g_plan->batched) return write_batch(wsi);
  for (const auto& f : g_plan->frames) {
    g_plan->direct_possible.push_back(mv_ws::direct_write_possible(wsi));
    long r = 0;
    if (f.by_lws) {
      std::string joined;
      for (const auto& p : f.pieces) joined += p;
      std::vector<unsigned char> buf(LWS_PRE + joined.size());
      std::memcpy(buf.data() + LWS_PRE, joined.data(), joined.size());
      r = lws_write(wsi, buf.data() + LWS_PRE, joined.size(), static_cast<lws_write_protocol>(f.type));
    } else {
      // One frame through write_frames: all of it goes out or is held by lws.
      mv_ws::DataFrame d{f.type, {}, 0};
      long length = 0;
      for (const auto& p : f.pieces) {
        d.pieces[d.count++] = {reinterpret_cast<const uint8_t*>(p.data()), p.size()};
        length += static_cast<long>(p.size());
      }
      r = mv_ws::write_frames(wsi, &d, 1) == 1 ? length : -1;
    }
    g_plan->results.push_back(r);
    g_plan->held_back.push_back(lws_partial_buffered(wsi) != 0);
  }
  g_plan->done.store(true);
  return 0;
}

int callback_direct(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_RECEIVE:
      if (len == 2 && std::memcmp(in, "go", 2) == 0) lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (g_plan != nullptr && g_plan->ready.load() && !g_plan->done.load() && lws_partial_buffered(wsi) == 0)
        return write_plan(wsi);
      return 0;
    default: return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

lws_protocols g_table[] = {{"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
                           {"mv-direct-test", callback_direct, 0, 4096, 0, nullptr, 0x11000},
                           {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

class WsDirectTest : public ::testing::Test {
 protected:
  Plan plan;
  testsupport::LwsTestServer server;
  int port = 0;

  void SetUp() override {
    g_plan = &plan;
    port = server.start(g_table);
    ASSERT_GT(port, 0) << "lws context not created";
  }

  void TearDown() override {
    server.stop();
    g_plan = nullptr;
  }

  static void expect_frame(WsClient& c, uint8_t opcode, bool fin, const std::string& payload, const char* what) {
    WsFrame f;
    ASSERT_EQ(c.recv_frame(f), WsResult::Ok) << what << ": " << c.error();
    EXPECT_EQ(f.opcode, opcode) << what;
    EXPECT_EQ(f.fin, fin) << what;
    EXPECT_EQ(f.payload.size(), payload.size()) << what;
    EXPECT_TRUE(f.payload == payload) << what << ": payload differs";
  }
};

TEST_F(WsDirectTest, FramesAreTheOnesLwsWouldWrite) {
  // A fragmented message of every length class, each frame written once by
  // lws and once straight from its pieces.
  const std::vector<std::pair<int, std::vector<size_t>>> frames = {
      {LWS_WRITE_BINARY | LWS_WRITE_NO_FIN, {0}},
      {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, {12, 113}},
      {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, {32, 94}},
      {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, {65535}},
      {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, {32, 65536}},
      {LWS_WRITE_CONTINUATION, {1, 2, 3}},
  };
  int seed = 0;
  for (bool by_lws : {true, false})
    for (const auto& [type, sizes] : frames) {
      Plan::Frame f{type, {}, by_lws};
      for (size_t n : sizes) f.pieces.push_back(pattern(n, ++seed));
      plan.frames.push_back(f);
    }
  WsClient c;
  ASSERT_TRUE(c.connect(port, "mv-direct-test")) << c.error();
  plan.ready.store(true);
  ASSERT_TRUE(c.send_text("go"));
  for (const auto& f : plan.frames) {
    std::string payload;
    for (const auto& p : f.pieces) payload += p;
    const bool first = (f.type & 0xf) == LWS_WRITE_BINARY;
    expect_frame(c, first ? testsupport::WS_BINARY : testsupport::WS_CONTINUATION, (f.type & LWS_WRITE_NO_FIN) == 0,
                 payload, f.by_lws ? "lws_write" : "direct");
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return plan.done.load(); }));
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    if (plan.frames[i].by_lws) continue;
    EXPECT_TRUE(plan.direct_possible[i]) << "frame " << i << ": a plain connection the client keeps up with";
    size_t len = 0;
    for (const auto& p : plan.frames[i].pieces) len += p.size();
    EXPECT_EQ(plan.results[i], static_cast<long>(len)) << "frame " << i;
  }
}

TEST_F(WsDirectTest, RestTheSocketRefusedArrivesWholeBeforeTheNextWrite) {
  // Larger than what loopback's socket buffers hold while the client reads
  // nothing (4 MiB to send, far less to receive before the client reads):
  // the socket takes part, lws keeps the rest.
  constexpr size_t PIECE = 8u << 20;
  plan.frames.push_back({LWS_WRITE_BINARY, {pattern(100, 1), pattern(PIECE, 2), pattern(PIECE, 3)}, false});
  WsClient c(std::chrono::seconds(10));
  ASSERT_TRUE(c.connect(port, "mv-direct-test")) << c.error();
  plan.ready.store(true);
  ASSERT_TRUE(c.send_text("go"));
  ASSERT_TRUE(testsupport::wait_until([&] { return plan.done.load(); }));
  ASSERT_EQ(plan.results[0], static_cast<long>(100 + 2 * PIECE));
  ASSERT_TRUE(plan.held_back[0]) << "the socket took the whole frame: the fixture shows nothing";
  // While lws holds the rest, lws writes the pong; it must not cut in.
  ASSERT_TRUE(c.send_frame(testsupport::WS_PING, "p"));
  const Plan::Frame& f = plan.frames[0];
  expect_frame(c, testsupport::WS_BINARY, true, f.pieces[0] + f.pieces[1] + f.pieces[2], "the frame");
  expect_frame(c, testsupport::WS_PONG, true, "p", "the pong");
}

}  // namespace

namespace {

TEST_F(WsDirectTest, ABatchTheSocketCutsIsFinishedByLaterCallsInOrder) {
  // Three fragments of one message and a second message, 3 MiB each: the
  // socket takes part of the batch, the rest follows call by call.
  constexpr size_t PIECE = 3u << 20;
  plan.batched = true;
  plan.frames = {{LWS_WRITE_BINARY | LWS_WRITE_NO_FIN, {pattern(32, 1), pattern(PIECE, 2)}, false},
                 {LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN, {pattern(PIECE, 3)}, false},
                 {LWS_WRITE_CONTINUATION, {pattern(PIECE, 4)}, false},
                 {LWS_WRITE_BINARY, {pattern(PIECE, 5), pattern(7, 6)}, false}};
  WsClient c(std::chrono::seconds(10));
  ASSERT_TRUE(c.connect(port, "mv-direct-test")) << c.error();
  plan.ready.store(true);
  ASSERT_TRUE(c.send_text("go"));
  // Nothing is read until the first call has filled the socket.
  ASSERT_TRUE(testsupport::wait_until([&] { return plan.calls.load() > 0; }));
  for (const auto& f : plan.frames) {
    std::string payload;
    for (const auto& p : f.pieces) payload += p;
    expect_frame(c, (f.type & 0xf) == LWS_WRITE_BINARY ? testsupport::WS_BINARY : testsupport::WS_CONTINUATION,
                 (f.type & LWS_WRITE_NO_FIN) == 0, payload, "batched frame");
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return plan.done.load(); }));
  EXPECT_LT(plan.batch_results.front(), 4) << "the socket took the whole batch: the fixture shows nothing";
  for (int r : plan.batch_results) EXPECT_GE(r, 1);
}

}  // namespace
