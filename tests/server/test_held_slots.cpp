// Nobody can hold the server's slots, through the real binary: hundreds of
// idle and slow connections from one address under a low descriptor limit
// leave another address served; a request has a deadline that slow bytes
// do not extend and a body is refused; idle holders of listener slots and
// of the download give way to a newcomer, active ones do not.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mv_cs_regs.h"
#include "slow_clients.h"
#include "stream_server_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::peer_ended;
using testsupport::ServerSandbox;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* ATTACKER = "127.0.0.1";
constexpr const char* OWNER = "127.0.0.2";  // the sandbox's loopback answers all of 127/8
constexpr int MAX_PER_ADDRESS = 32;         // the default
// Registers of no meaning to the server or the simulator's camera.
constexpr int CHANGING_REG = 0x1000;
constexpr int QUIET_REG = 0x1004;
constexpr int TRY_AGAIN_LATER = 1013;

std::string close_reason(const WsMessage& m) { return m.data.size() > 2 ? m.data.substr(2) : std::string(); }

// The status line the server answers on `fd` within two seconds.
std::string status_line(int fd) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n") == std::string::npos && poll(&p, 1, 2000) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

class HeldSlotsTest : public StreamServerTest {
 protected:
  std::vector<int> raw;  // attacker connections
  std::unique_ptr<testsupport::Trickler> trickler;

  void TearDown() override {
    trickler.reset();
    for (int fd : raw) ::close(fd);
    StreamServerTest::TearDown();
  }

  void write_config(const std::string& text) {
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, text));
  }

  // The simulator as camera (live view allowed), then the server under a
  // descriptor limit set by the shell it replaces.
  void start_limited(int fd_limit) {
    cam.width = 64;
    cam.height = 32;
    cam.fps = 50;
    sim->stop();
    cssim::SimOptions o;
    o.udp_port = -1;
    o.camera = cam;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
    server = std::make_unique<testsupport::MvWssProcess>("/bin/sh");
    ASSERT_TRUE(server->spawn({"-c", "ulimit -n " + std::to_string(fd_limit) + " && exec \"$0\"",
                               testsupport::mvwss_binary_path()}));
    ASSERT_TRUE(server->wait_listening(PORT, start_timeout)) << server->output();
  }

  // A connection from the attacker's address that sends `bytes` (maybe
  // nothing); -1 when it could not connect.
  int attack(const std::string& bytes) {
    std::string error;
    const int fd = testsupport::connect_tcp_from(ATTACKER, PORT, 2000ms, error);
    if (fd >= 0 && !bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (fd >= 0) raw.push_back(fd);
    return fd;
  }

  // One byte every 200 ms on each of `fds` while the test runs.
  void trickle(std::vector<int> fds) { trickler = std::make_unique<testsupport::Trickler>(std::move(fds), 200ms); }

  int still_open() const {
    int n = 0;
    for (int fd : raw) n += peer_ended(fd) ? 0 : 1;
    return n;
  }

  static std::string load(WsClient& c) {
    if (!c.send_text(R"({"action":"load","fields":["STATE.0xE854"]})")) return "send failed: " + c.error();
    WsMessage m;
    const WsResult r = c.recv_message(m);
    return r == WsResult::Ok ? m.data : std::string("no reply: ") + testsupport::to_string(r);
  }

  static bool subscribe(WsClient& c, const std::string& fields, const char* source = OWNER) {
    c.set_source(source);
    return c.connect(PORT, "mv-mrp-listener-protocol") &&
           c.send_text(R"({"action":"notify","fields":[)" + fields + "]}");
  }
};

// ---------------------------------------------------------------------------
// Many connections from one address

