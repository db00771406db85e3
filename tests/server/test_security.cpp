// Who gets in, through the real binary: the origin check on every
// WebSocket upgrade, HTTP Basic credentials on files and upgrades, TLS on
// the same port, the headers of static files, and start-up refusing
// settings it cannot take.
#include <string>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testsupport::run_command;
using testsupport::ServerSandbox;
using testsupport::WsClient;

constexpr const char* PROTOCOLS[] = {"mv-mrp-protocol", "mv-mrp-listener-protocol", "mv-liveview-protocol",
                                     "mv-playback-protocol", "mv-download-protocol"};

class SecurityTest : public ServerTest {
 protected:
  void write_config(const std::string& text) {
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, text));
  }

  // An upgrade to `protocol` with the given Origin (none when empty) and
  // further headers; the handshake's status (101 when it went through).
  int upgrade(const char* protocol, const std::string& origin, std::vector<std::string> headers = {}) {
    WsClient c;
    c.set_host("127.0.0.1:7681");
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    c.set_extra_headers(headers);
    c.connect(PORT, protocol);
    return c.handshake_status();
  }

  void use_credentials() {
    ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
    write_config("credentials_file = /tmp/users\n");
  }
};

// base64("admin:pw") and of a wrong password.
constexpr const char* GOOD_AUTH = "Authorization: Basic YWRtaW46cHc=";
constexpr const char* WRONG_AUTH = "Authorization: Basic YWRtaW46cHd4";

TEST_F(SecurityTest, UpgradesFromAnotherOriginAreRefusedOnEveryProtocol) {
  ASSERT_TRUE(start_server());
  for (const char* protocol : PROTOCOLS) {
    EXPECT_EQ(upgrade(protocol, "http://evil.example"), 403) << protocol;
    EXPECT_EQ(upgrade(protocol, "null"), 403) << protocol;
    EXPECT_EQ(upgrade(protocol, "http://127.0.0.1:7681"), 101) << protocol;
    EXPECT_EQ(upgrade(protocol, ""), 101) << protocol << ": clients without Origin are no browsers";
  }
  // One line per refusal, with the origin and the peer address. The
  // server's output is read on another thread: wait until all have come.
  EXPECT_TRUE(testsupport::wait_until([&] { return server->count_containing("is not allowed") >= 10; },
                                      std::chrono::seconds(5)));
  for (const char* protocol : PROTOCOLS) {
    const std::string refused = std::string("refused \"") + protocol + "\" from ";
    EXPECT_EQ(server->count_containing(refused), 2) << server->output();
  }
  EXPECT_EQ(server->count_containing("127.0.0.1: origin \"http://evil.example\" is not allowed"), 5)
      << server->output();
  EXPECT_EQ(server->count_containing("127.0.0.1: origin \"null\" is not allowed"), 5) << server->output();
}

// The service loop's wake-up watch has a table entry of its own, which no
// client may take by naming it.
TEST_F(SecurityTest, NoClientBindsToTheWakeUpEntry) {
  ASSERT_TRUE(start_server());
  EXPECT_NE(upgrade("mv-service-wake", ""), 101);
  EXPECT_NE(upgrade("mv-service-wake, mv-mrp-protocol", ""), 101);
  EXPECT_EQ(upgrade("mv-mrp-protocol", ""), 101) << "the server goes on";
}

TEST_F(SecurityTest, TheSettingsAllowListedOriginsOrAll) {
  write_config("# a page served elsewhere\nallowed_origins = http://viewer.example:8080\n");
  ASSERT_TRUE(start_server());
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://viewer.example:8080"), 101);
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://viewer.example"), 403);
  ASSERT_TRUE(server->stop(stop_timeout));

  write_config("allowed_origins = *\n");
  ASSERT_TRUE(start_server());
  EXPECT_EQ(upgrade("mv-liveview-protocol", "http://evil.example"), 101);
  EXPECT_EQ(upgrade("mv-liveview-protocol", "null"), 403);
}

