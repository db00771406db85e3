// Every road into the real binary, with real clients: the five protocols
// by every route the library offers (HTTP/1.1 upgrades over TLS, HTTP/2
// over TLS with extended CONNECT, the h2c upgrade and the HTTP/2 preface
// on a plain port) get no WebSocket without the door's consent; the Host
// check against DNS rebinding; the TLS profile (versions and suites) and
// the answer to plain HTTP on the TLS port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testsupport::raw_exchange;
using testsupport::ServerSandbox;
using testsupport::WsClient;

constexpr const char* PROTOCOLS[] = {"mv-mrp-protocol", "mv-mrp-listener-protocol", "mv-liveview-protocol",
                                     "mv-playback-protocol", "mv-download-protocol"};
// base64("admin:pw")
constexpr const char* GOOD_AUTH = "Authorization: Basic YWRtaW46cHc=";

// Runs a command to its end; its exit status, or -1. What it writes to
// standard output and error goes to `out` when given.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  return testsupport::run_command(args, out, /*with_errors=*/true);
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}


std::string upgrade_request(const std::string& protocol, const std::string& host, const std::string& origin) {
  std::string r = "GET / HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                  protocol + "\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

// The HTTP/2 client: for each protocol a fresh session to URL that opens a
// WebSocket by extended CONNECT (RFC 8441), from ORIGIN. One line per
// protocol: "<protocol> no-h2 <why>" when no HTTP/2 session came up,
// "<protocol> status <n>" when the CONNECT was answered.
constexpr const char* H2_CLIENT = R"js(
import http2 from 'node:http2';
const [url, origin, ...protocols] = process.argv.slice(2);
function attempt(protocol) {
  return new Promise((resolve) => {
    const done = (line) => { clearTimeout(timer); session.destroy(); resolve(`${protocol} ${line}`); };
    const timer = setTimeout(() => done('no-h2 timeout'), 3000);
    const session = http2.connect(url, { rejectUnauthorized: false, settings: { enableConnectProtocol: true } });
    session.on('error', (e) => done(`no-h2 ${e.code || e.message}`));
    session.on('close', () => done('no-h2 closed'));
    session.on('remoteSettings', () => {
      const req = session.request({
        ':method': 'CONNECT', ':protocol': 'websocket', ':path': '/', ':scheme': url.split(':')[0],
        ':authority': '127.0.0.1:7681', 'sec-websocket-version': '13', 'sec-websocket-protocol': protocol,
        origin });
      req.on('response', (h) => done(`status ${h[':status']}`));
      req.on('error', (e) => done(`stream-error ${e.code || e.message}`));
    });
  });
}
for (const p of protocols) console.log(await attempt(p));
)js";

class DoorRoutes : public ServerTest {
 protected:
  void write_config(const std::string& text) {
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, text));
  }
  void make_users() {
    ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
  }
  void make_certificate() {
    ASSERT_TRUE(testsupport::make_test_certificate()) << "openssl could not make a certificate";
  }
  static constexpr const char* TLS_SETTINGS = "tls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\n";

  // The lines of the HTTP/2 client, one per protocol.
  std::vector<std::string> h2_attempts(const std::string& url, const std::string& origin) {
    EXPECT_TRUE(ServerSandbox::write_file("/tmp/h2_client.mjs", H2_CLIENT));
    std::vector<std::string> args = {"node", "/tmp/h2_client.mjs", url, origin};
    for (const char* p : PROTOCOLS) args.emplace_back(p);
    std::string out;
    EXPECT_EQ(run(args, &out), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // An HTTP/1.1 upgrade over TLS with curl: the status it got.
  std::string tls_upgrade_status(const char* protocol, const std::string& origin, const std::string& auth = "") {
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code}",
                                     "--cacert",
                                     "/tmp/cert.pem",
                                     "--http1.1",
                                     "-H",
                                     "Connection: Upgrade",
                                     "-H",
                                     "Upgrade: websocket",
                                     "-H",
                                     "Sec-WebSocket-Version: 13",
                                     "-H",
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                     "-H",
                                     std::string("Sec-WebSocket-Protocol: ") + protocol,
                                     "-H",
                                     "Origin: " + origin,
                                     "--max-time",
                                     "2"};
    if (!auth.empty()) args.insert(args.end(), {"-H", auth});
    args.emplace_back("https://127.0.0.1:7681/");
    std::string status;
    run(args, &status);
    return status;
  }
};

