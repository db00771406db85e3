// Waking an lws service loop from other threads and from a signal handler.
// The fault this guards against: lws_cancel_service logs through lws's one
// shared formatting buffer, so a wake-up from a second thread (or a handler)
// while the service thread logs can replace the text of that thread's line.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lws_test_server.h"
#include "mv_service_wake.h"
#include "test_support.h"
#include "ws_client.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_drains{0};
std::atomic<int> g_cancels{0};  // lws's own wake-ups, seen by every protocol

int callback_watch(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) g_cancels.fetch_add(1);
  if (reason == LWS_CALLBACK_RAW_RX_FILE) {
    service_wake_drain(wsi);
    g_drains.fetch_add(1);
    return 0;
  }
  return lws_callback_http_dummy(wsi, reason, user, in, len);
}

lws_protocols g_table[] = {{"http", callback_watch, 0, 0, 0, nullptr, 0}, {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;  // g_lines_mutex

void capture_line(int, const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

int lines_containing(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  int n = 0;
  for (const auto& l : g_lines) n += l.find(part) != std::string::npos;
  return n;
}

lws_context* g_signal_context = nullptr;
void wake_from_handler(int) { service_wake(g_signal_context); }

class ServiceWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_drains.store(0);
    g_cancels.store(0);
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    // Info lines on: lws_cancel_service announces itself at that level.
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO, capture_line);
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = g_table;
    info.gid = -1;
    info.uid = -1;
    ctx = lws_create_context(&info);
    ASSERT_NE(ctx, nullptr);
  }

  void TearDown() override {
    service_wake_detach(ctx);
    if (ctx) lws_context_destroy(ctx);
    lws_set_log_level(LLL_ERR, nullptr);
  }

  // Services `ctx` on this thread until `done`; a guard thread wakes the
  // loop the lws way after 10 s, so a wake-up that never arrives fails the
  // test instead of hanging it.
  bool serve_until(const std::function<bool()>& done) {
    std::atomic<bool> finished{false};
    std::atomic<bool> timed_out{false};
    std::thread guard([&] {
      if (testsupport::wait_until([&] { return finished.load(); }, 10s)) return;
      timed_out.store(true);
      lws_cancel_service(ctx);
    });
    while (!done() && !timed_out.load())
      if (lws_service(ctx, 0) < 0) break;
    const bool ok = done() && !timed_out.load();
    finished.store(true);
    guard.join();
    return ok;
  }

  lws_context* ctx = nullptr;
};

TEST_F(ServiceWakeTest, WakesTheLoopFromAnotherThreadWithoutAnLwsLogLine) {
  ASSERT_TRUE(service_wake_attach(ctx, "http"));
  constexpr int WAKES = 50;
  std::thread waker([&] {
    for (int i = 0; i < WAKES; ++i) {
      // Each wake-up after the loop has taken the previous one.
      testsupport::wait_until([&] { return g_drains.load() >= i; }, 10s);
      service_wake(ctx);
    }
  });
  EXPECT_TRUE(serve_until([&] { return g_drains.load() >= WAKES; }));
  waker.join();
  EXPECT_EQ(lines_containing("lws_cancel_service"), 0);
}

TEST_F(ServiceWakeTest, WakesTheLoopFromASignalHandlerAndKeepsErrno) {
  ASSERT_TRUE(service_wake_attach(ctx, "http"));
  g_signal_context = ctx;
  struct sigaction action{};
  struct sigaction previous{};
  action.sa_handler = wake_from_handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  errno = EAGAIN;
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(serve_until([&] { return g_drains.load() >= 1; }));
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(lines_containing("lws_cancel_service"), 0);
}

// Without the watch (never attached, or detached before the context goes)
// a wake-up still arrives, through lws.
TEST_F(ServiceWakeTest, FallsBackToLwsWhenNotAttached) {
  for (bool attach_first : {false, true}) {
    SCOPED_TRACE(attach_first ? "detached" : "never attached");
    if (attach_first) {
      ASSERT_TRUE(service_wake_attach(ctx, "http"));
      service_wake_detach(ctx);
    }
    const int before = g_cancels.load();
    std::thread waker([&] { service_wake(ctx); });
    waker.join();
    EXPECT_TRUE(serve_until([&] { return g_cancels.load() > before; }));
    EXPECT_EQ(g_drains.load(), 0);
  }
}