TEST_F(SecurityTest, HostileHeadersAreRefusedAndTheServerGoesOn) {
  ASSERT_TRUE(start_server());
  // Longer than any origin the check looks at: 403. Longer than the
  // library's header space: it drops the request itself.
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://" + std::string(1000, 'h')), 403);
  EXPECT_NE(upgrade("mv-mrp-protocol", "http://" + std::string(8000, 'h')), 101);
  {
    WsClient c;
    c.set_host(std::string(1000, 'h') + ":7681");
    c.set_extra_headers({"Origin: http://" + std::string(1000, 'h') + ":7681"});
    c.connect(PORT, "mv-mrp-protocol");
    // No name of the camera's: the Host check refuses it before the
    // origin check looks.
    EXPECT_EQ(c.handshake_status(), 421);
  }
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://127.0.0.1:7681\x01"), 403);
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://[::1"), 403);
  {
    WsClient c;  // no Host at all, but an Origin: nothing to match
    c.set_host("");
    c.set_extra_headers({"Origin: http://127.0.0.1:7681"});
    c.connect(PORT, "mv-mrp-protocol");
    EXPECT_NE(c.handshake_status(), 101);
  }
  // Credentials are not asked for, so garbage in them changes nothing.
  EXPECT_EQ(upgrade("mv-mrp-protocol", "", {"Authorization: Basic %%%%"}), 101);
  EXPECT_EQ(testsupport::http_get(PORT, "/").status, 200);
}