// ---------------------------------------------------------------------------
// HTTP/1.1 only

// TLS with a credentials file: the server as the issue found it open.
class DoorRoutesTls : public DoorRoutes {
 protected:
  void SetUp() override {
    DoorRoutes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_certificate();
    make_users();
    write_config(std::string(TLS_SETTINGS) + "credentials_file = /tmp/users\n");
    ASSERT_TRUE(start_server());
  }
};

TEST_F(DoorRoutesTls, EveryProtocolOverHttp11MeetsTheDoor) {
  for (const char* protocol : PROTOCOLS) {
    EXPECT_EQ(tls_upgrade_status(protocol, "https://127.0.0.1:7681"), "401") << protocol;
    EXPECT_EQ(tls_upgrade_status(protocol, "https://evil.example", GOOD_AUTH), "403") << protocol;
  }
  // An h2c upgrade inside TLS is refused as on a plain port.
  std::string h2c;
  run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http1.1", "--cacert", "/tmp/cert.pem", "-H",
       "Connection: Upgrade, HTTP2-Settings", "-H", "Upgrade: h2c", "-H", "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA",
       "-H", GOOD_AUTH, "https://127.0.0.1:7681/"},
      &h2c);
  EXPECT_EQ(h2c, "400");
}

TEST_F(DoorRoutesTls, NoProtocolOpensOverHttp2BecauseHttp2IsNotOffered) {
  // HTTP/2 by ALPN, then a WebSocket by extended CONNECT, without
  // credentials and from a foreign page: no HTTP/2 session at all.
  if (!on_path("node")) GTEST_SKIP() << "node is missing (scripts/install-deps.sh installs it)";
  const std::vector<std::string> lines = h2_attempts("https://127.0.0.1:7681", "https://evil.example");
  ASSERT_EQ(lines.size(), std::size(PROTOCOLS));
  for (const std::string& line : lines) EXPECT_NE(line.find(" no-h2 "), std::string::npos) << line;
  // ALPN offers HTTP/1.1 only; the page still loads over it.
  std::string alpn;
  run({"openssl", "s_client", "-connect", "127.0.0.1:7681", "-alpn", "h2,http/1.1"}, &alpn);
  EXPECT_NE(alpn.find("ALPN protocol: http/1.1"), std::string::npos) << alpn;
  std::string version;
  run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", "--http2", "--cacert", "/tmp/cert.pem",
       "-H", GOOD_AUTH, "https://127.0.0.1:7681/"},
      &version);
  EXPECT_EQ(version, "1.1 200");
}

TEST_F(DoorRoutes, OnThePlainPortH2cUpgradesAndTheHttp2PrefaceGetNoHttp2) {
  make_users();
  write_config("credentials_file = /tmp/users\n");
  ASSERT_TRUE(start_server());
  for (const char* protocol : PROTOCOLS) {
    // The h2c upgrade, as curl --http2 sends it, asking for a protocol too.
    const std::string h2c = raw_exchange(PORT,
                                         "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n"
                                         "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                         "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n"
                                         "Sec-WebSocket-Protocol: " +
                                             std::string(protocol) + "\r\n\r\n");
    EXPECT_EQ(h2c.rfind("HTTP/1.1 400", 0), 0u) << protocol << ": " << h2c;
    EXPECT_NE(h2c.find("HTTP/1.1 and WebSocket only"), std::string::npos) << h2c;
    EXPECT_EQ(h2c.find("101"), std::string::npos) << h2c;
  }
  // Prior knowledge: the preface is refused over HTTP/1.
  const std::string preface =
      raw_exchange(PORT, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  EXPECT_EQ(preface.rfind("HTTP/1.", 0), 0u) << preface;
  EXPECT_EQ(preface.find("101"), std::string::npos) << preface;
  if (on_path("node")) {
    const std::vector<std::string> lines = h2_attempts("http://127.0.0.1:7681", "http://evil.example");
    ASSERT_EQ(lines.size(), std::size(PROTOCOLS));
    for (const std::string& line : lines) EXPECT_NE(line.find(" no-h2 "), std::string::npos) << line;
  }
  // curl's h2c upgrade gets an HTTP/1.1 answer; the door still holds on it.
  std::string version;
  run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", "--http2", "http://127.0.0.1:7681/"},
      &version);
  EXPECT_EQ(version, "1.1 400");
  // Plain HTTP/1.1 goes on as before.
  EXPECT_EQ(testsupport::http_get(PORT, "/", std::chrono::seconds(3), 0, {GOOD_AUTH}).status, 200);
  WsClient c;
  c.set_extra_headers({GOOD_AUTH});
  EXPECT_TRUE(c.connect(PORT, "mv-mrp-protocol")) << c.error();
}

