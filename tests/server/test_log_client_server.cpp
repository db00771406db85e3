// Lines a client can make the real server log: never above notice level
// for a client's mistake, whatever lws itself says about it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

using testsupport::ServerSandbox;

namespace {

class ClientLogTest : public ServerTest {
 protected:
  void use_credentials() {
    ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, "credentials_file = /tmp/users\n"));
  }
};

}  // namespace

// Malformed Basic credentials on a page request: refused, and what lws says
// about them is a notice, printable, and summarised when repeated.
TEST_F(ClientLogTest, MalformedBasicCredentialsAreNoticesNotAlerts) {
  use_credentials();
  ASSERT_TRUE(start_server());
  const std::vector<std::string> headers = {
      "Authorization: Basic Zm9v",                // "foo": no colon
      "Authorization: Bearer \x1b[31mred",        // not Basic, with a terminal escape
      "Authorization: Basic " + std::string(600, 'Q'),
  };
  for (int round = 0; round < 10; ++round)
    for (const std::string& h : headers) {
      SCOPED_TRACE(h.substr(0, 30));
      const int status = testsupport::http_get(PORT, "/", std::chrono::milliseconds(3000), 0, {h}).status;
      EXPECT_TRUE(status == 401 || status == 403) << status;  // lws refuses a malformed header with 403
    }
  EXPECT_EQ(testsupport::http_get(PORT, "/", std::chrono::milliseconds(3000), 0, {"Authorization: Basic YWRtaW46cHc="})
                .status,
            200);
  int basic = 0;
  for (const auto& l : server->lines()) {
    EXPECT_NE(l.level, "ALERT") << l.raw;
    EXPECT_EQ(l.raw.find('\x1b'), std::string::npos) << l.raw;
    if (l.text.find("basic") != std::string::npos) {
      ++basic;
      EXPECT_EQ(l.level, "NOTICE") << l.raw;
    }
  }
  EXPECT_LE(basic, 10) << server->output();
}

namespace {

// Sends `request` on a new connection and reads until the server closes it
// or `timeout` passes.
void send_junk(int port, const std::string& request, std::chrono::milliseconds timeout) {
  std::string error;
  const int fd = testsupport::connect_tcp_from("", port, timeout, error);
  ASSERT_GE(fd, 0) << error;
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    if (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN)) break;  // the server is done with it
  }
  ::close(fd);
}

}  // namespace

// Requests lws itself finds broken (no URI, more header than it keeps):
// lws reports them at its error or warning level, which would reach the
// log as ALERT or CRIT; they are the client's mistake, so notices.
TEST_F(ClientLogTest, BrokenRequestsAreNoticesNotAlerts) {
  ASSERT_TRUE(start_server());
  const std::vector<std::string> requests = {
      "\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
  };
  for (const std::string& r : requests) send_junk(PORT, r, std::chrono::milliseconds(3000));
  EXPECT_EQ(testsupport::http_get(PORT, "/").status, 200) << "the server goes on";
  int reported = 0;
  for (const auto& l : server->lines()) {
    EXPECT_NE(l.level, "ALERT") << l.raw;
    EXPECT_NE(l.level, "CRIT") << l.raw;
    if (l.text.find("Missing URI") != std::string::npos || l.text.find("header data space") != std::string::npos) {
      ++reported;
      EXPECT_EQ(l.level, "NOTICE") << l.raw;
    }
  }
  EXPECT_GE(reported, 1) << server->output();
}