TEST_F(SecurityTest, StaticFilesCarryNosniffAndAPolicyAndNoDirectoryIsListed) {
  ASSERT_TRUE(ServerSandbox::write_file("/srv/http/sub/x.txt", "x"));
  ASSERT_TRUE(start_server());
  const auto index = testsupport::http_get(PORT, "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("x-content-type-options"), "nosniff");
  const std::string csp = index.header("content-security-policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
  const auto dir = testsupport::http_get(PORT, "/sub/");
  EXPECT_NE(dir.status, 200);
  EXPECT_EQ(dir.body.find("x.txt"), std::string::npos) << dir.body;
}

TEST_F(SecurityTest, WithCredentialsEveryRequestAndUpgradeNeedsThem) {
  use_credentials();
  ASSERT_TRUE(start_server());
  const auto anonymous = testsupport::http_get(PORT, "/");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.header("www-authenticate").find("Basic"), std::string::npos);
  EXPECT_EQ(testsupport::http_get(PORT, "/", std::chrono::seconds(3), 0, {WRONG_AUTH}).status, 401);
  EXPECT_EQ(testsupport::http_get(PORT, "/nothing-here", std::chrono::seconds(3), 0, {}).status, 401);

  // Right credentials: the page, and every protocol (same-origin browsers
  // send them on the upgrade too).
  bool ok = testsupport::wait_until(
      [&] { return testsupport::http_get(PORT, "/", std::chrono::seconds(3), 0, {GOOD_AUTH}).status == 200; });
  EXPECT_TRUE(ok) << "the wait after the wrong password never ended";
  for (const char* protocol : PROTOCOLS) {
    EXPECT_EQ(upgrade(protocol, "http://127.0.0.1:7681"), 401) << protocol;
    EXPECT_EQ(upgrade(protocol, "http://127.0.0.1:7681", {GOOD_AUTH}), 101) << protocol;
    EXPECT_EQ(upgrade(protocol, "", {"Authorization: Bearer x"}), 401) << protocol;
  }
  // The origin check still comes first.
  EXPECT_EQ(upgrade("mv-mrp-protocol", "http://evil.example", {GOOD_AUTH}), 403);
  EXPECT_EQ(server->count_containing("pw"), 0) << "a password reached the log\n" << server->output();
}

TEST_F(SecurityTest, GuessingFromOneAddressIsSlowedDown) {
  use_credentials();
  ASSERT_TRUE(start_server());
  EXPECT_EQ(upgrade("mv-mrp-protocol", "", {WRONG_AUTH}), 401);
  // Right away even the right password waits its turn...
  EXPECT_EQ(upgrade("mv-mrp-protocol", "", {GOOD_AUTH}), 401);
  // ...which comes.
  EXPECT_TRUE(testsupport::wait_until([&] { return upgrade("mv-mrp-protocol", "", {GOOD_AUTH}) == 101; }));
  EXPECT_EQ(server->count_containing("wrong credentials from 127.0.0.1"), 1) << server->output();
}

// Over TLS browsers speak HTTP/2 when the server offers it: the door's own
// answers (401 while the credentials are missing or wrong, the page once
// they pass, after the wait for the hash) must end their stream on both
// versions, or the browser waits for a body that never comes.
TEST_F(SecurityTest, OverTlsTheDoorAnswersEveryHttpVersionCompletely) {
  ASSERT_TRUE(testsupport::make_test_certificate()) << "openssl could not make a certificate";
  ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
  write_config("tls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\ncredentials_file = /tmp/users\n");
  ASSERT_TRUE(start_server());
  struct Case {
    const char* version;
    const char* user;  // nullptr: no credentials
    const char* expected;
  };
  // The right password first: after a wrong one it would meet the wait.
  const Case cases[] = {
      {"--http1.1", nullptr, "401"},  {"--http2", nullptr, "401"},     {"--http2", "admin:pw", "200"},
      {"--http1.1", "admin:pw", "200"}, {"--http1.1", "admin:px", "401"}, {"--http2", "admin:py", "401"},
      {"--http2", "nobody:pw", "401"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", "/tmp/cert.pem",
                                     c.version, "--max-time", "5", "https://127.0.0.1:7681/"};
    if (c.user != nullptr) args.insert(args.begin() + 1, {"-u", c.user});
    std::string status;
    EXPECT_EQ(run_command(args, &status), 0) << c.version << " " << (c.user ? c.user : "-") << ": no complete answer";
    EXPECT_EQ(status, c.expected) << c.version << " " << (c.user ? c.user : "-");
  }
}

struct BadSettings {
  const char* config;
  const char* expected;  // part of the start-up's error line
};

TEST_F(SecurityTest, SettingsItCannotTakeStopTheStartUp) {
  ASSERT_TRUE(ServerSandbox::write_file("/tmp/plain-users", "admin:pw\n"));
  const BadSettings cases[] = {
      {"colour = blue\n", "mv_wss-sandbox.conf:1: unknown key \"colour\""},
      {"# x\nallowed_origins\n", "mv_wss-sandbox.conf:2: expected \"key = value\""},
      {"credentials_file = /tmp/absent\n", "mv_wss-sandbox.conf:1: credentials_file: cannot read \"/tmp/absent\""},
      {"credentials_file = /tmp/plain-users\n", "/tmp/plain-users:1: the password of \"admin\" is not stored"},
      {"tls_certificate = /tmp/absent.pem\ntls_private_key = /tmp/absent.pem\n",
       "mv_wss-sandbox.conf:1: tls_certificate: cannot read"},
  };
  for (const BadSettings& c : cases) {
    write_config(c.config);
    spawn_server({});
    ASSERT_TRUE(server->wait_exit(stop_timeout)) << c.config;
    EXPECT_EQ(server->exit_code(), 0);
    EXPECT_EQ(server->count_containing("Unable to Read Settings: "), 1) << server->output();
    EXPECT_EQ(server->count_containing(c.expected), 1) << c.config << "\n" << server->output();
    EXPECT_FALSE(testsupport::tcp_port_open(PORT)) << "it served with settings it could not take";
  }
}

TEST_F(SecurityTest, TlsServesHttpsAndWssOnTheSamePortAndSurvivesJunk) {
  ASSERT_TRUE(testsupport::make_test_certificate()) << "openssl could not make a certificate";
  write_config("tls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\n");
  ASSERT_TRUE(start_server());
  EXPECT_EQ(run_command({"curl", "-sf", "-o", "/dev/null", "--cacert", "/tmp/cert.pem", "https://127.0.0.1:7681/"}), 0);
  // Plain HTTP is not served on a TLS port.
  EXPECT_NE(testsupport::http_get(PORT, "/").status, 200);
  // Junk where a TLS handshake belongs: refused, and the server goes on.
  {
    WsClient junk;
    junk.connect(PORT, "mv-mrp-protocol");
    EXPECT_NE(junk.handshake_status(), 101);
  }
  EXPECT_EQ(run_command({"curl", "-sf", "-o", "/dev/null", "--cacert", "/tmp/cert.pem", "https://127.0.0.1:7681/"}), 0);
  // A WebSocket upgrade over TLS, from the page's own https origin; curl
  // reports the status line, then gives up on the open connection.
  std::string status;
  run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", "/tmp/cert.pem", "--http1.1", "-H",
       "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Protocol: mv-mrp-protocol", "-H",
       "Origin: https://127.0.0.1:7681", "--max-time", "1", "https://127.0.0.1:7681/"},
      &status);
  EXPECT_EQ(status, "101");
  status.clear();
  run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", "/tmp/cert.pem", "--http1.1", "-H",
       "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Protocol: mv-mrp-protocol", "-H",
       "Origin: http://127.0.0.1:7681", "--max-time", "1", "https://127.0.0.1:7681/"},
      &status);
  EXPECT_EQ(status, "403") << "the http origin of an https server is another origin";
}

}  // namespace