// lws checks the key only after binding the connection to the protocol;
// had the door let these through, the protocols would have seen a close
// without an established connection (client counts below zero, "absent
// session" lines).
TEST_F(DoorRoutes, AnUpgradeWithoutAWellFormedKeyOrVersion13NeverReachesAProtocol) {
  ASSERT_TRUE(start_server());
  const std::string good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string bad_handshakes[] = {
      "Sec-WebSocket-Version: 13\r\n",
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: \r\n",
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(200, 'k') + "\r\n",
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n",
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25j%%==\r\n",
      "Sec-WebSocket-Version: 99\r\n" + good_key,
      good_key,
  };
  for (const char* protocol : PROTOCOLS) {
    for (const std::string& h : bad_handshakes) {
      const std::string reply = raw_exchange(PORT,
                                             "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nUpgrade: websocket\r\n"
                                             "Connection: Upgrade\r\nSec-WebSocket-Protocol: " +
                                                 std::string(protocol) + "\r\n" + h + "\r\n");
      EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << protocol << " with " << h << ": " << reply;
      EXPECT_NE(reply.find("Sec-WebSocket-Key"), std::string::npos) << reply;
    }
  }
  const testsupport::HttpResponse metrics = testsupport::http_get(PORT, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* protocol : PROTOCOLS)
    EXPECT_NE(metrics.body.find("mv_wss_clients{protocol=\"" + std::string(protocol) + "\"} 0\n"), std::string::npos)
        << protocol << "\n"
        << metrics.body;
  EXPECT_EQ(server->count_containing("absent"), 0) << server->output();
  EXPECT_EQ(server->count_containing("Could not find"), 0) << server->output();
  // The well-formed handshake still opens every protocol.
  for (const char* protocol : PROTOCOLS) {
    WsClient c;
    EXPECT_TRUE(c.connect(PORT, protocol)) << protocol << ": " << c.handshake_status();
  }
}

// ---------------------------------------------------------------------------
// The Host check