TEST_F(HeldSlotsTest, HundredsOfIdleAndSlowConnectionsFromOneAddressLeaveAnotherAddressServed) {
  // A quarter of what the unit gives, so the flood is at the limit.
  start_limited(1024);
  // 100 idle, 100 slowloris, 100 slow POSTs, 40 idle WebSocket upgrades.
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) attack("");
  for (int i = 0; i < 100; ++i) slow.push_back(attack("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: "));
  for (int i = 0; i < 100; ++i)
    slow.push_back(attack("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
  std::vector<std::unique_ptr<WsClient>> upgraded;
  int upgrades = 0;
  for (int i = 0; i < 40; ++i) {
    upgraded.push_back(std::make_unique<WsClient>(1000ms));
    upgraded.back()->set_source(ATTACKER);
    upgrades += upgraded.back()->connect(PORT, "mv-mrp-protocol") ? 1 : 0;
  }
  trickle(slow);
  // The address keeps no more than its bound: the rest were refused at once.
  EXPECT_TRUE(wait_until([&] { return still_open() + upgrades <= MAX_PER_ADDRESS; }, 5s))
      << still_open() << " raw and " << upgrades << " upgraded connections of one address are open";
  EXPECT_LE(upgrades, MAX_PER_ADDRESS);
  EXPECT_TRUE(server->wait_for_line("refusing connections from 127.0.0.1", 5s)) << server->output();

  // Meanwhile the owner, from another address, loads a register and sees
  // live view, each within a bounded time.
  const auto start = std::chrono::steady_clock::now();
  WsClient mrp(3000ms);
  mrp.set_source(OWNER);
  ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
  EXPECT_NE(load(mrp).find("\"status_info\":\"Complete\""), std::string::npos);
  WsClient live(3000ms);
  live.set_source(OWNER);
  ASSERT_TRUE(live.connect(PORT, "mv-liveview-protocol")) << live.error();
  ASSERT_TRUE(live.send_text(R"({"liveview":"ON"})"));
  for (int i = 0; i < 5; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(live, f)) << "live frame " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The log says it once per flood, not once per connection.
  EXPECT_LT(server->count_containing("refusing connections from"), 5) << server->output();
}

// ---------------------------------------------------------------------------
// Deadlines and bodies

TEST_F(HeldSlotsTest, ARequestHasItsDeadlineWhateverTrickles_AndABodyIsRefused) {
  write_config("request_timeout = 1\n");
  ASSERT_TRUE(start_server());
  const int idle = attack("");
  const int slowloris = attack("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const int slow_body = attack("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n");
  ASSERT_GE(idle, 0);
  ASSERT_GE(slowloris, 0);
  ASSERT_GE(slow_body, 0);
  trickle({slowloris, slow_body});
  WsClient settled;  // a request sent at once: no deadline once it is in
  settled.set_source(ATTACKER);
  ASSERT_TRUE(settled.connect(PORT, "mv-mrp-protocol"));
  const auto start = std::chrono::steady_clock::now();
  // The body is refused as soon as its headers are in.
  EXPECT_EQ(status_line(slow_body), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_TRUE(wait_until([&] { return peer_ended(idle) && peer_ended(slowloris) && peer_ended(slow_body); }, 4s))
      << "idle " << peer_ended(idle) << ", slow headers " << peer_ended(slowloris) << ", slow body " << peer_ended(slow_body);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "closed before their deadline";
  EXPECT_NE(load(settled).find("\"status_info\":\"Complete\""), std::string::npos);
  // Files and /metrics with a body: refused too.
  for (const char* target : {"/", "/metrics"}) {
    const int post =
        attack(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(status_line(post), "HTTP/1.1 413 Request Entity Too Large") << target;
  }
  EXPECT_EQ(testsupport::http_get(PORT, "/").status, 200);
}

TEST_F(HeldSlotsTest, AHalfDoneTlsHandshakeHasTheDeadlineToo) {
  ASSERT_TRUE(testsupport::make_test_certificate());
  write_config("request_timeout = 1\ntls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\n");
  ASSERT_TRUE(start_server());
  const std::string hello = testsupport::half_client_hello();
  ASSERT_FALSE(hello.empty());
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(attack(i % 2 == 0 ? hello : std::string()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until(
      [&] {
        for (int fd : stalled)
          if (!peer_ended(fd)) return false;
        return true;
      },
      4s))
      << still_open() << " handshakes still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "closed before their deadline";
}

// ---------------------------------------------------------------------------
// Single slots

TEST_F(HeldSlotsTest, AnIdleListenerGivesItsSlotToANewSubscriberAndAnActiveOneDoesNot) {
  write_config("idle_slot_timeout = 1\n");
  ASSERT_TRUE(start_server());
  // Sixteen subscribers of a register that keeps changing: they are busy.
  std::vector<std::unique_ptr<WsClient>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(std::make_unique<WsClient>(3000ms));
    ASSERT_TRUE(subscribe(*holders.back(), R"("C.0x1000")", ATTACKER)) << i;
  }
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (uint32_t v = 1; changing.load(); ++v) {
      sim->set_reg(CHANGING_REG, v);
      std::this_thread::sleep_for(100ms);  // the pace of the changes
    }
  });
  // Every holder is sent notifications: a newcomer after the idle limit
  // is still refused.
  const auto busy_since = std::chrono::steady_clock::now();
  for (auto& h : holders) {
    WsMessage m;
    ASSERT_EQ(h->recv_message(m), WsResult::Ok);
  }
  while (std::chrono::steady_clock::now() - busy_since < 1500ms) std::this_thread::sleep_for(100ms);  // past the limit
  {
    WsClient late(3000ms);
    ASSERT_TRUE(subscribe(late, R"("C.0x1000")"));
    EXPECT_TRUE(late.wait_closed()) << "a seventeenth subscriber while all are active";
  }
  changing = false;
  changer.join();
  // Now idle (nothing sent to them, nothing from them) for the limit: the
  // next subscriber takes one slot, and exactly one holder is told why.
  const auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < 1500ms) std::this_thread::sleep_for(100ms);  // the limit
  WsClient newcomer(3000ms);
  ASSERT_TRUE(subscribe(newcomer, R"("Q.0x1004")"));
  // Exactly one holder is closed, with the reason; the others stay.
  auto closed_now = [](WsClient& c, WsMessage& m) {
    c.set_timeout(50ms);
    WsResult r;
    while ((r = c.recv_message(m)) == WsResult::Ok) {}  // notifications sent before it went idle
    return r == WsResult::Closed;
  };
  int displaced = -1;
  WsMessage close;
  ASSERT_TRUE(wait_until(
      [&] {
        for (size_t i = 0; i < holders.size() && displaced < 0; ++i)
          if (closed_now(*holders[i], close)) displaced = static_cast<int>(i);
        return displaced >= 0;
      },
      3s));
  EXPECT_EQ(close.opcode, testsupport::WS_CLOSE);
  EXPECT_EQ(close.close_code, TRY_AGAIN_LATER);
  EXPECT_EQ(close_reason(close), "listener slot given to another client after idling");
  for (size_t i = 0; i < holders.size(); ++i) {
    WsMessage m;
    if (static_cast<int>(i) != displaced) {
      EXPECT_FALSE(closed_now(*holders[i], m)) << "holder " << i;
    }
  }
  // The newcomer holds a slot: it hears a change.
  sim->set_reg(QUIET_REG, 7);
  WsMessage note;
  ASSERT_EQ(newcomer.recv_message(note), WsResult::Ok) << newcomer.error();
  EXPECT_NE(note.data.find("\"7\""), std::string::npos) << note.data;
}

TEST_F(HeldSlotsTest, AnIdleDownloadClientGivesWay_AReceivingOneDoesNot_ARefusedOneIsToldWhy) {
  write_config("idle_slot_timeout = 1\n");
  cam.width = 1280;
  cam.height = 720;
  cam.recording_frames = 40;  // more than the sockets hold
  start_all();
  constexpr const char* PROTOCOL = "mv-download-protocol";
  auto refused_with_reason = [&](WsClient& c) {
    WsMessage m;
    return c.recv_message(m) == WsResult::Closed && m.opcode == testsupport::WS_CLOSE &&
           m.close_code == TRY_AGAIN_LATER && close_reason(m) == "another client is downloading";
  };
  WsClient first;
  ASSERT_TRUE(first.connect(PORT, PROTOCOL)) << first.error();
  {
    WsClient second;  // at once: the first is not idle yet
    ASSERT_TRUE(second.connect(PORT, PROTOCOL));
    EXPECT_TRUE(refused_with_reason(second));
  }
  // The first is being sent images (it does not read them yet): never idle.
  sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
  StreamFrame f;
  ASSERT_TRUE(receive(first, f));
  const auto receiving_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - receiving_since < 1500ms) std::this_thread::sleep_for(100ms);  // the limit
  {
    WsClient third;
    ASSERT_TRUE(third.connect(PORT, PROTOCOL));
    EXPECT_TRUE(refused_with_reason(third));
  }
  // It reads the rest of the recording; then, idle for the limit, it gives way.
  for (uint32_t n = f.number + 1; n <= 40; ++n) ASSERT_TRUE(receive(first, f)) << "image " << n;
  const auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < 1500ms) std::this_thread::sleep_for(100ms);  // the limit
  WsClient newcomer;
  ASSERT_TRUE(newcomer.connect(PORT, PROTOCOL));
  WsMessage m;
  ASSERT_EQ(first.recv_message(m), WsResult::Closed);
  EXPECT_EQ(m.close_code, TRY_AGAIN_LATER);
  EXPECT_EQ(close_reason(m), "download given to another client after idling");
  EXPECT_TRUE(silent(newcomer, 500ms)) << "the newcomer was closed too";
  EXPECT_EQ(server->count_containing("download given to a new client"), 1) << server->output();
}

}  // namespace
