// The door with credentials on, through the real binary: the password hash
// never holds the service loop, an unknown user gets what a wrong password
// gets, a guesser at the owner's address cannot shut the owner out, an
// upgrade whose pair is still being checked is asked to come back; and
// the files the door serves itself (methods, types, headers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpResponse;
using testsupport::ServerSandbox;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

// base64 of "admin:pw", "admin:wrong", "nobody:wrong", "viewer:see", "guest:x".
constexpr const char* ADMIN = "Authorization: Basic YWRtaW46cHc=";
constexpr const char* ADMIN_WRONG = "Authorization: Basic YWRtaW46d3Jvbmc=";
constexpr const char* NOBODY = "Authorization: Basic bm9ib2R5Ondyb25n";
constexpr const char* VIEWER = "Authorization: Basic dmlld2VyOnNlZQ==";

// One request as raw text over a fresh connection ("Connection: close"),
// and everything the server sends until it closes, within 3 s.
std::string raw_exchange(int port, const std::string& request) {
  return testsupport::raw_exchange(port, request, 3000ms, 3000ms);
}

int status_of(const std::string& raw) { return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0; }

class DoorTest : public ServerTest {
 protected:
  void TearDown() override {
    ServerTest::TearDown();
    unsetenv("MV_WSS_TEST_AUTH_DELAY_MS");
  }

  void use_credentials() {
    ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") +
                                                            "\nviewer:" + testsupport::cheap_password_hash("see") +
                                                            "\n"));
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, "credentials_file = /tmp/users\n"));
  }

  static HttpResponse get(const std::string& target, const std::vector<std::string>& headers,
                          std::chrono::milliseconds timeout = 5000ms) {
    return testsupport::http_get(PORT, target, timeout, 0, headers);
  }

  // A register connection whose upgrade carries `auth`, not retried.
  static int upgrade_once(const char* auth) {
    WsClient c;
    c.set_retry_when_busy(false);
    c.set_extra_headers({auth});
    c.connect(PORT, "mv-mrp-protocol");
    return c.handshake_status();
  }
};

TEST_F(DoorTest, TheLoopServesOthersWhileAPasswordIsHashed) {
  setenv("MV_WSS_TEST_AUTH_DELAY_MS", "1500", 1);  // every hash takes 1.5 s more
  use_credentials();
  ASSERT_TRUE(start_server());
  // The viewer logs in (one slow hash) and opens a register connection.
  ASSERT_EQ(get("/", {VIEWER}).status, 200);
  WsClient registers;
  registers.set_extra_headers({VIEWER});
  ASSERT_TRUE(registers.connect(PORT, "mv-mrp-protocol")) << registers.error();

  // Someone else's wrong password is being hashed...
  const auto started = std::chrono::steady_clock::now();
  auto guess = std::async(std::launch::async, [] { return get("/", {ADMIN_WRONG}); });
  // ...while the viewer's loads and /metrics are answered, one after
  // another. Were the loop held by the hash, at most the first could slip
  // in before it.
  int answered = 0;
  while (guess.wait_for(0ms) != std::future_status::ready) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(registers.send_text(R"({"action":"load","fields":["A.0x10"]})"));
    WsMessage m;
    ASSERT_EQ(registers.recv_message(m), WsResult::Ok) << registers.error();
    EXPECT_NE(m.data.find("\"Complete\""), std::string::npos) << m.data;
    ASSERT_EQ(get("/metrics", {VIEWER}).status, 200);
    if (guess.wait_for(0ms) != std::future_status::ready) {
      ++answered;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    }
  }
  EXPECT_EQ(guess.get().status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_GE(answered, 3) << "loads answered while the hash ran";
}

TEST_F(DoorTest, AnUnknownUserGetsWhatAWrongPasswordGets) {
  use_credentials();
  ASSERT_TRUE(start_server());
  // Each is the first guess at its user name from this address.
  const std::string unknown = raw_exchange(PORT, std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n") +
                                                 NOBODY + "\r\n\r\n");
  const std::string wrong = raw_exchange(PORT, std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n") +
                                               ADMIN_WRONG + "\r\n\r\n");
  EXPECT_EQ(status_of(unknown), 401) << unknown;
  // Byte for byte the same answer (lws adds no date).
  EXPECT_EQ(unknown, wrong);
  // Both hashed and logged alike.
  EXPECT_TRUE(testsupport::wait_until([&] { return server->count_containing("wrong credentials from 127.0.0.1") == 2; }))
      << server->output();
  // The passwords were "wrong": no line but those two holds the word.
  EXPECT_EQ(server->count_containing("wrong"), 2) << "a password reached the log\n" << server->output();
}