TEST_F(DoorRoutes, AHostileHostGetsNoWebSocketAndNoFile) {
  ASSERT_TRUE(start_server());
  const std::string evil = "evil.example:7681";
  for (const char* protocol : PROTOCOLS) {
    const std::string reply = raw_exchange(PORT, upgrade_request(protocol, evil, "http://" + evil));
    EXPECT_EQ(reply.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << protocol << ": " << reply;
    EXPECT_EQ(reply.find("101"), std::string::npos) << reply;
    EXPECT_NE(reply.find("allowed_hosts"), std::string::npos) << reply;
  }
  for (const char* path : {"/", "/index.html", "/metrics", "/absent", "/stream.mjpeg", "/snapshot.jpg"}) {
    const std::string reply =
        raw_exchange(PORT, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + evil + "\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << path << ": " << reply;
    EXPECT_NE(reply.find("allowed_hosts"), std::string::npos) << reply;
    EXPECT_NE(reply.find("text/plain"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("index of the test"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("mv_wss_uptime_seconds"), std::string::npos) << reply;
  }
  // The same requests by the camera's names and addresses go through.
  char name[256] = "";
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  for (const std::string& host : {std::string("127.0.0.1:7681"), std::string("localhost:7681"), std::string("[::1]"),
                                  std::string(name), std::string(name) + ".local:7681"}) {
    const std::string reply = raw_exchange(PORT, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << host << ": " << reply;
    WsClient c;
    c.set_host(host);
    c.set_extra_headers({"Origin: http://" + host});
    EXPECT_TRUE(c.connect(PORT, "mv-mrp-protocol")) << host << ": " << c.handshake_status();
  }
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return server->count_containing("host \"evil.example:7681\" is not allowed (allowed_hosts)") >= 9; },
      std::chrono::seconds(5)))
      << server->output();
}

TEST_F(DoorRoutes, AnHttp11RequestWithoutHostIsRefused) {
  ASSERT_TRUE(start_server());
  const std::string no_host = raw_exchange(PORT, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(no_host.rfind("HTTP/1.1 400", 0), 0u) << no_host;
  EXPECT_NE(no_host.find("no Host"), std::string::npos) << no_host;
  const std::string upgrade =
      raw_exchange(PORT,
                   "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: mv-mrp-protocol\r\n\r\n");
  EXPECT_NE(upgrade.find(" 400 "), std::string::npos) << upgrade;
  // HTTP/1.0 has no Host to rebind and needs none.
  const std::string http10 = raw_exchange(PORT, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.rfind("HTTP/1.0 200", 0), 0u) << http10;
}

TEST_F(DoorRoutes, AllowedHostsLetsNamesInAndCredentialsDoNotRelaxTheCheck) {
  make_users();
  write_config("credentials_file = /tmp/users\nallowed_hosts = Camera.Example\n");
  ASSERT_TRUE(start_server());
  for (const char* protocol : PROTOCOLS) {
    // With the right credentials a rebinding page still gets nowhere.
    WsClient evil;
    evil.set_host("evil.example:7681");
    evil.set_extra_headers({"Origin: http://evil.example:7681", GOOD_AUTH});
    EXPECT_FALSE(evil.connect(PORT, protocol));
    EXPECT_EQ(evil.handshake_status(), 421) << protocol;
    WsClient named;
    named.set_host("camera.example:7681");
    named.set_extra_headers({"Origin: http://camera.example:7681", GOOD_AUTH});
    EXPECT_TRUE(named.connect(PORT, protocol)) << protocol << ": " << named.handshake_status();
  }
  const std::string reply = raw_exchange(
      PORT, std::string("GET / HTTP/1.1\r\nHost: CAMERA.example\r\n") + GOOD_AUTH + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  ASSERT_TRUE(server->stop(stop_timeout));

  write_config("allowed_hosts = *\n");
  ASSERT_TRUE(start_server());
  WsClient any;
  any.set_host("evil.example:7681");
  any.set_extra_headers({"Origin: http://evil.example:7681"});
  EXPECT_TRUE(any.connect(PORT, "mv-mrp-protocol")) << any.handshake_status();
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(DoorRoutes, TlsSpeaksTheIntermediateProfileOnly) {
  make_certificate();
  write_config(TLS_SETTINGS);
  ASSERT_TRUE(start_server());
  struct Handshake {
    std::vector<std::string> options;  // the client lets everything through itself (@SECLEVEL=0)
    bool accepted;
  };
  const Handshake cases[] = {
      {{"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}, false},            // CBC with SHA-1, no forward secrecy
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, false},  // CBC with SHA-1
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, false},     // no forward secrecy
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"}, false},
      {{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false},
      {{"-tls1", "-cipher", "ALL:@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true},
  };
  for (const Handshake& h : cases) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:7681"};
    args.insert(args.end(), h.options.begin(), h.options.end());
    std::string out;
    const int rc = run(args, &out);
    std::string what;
    for (const std::string& o : h.options) what += o + " ";
    EXPECT_EQ(rc == 0, h.accepted) << what << "\n" << out;
  }
}

TEST_F(DoorRoutes, PlainHttpOnTheTlsPortGetsAReadableAnswerAndFewLogLines) {
  make_certificate();
  write_config(TLS_SETTINGS);
  ASSERT_TRUE(start_server());
  for (int i = 0; i < 5; ++i) {
    const std::string reply = raw_exchange(PORT, "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_NE(reply.find("this port speaks HTTPS"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("index of the test"), std::string::npos) << reply;
  }
  // No WebSocket over plain TCP either, whatever the protocol.
  for (const char* protocol : PROTOCOLS) {
    const std::string reply = raw_exchange(PORT, upgrade_request(protocol, "127.0.0.1:7681", ""));
    EXPECT_NE(reply.find(" 400 "), std::string::npos) << reply;
    EXPECT_EQ(reply.find("101"), std::string::npos) << reply;
  }
  // HTTPS goes on.
  EXPECT_EQ(run({"curl", "-sf", "-o", "/dev/null", "--cacert", "/tmp/cert.pem", "https://127.0.0.1:7681/"}), 0);
  // One line names the peer; the other nine requests of this minute wait
  // for the next line's count.
  EXPECT_TRUE(server->wait_for_line("plain HTTP from 127.0.0.1 on the TLS port: answered 400")) << server->output();
  EXPECT_EQ(server->count_containing("on the TLS port"), 1) << server->output();
}

}  // namespace