TEST_F(ServiceWakeTest, RefusesAnUnknownProtocolAndASecondAttach) {
  EXPECT_FALSE(service_wake_attach(ctx, "no-such-protocol"));
  EXPECT_FALSE(service_wake_attach(nullptr, "http"));
  ASSERT_TRUE(service_wake_attach(ctx, "http"));
  EXPECT_FALSE(service_wake_attach(ctx, "http"));
}

// ---------------------------------------------------------------------------
// The wake-up watch's own table entry, as the program's table has it.

TEST(ServiceWakeEntry, AWakeFromAnotherThreadReachesTheLoopWhichThenSleepsAgain) {
  static lws_protocols table[3] = {};
  table[0] = {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0};
  service_wake_entry(&table[1]);
  EXPECT_STREQ(table[1].name, SERVICE_WAKE_PROTOCOL);
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = table;
  info.gid = -1;
  info.uid = -1;
  lws_context* ctx = lws_create_context(&info);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(service_wake_attach(ctx, SERVICE_WAKE_PROTOCOL));

  // Each wake-up is sent once the loop has seen the one before; a watch
  // that did not empty the eventfd would leave it readable and the loop
  // spinning, so the passes stay near one per wake-up only when it does.
  constexpr int WAKES = 50;
  std::atomic<int> sent{0};
  std::atomic<int> seen{0};
  std::atomic<bool> timed_out{false};
  std::thread waker([&] {
    for (int i = 1; i <= WAKES; ++i) {
      if (!testsupport::wait_until([&] { return seen.load() >= i - 1; }, 10s)) break;
      sent.store(i);
      service_wake();
    }
    // A wake-up that never arrives fails the test instead of hanging it.
    if (!testsupport::wait_until([&] { return seen.load() >= WAKES; }, 10s)) {
      timed_out.store(true);
      lws_cancel_service(ctx);
    }
  });
  long passes = 0;
  while (seen.load() < WAKES && !timed_out.load()) {
    if (lws_service(ctx, 0) < 0) break;
    ++passes;
    seen.store(sent.load());
  }
  waker.join();
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(seen.load(), WAKES);
  EXPECT_LE(passes, 4 * WAKES) << "the loop spins: the watch does not empty the eventfd";
  service_wake_detach(ctx);
  lws_context_destroy(ctx);
}

int callback_echo(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t len) {
  if (reason != LWS_CALLBACK_RECEIVE) return 0;
  std::vector<unsigned char> buf(LWS_PRE + len);
  std::memcpy(buf.data() + LWS_PRE, in, len);
  return lws_write(wsi, buf.data() + LWS_PRE, len, LWS_WRITE_TEXT) < static_cast<int>(len) ? -1 : 0;
}

TEST(ServiceWakeEntry, AClientNamingTheEntryIsRefusedAndTheServerGoesOn) {
  static lws_protocols table[4] = {};
  table[0] = {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0};
  table[1] = {"echo-protocol", callback_echo, 0, 0, 0, nullptr, 0};
  service_wake_entry(&table[2]);
  testsupport::LwsTestServer server;
  const int port = server.start(table);
  ASSERT_GT(port, 0);
  for (const char* asked : {SERVICE_WAKE_PROTOCOL, "mv-service-wake, echo-protocol"}) {
    SCOPED_TRACE(asked);
    testsupport::WsClient refused;
    EXPECT_FALSE(refused.connect(port, asked));
    EXPECT_NE(refused.handshake_status(), 101);
  }
  testsupport::WsClient client;
  ASSERT_TRUE(client.connect(port, "echo-protocol"));
  ASSERT_TRUE(client.send_text("still here"));
  testsupport::WsMessage reply;
  ASSERT_EQ(client.recv_message(reply), testsupport::WsResult::Ok);
  EXPECT_EQ(reply.data, "still here");
}

}  // namespace
