// Lines a client can make the real server log: never above notice level
// for a client's mistake, whatever lws itself says about it.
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