TEST_F(DoorTest, AGuesserAtTheOwnersAddressCannotShutTheOwnerOut) {
  use_credentials();
  ASSERT_TRUE(start_server());
  ASSERT_EQ(get("/", {ADMIN}).status, 200);  // the owner's page: the pair is verified
  // Guesses at the owner's own user from the owner's address, every one
  // answered 401 (hashed, or refused while the wait runs), and between
  // them the owner's page, /metrics and a connection, at once each time.
  for (int i = 0; i < 20; ++i) {
    const std::string pair = "admin:guess" + std::to_string(i);
    std::string b64(64, '\0');
    b64.resize(static_cast<size_t>(lws_b64_encode_string(pair.data(), static_cast<int>(pair.size()), b64.data(),
                                                         static_cast<int>(b64.size()))));
    EXPECT_EQ(get("/", {"Authorization: Basic " + b64}).status, 401);
    EXPECT_EQ(get("/", {ADMIN}, 1000ms).status, 200) << "after guess " << i;
    EXPECT_EQ(upgrade_once(ADMIN), 101) << "after guess " << i;
  }
  // Someone guessing another user from the same address: the viewer's
  // first login goes through on the first try.
  EXPECT_EQ(get("/", {"Authorization: Basic Z3Vlc3Q6eA=="}).status, 401);  // guest:x
  EXPECT_EQ(get("/", {VIEWER}).status, 200);
}

TEST_F(DoorTest, AnUpgradeWithAPairNotYetCheckedIsAskedToComeBack) {
  use_credentials();
  ASSERT_TRUE(start_server());
  WsClient first;
  first.set_retry_when_busy(false);
  first.set_extra_headers({ADMIN});
  EXPECT_FALSE(first.connect(PORT, "mv-mrp-protocol"));
  EXPECT_EQ(first.handshake_status(), 503);
  EXPECT_EQ(first.header("retry-after"), "1");
  // Once the verdict is in, the pair passes at once; a wrong one is 401.
  EXPECT_TRUE(testsupport::wait_until([] { return upgrade_once(ADMIN) == 101; }));
  EXPECT_EQ(upgrade_once(ADMIN_WRONG), 503);
  EXPECT_TRUE(testsupport::wait_until([] { return upgrade_once(ADMIN_WRONG) == 401; }));
  EXPECT_EQ(upgrade_once(ADMIN), 101);
}

TEST_F(DoorTest, FilesAnswerGetAndHeadWithTheirTypesAndTheSecurityHeaders) {
  ASSERT_TRUE(ServerSandbox::write_file("/srv/http/css/app.css", "body{}\n"));
  ASSERT_TRUE(ServerSandbox::write_file("/srv/http/js/app.js", "export {};\n"));
  ASSERT_TRUE(start_server());
  struct Case {
    const char* target;
    const char* type;
  };
  for (const Case& c : {Case{"/", "text/html"}, Case{"/css/app.css", "text/css"}, Case{"/js/app.js", "text/javascript"},
                        Case{"/404.html", "text/html"}}) {
    const HttpResponse r = testsupport::http_get(PORT, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_NE(r.header("content-security-policy").find("default-src 'self'"), std::string::npos) << c.target;
  }
  const HttpResponse missing = testsupport::http_get(PORT, "/nope.js");
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");

  const std::string head = raw_exchange(PORT, "HEAD /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_NE(head.find("content-length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("body{}"), std::string::npos) << "HEAD got the body\n" << head;
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    const std::string r = raw_exchange(PORT, std::string(method) +
                                             " /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                             "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), 405) << method << "\n" << r;
  }
  EXPECT_EQ(testsupport::http_get(PORT, "/").body, INDEX_HTML);  // still serving
}

TEST_F(DoorTest, EveryAnswerWithoutCredentialsCarriesTheChallengeAndTheHeaders) {
  use_credentials();
  ASSERT_TRUE(start_server());
  for (const char* target : {"/", "/index.html", "/metrics", "/nope.html", "/../etc/passwd"}) {
    const HttpResponse r = testsupport::http_get(PORT, target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_NE(r.header("www-authenticate").find("Basic realm="), std::string::npos) << target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
  }
  const std::string post = raw_exchange(PORT, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(post), 401) << post;
}

}  // namespace
