// The server at its descriptor limit: more clients knock than it has
// descriptors for. It must neither spin nor flood its log, keep serving the
// clients it has, and take new ones again once descriptors are free.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

constexpr int FD_LIMIT = 64;
constexpr int KNOCKING = 3 * FD_LIMIT;

// A TCP connection to the server that says nothing; -1 when refused.
int knock() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7681);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string load_reply(WsClient& ws) {
  if (!ws.send_text(R"({"action":"load","fields":["STATE.0xE854"]})")) return "send failed: " + ws.error();
  WsMessage m;
  const WsResult r = ws.recv_message(m);
  return r == WsResult::Ok ? m.data : std::string("no reply: ") + testsupport::to_string(r);
}

class DescriptorLimitTest : public ServerTest {
 protected:
  std::vector<int> knocking;
  void TearDown() override {
    for (int fd : knocking) ::close(fd);
    ServerTest::TearDown();
  }
};

TEST_F(DescriptorLimitTest, ClientsBeyondTheLimitWaitWithoutASpinAndTheOthersAreServed) {
  // The server under a low descriptor limit, set by the shell it replaces.
  server = std::make_unique<testsupport::MvWssProcess>("/bin/sh");
  ASSERT_TRUE(server->spawn({"-c", "ulimit -n " + std::to_string(FD_LIMIT) + " && exec \"$0\"",
                             testsupport::mvwss_binary_path()}));
  ASSERT_TRUE(server->wait_listening(PORT, start_timeout)) << server->output();
  WsClient ws(std::chrono::milliseconds(8000));
  ASSERT_TRUE(ws.connect(PORT, "mv-mrp-protocol")) << ws.error();
  const std::string first = load_reply(ws);
  ASSERT_NE(first.find("\"status_info\":\"Complete\""), std::string::npos) << first << server->output();

  for (int i = 0; i < KNOCKING; ++i) {
    const int fd = knock();
    if (fd >= 0) knocking.push_back(fd);
  }
  const size_t lines_before = server->lines().size();
  const auto cpu_before = server->cpu_time();
  // The connected client is served while the others knock...
  for (int i = 0; i < 5; ++i) EXPECT_NE(load_reply(ws).find("\"status_info\":\"Complete\""), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a measurement window, not a synchronisation
  // ...and the server waits for descriptors instead of retrying accept in
  // a loop: over a second it stays far from a busy core, and says so at
  // most a few times.
  const auto cpu = server->cpu_time() - cpu_before;
  EXPECT_LT(cpu.count(), 300) << "ms of CPU in about a second at the limit";
  EXPECT_LT(server->lines().size() - lines_before, 10u) << server->output();

  // Descriptors freed: new clients get in again.
  for (int fd : knocking) ::close(fd);
  knocking.clear();
  EXPECT_TRUE(testsupport::wait_until([] {
    WsClient c(std::chrono::milliseconds(1000));
    return c.connect(7681, "mv-mrp-protocol");
  })) << server->output();
  EXPECT_NE(load_reply(ws).find("\"status_info\":\"Complete\""), std::string::npos);
}

}  // namespace
