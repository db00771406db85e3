// "mv-mrp-listener-protocol" end to end: the real mv_wss binary, register
// changes made on the camera side of the simulator, real WebSocket clients.
//
// Two things the binary never says, and how these tests learn them:
//   - when a subscription is in place (a subscription has no reply): the
//     camera changes a subscribed register with fresh values until the
//     client reports one (await_subscriptions);
//   - which events were recorded "between two sends": the server's main
//     thread, which runs every lws callback, is stopped alone with ptrace
//     (hold_main_thread). Nothing is sent while it is held; events are still
//     recorded on the event thread. Before the release a datagram that is
//     no event nor reply goes the same way as the events, and the line the
//     event thread logs for it shows that every event before it has been
//     recorded.
#include <errno.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mv_cs_regs.h"
#include "server_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* kProtocol = "mv-mrp-listener-protocol";
constexpr const char* kCompleteInfo =
    R"("pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"})";
constexpr int kRingSize = 32;
// Registers the tests change freely on the camera side (plain 32-bit
// registers nobody else looks at).
constexpr int kProbeReg = 0xB000;
constexpr int kEventReg = 0x9000;

// The seven status registers, in the order they are read and published.
const std::vector<int> kStatusRegs = {0xC008, 0xA054, 0xA058, 0xA050, 0xC080, 0xC08C, 0xC090};

std::string hex_name(int reg) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(reg));
  return buf;
}

struct Entry {
  std::string name;
  std::string value;
  bool operator==(const Entry&) const = default;
};

std::string element(const Entry& e) { return "{\"" + e.name + "\":\"" + e.value + "\"}"; }
std::string elements(const std::vector<Entry>& es) {
  std::string s;
  for (const Entry& e : es) s += (s.empty() ? "" : ",") + element(e);
  return s;
}

std::string notification(int sn, const std::vector<Entry>& fields) {
  return R"({"action":"notify","sn":)" + std::to_string(sn) + "," + kCompleteInfo + R"(,"fields":[)" +
         elements(fields) + "]}";
}

struct Notification {
  int sn = -1;
  std::vector<Entry> fields;
};

// Reads `"name":"value"`-shaped quoted text at `p`; false if not there.
bool take_quoted(const std::string& s, size_t& p, std::string& out) {
  if (p >= s.size() || s[p] != '"') return false;
  size_t end = s.find('"', p + 1);
  if (end == std::string::npos) return false;
  out = s.substr(p + 1, end - p - 1);
  p = end + 1;
  return true;
}

bool take(const std::string& s, size_t& p, std::string_view lit) {
  if (s.compare(p, lit.size(), lit) != 0) return false;
  p += lit.size();
  return true;
}

// A notification of this protocol, strictly in the one layout it has; nullopt
// for anything else.
std::optional<Notification> parse_notification(const std::string& text) {
  Notification n;
  size_t p = 0;
  if (!take(text, p, R"({"action":"notify","sn":)")) return std::nullopt;
  size_t digits = text.find_first_not_of("0123456789", p);
  if (digits == p || digits == std::string::npos) return std::nullopt;
  n.sn = std::stoi(text.substr(p, digits - p));
  p = digits;
  if (!take(text, p, ",") || !take(text, p, kCompleteInfo) || !take(text, p, R"(,"fields":[)"))
    return std::nullopt;
  while (!take(text, p, "]}")) {
    if (!n.fields.empty() && !take(text, p, ",")) return std::nullopt;
    Entry e;
    if (!take(text, p, "{") || !take_quoted(text, p, e.name) || !take(text, p, ":") ||
        !take_quoted(text, p, e.value) || !take(text, p, "}"))
      return std::nullopt;
    n.fields.push_back(e);
  }
  if (p != text.size()) return std::nullopt;
  return n;
}

// One connection of the listener protocol and everything it has been sent.
class Subscriber {
 public:
  WsClient ws{5000ms};
  bool all_mode = false;
  int last_sn = -1;
  // Every element received, in order of arrival (see below).
  std::vector<Entry> seen;
  std::map<std::string, std::string> latest;  // by name: the last value seen
  std::chrono::steady_clock::time_point last_receipt{};

  bool open(int port) { return ws.connect(port, kProtocol); }

  // Sends a subscription; ALL mode when its first field begins with "ALL".
  bool subscribe(const std::string& text, bool binary = false) {
    all_mode = text.find(R"("fields":["ALL)") != std::string::npos;
    ring_pos_ = 0;
    return binary ? ws.send_binary(text) : ws.send_text(text);
  }

  // The next message, which must be a notification. Ok, Timeout, Closed or
  // Error as the client saw it; text holds what arrived.
  WsResult next(Notification& out, std::chrono::milliseconds timeout, std::string* text = nullptr) {
    WsMessage m;
    ws.set_timeout(timeout);
    WsResult r = ws.recv_message(m);
    ws.set_timeout(5000ms);
    if (r != WsResult::Ok) return r;
    last_receipt = std::chrono::steady_clock::now();
    if (text) *text = m.data;
    std::optional<Notification> n = parse_notification(m.data);
    if (m.opcode != testsupport::WS_TEXT || !n) {
      ADD_FAILURE() << "not a notification: " << m.data;
      return WsResult::Error;
    }
    out = *n;
    last_sn = n->sn;
    record(n->fields);
    return r;
  }

  // The next message's text (a notification), or a description of what
  // came instead.
  std::string next_text(std::chrono::milliseconds timeout = 5000ms) {
    Notification n;
    std::string text;
    WsResult r = next(n, timeout, &text);
    return r == WsResult::Ok ? text : std::string("(") + testsupport::to_string(r) + ")";
  }

  // Reads until an element named `name` with `value` has arrived.
  ::testing::AssertionResult wait_for(const std::string& name, const std::string& value,
                                      std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (has_seen(name, value)) return ::testing::AssertionSuccess();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Notification n;
      if (left <= 0ms || next(n, left) != WsResult::Ok)
        return ::testing::AssertionFailure() << "no {\"" << name << "\":\"" << value << "\"} arrived";
    }
  }

  bool has_seen(const std::string& name, const std::string& value) const {
    for (const Entry& e : seen)
      if (e == Entry{name, value}) return true;
    return false;
  }

 private:
  // ALL mode lists the pending ring entries in slot order; this client
  // knows which slot its next event goes to (every event since the
  // subscription reached it, none was overwritten), so it can put the
  // wrapped-around part back behind the rest.
  void record(const std::vector<Entry>& fields) {
    std::vector<Entry> arrived = fields;
    if (all_mode) {
      const int n = static_cast<int>(fields.size());
      const int wrapped = ring_pos_ + n - kRingSize;
      if (wrapped > 0 && n <= kRingSize)
        std::rotate(arrived.begin(), arrived.begin() + wrapped, arrived.end());
      ring_pos_ = (ring_pos_ + n) % kRingSize;
    }
    for (const Entry& e : arrived) {
      seen.push_back(e);
      latest[e.name] = e.value;
    }
  }

  int ring_pos_ = 0;
};

class ListenerServerTest : public ServerTest {
 protected:
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  WsClient mrp{8000ms};  // "mv-mrp-protocol": sn advances
  uint32_t next_probe = 1000000;

  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Notice level: the listener's slot changes are logged.
    ASSERT_TRUE(start_server({"-d", "7"}));
  }

  Subscriber& connect() {
    subscribers.push_back(std::make_unique<Subscriber>());
    EXPECT_TRUE(subscribers.back()->open(PORT)) << subscribers.back()->ws.error();
    return *subscribers.back();
  }

  // A connection with `subscription` sent (not yet known to be in place).
  Subscriber& subscriber(const std::string& subscription) {
    Subscriber& s = connect();
    EXPECT_TRUE(s.subscribe(subscription)) << s.ws.error();
    return s;
  }

  // A camera-side change reported to the server as an event. The simulator
  // drops an event the server's socket has no room for, so it is given
  // again until it goes out.
  void camera_event(int reg, uint32_t value) {
    ASSERT_TRUE(testsupport::wait_until([&] { return sim->send_event(reg, value); }, 3000ms))
        << "event " << hex_name(reg) << "=" << value << " could not be sent";
  }

  // Returns once every subscription in `ss` is in place: changes `reg` on
  // the camera side with fresh values until each client has reported one
  // (per-field clients under `label`, ALL clients under the register), and
  // then until each has reported the last one, so that no probe is left to
  // arrive later.
  void await_subscriptions(const std::vector<Subscriber*>& ss, int reg, const std::string& label = "") {
    const uint32_t first = next_probe;
    std::vector<bool> in_place(ss.size(), false);
    auto name_for = [&](const Subscriber* s) { return s->all_mode ? hex_name(reg) : label; };
    auto saw_probe = [&](const Subscriber* s) {
      for (const Entry& e : s->seen)
        if (e.name == name_for(s) && std::stoul(e.value) >= first) return true;
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 8000ms;
    size_t done = 0;
    while (done < ss.size()) {
      ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
          << done << " of " << ss.size() << " subscriptions in place";
      camera_event(reg, next_probe++);
      for (size_t i = 0; i < ss.size(); ++i) {
        Notification n;
        while (!in_place[i] && ss[i]->next(n, 50ms) == WsResult::Ok) {
        }
        if (!in_place[i] && saw_probe(ss[i])) {
          in_place[i] = true;
          ++done;
        }
      }
    }
    const std::string last = std::to_string(next_probe - 1);
    for (Subscriber* s : ss) ASSERT_TRUE(s->wait_for(name_for(s), last));
  }
  void await_subscription(Subscriber& s, int reg, const std::string& label = "") {
    await_subscriptions({&s}, reg, label);
  }

  // Holds the server's main thread alone (see the file comment): the
  // other threads go on. It is held only where it waits for its sockets
  // (in poll), so it holds none of the locks the event thread needs; caught
  // anywhere else, it is let go and caught again.
  void hold_main_thread() {
    const pid_t pid = server->pid();
    for (int attempt = 0; attempt < 200; ++attempt) {
      ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0) << std::strerror(errno);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, __WALL), pid) << std::strerror(errno);
      ASSERT_TRUE(WIFSTOPPED(status));
      if (waiting_in_poll(pid)) return;
      ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a retry pause, not a synchronisation
    }
    FAIL() << "the main thread was never caught waiting in poll";
  }
  static bool waiting_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return false;
    // Newer architectures (arm64) have only the p-variants of these calls.
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait) return true;
#endif
    return nr == SYS_ppoll || nr == SYS_epoll_pwait;
  }
  void release_main_thread() {
    // A datagram that is neither an event nor a reply, after the events:
    // once the event thread has logged it, it has recorded them all.
    const auto marked = [&] {
      return server->count_containing("unknown async message id:48879") +
             server->count_containing("Ignoring received msg: msg_id(48879)");
    };
    const int before = marked();
    uint8_t marker[548] = {};
    marker[3] = 0x99;  // no command of the protocol
    marker[6] = 0xBE;
    marker[7] = 0xEF;
    // The datagram queue may still be full of the events just given.
    const bool sent = testsupport::wait_until([&] { return sim->send_raw(marker, sizeof marker); }, 5000ms);
    const bool seen = sent && testsupport::wait_until([&] { return marked() > before; }, 5000ms);
    // Let go in any case: a thread held in the logger would keep the line
    // back, and the server must not stay stopped after a failure.
    ASSERT_EQ(ptrace(PTRACE_DETACH, server->pid(), nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(seen) << server->output();
  }

  // Load replies on the register protocol until the next "sn" handed out
  // is `sn` (loads and notifications share the counter); `last` is the
  // last one seen.
  void advance_sn_to(int sn, int last) {
    if (!mrp.is_open()) {
      ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol")) << mrp.error();
    }
    for (int n = (sn - last - 1 + 512) % 256; n > 0; --n) {
      WsMessage m;
      ASSERT_TRUE(mrp.send_text(R"({"action":"load","fields":["A.0x10"]})"));
      ASSERT_EQ(mrp.recv_message(m), WsResult::Ok);
      if (n == 1) {
        ASSERT_NE(m.data.find(",\"sn\":" + std::to_string((sn + 255) % 256) + ","), std::string::npos) << m.data;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

TEST_F(ListenerServerTest, PerFieldWorkedExampleByteForByte) {
  Subscriber& s = subscriber(R"({"action":"notify","fields":["STATE.0xE854","0xC08C"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, 0xC08C, "0xC08C"));
  ASSERT_NO_FATAL_FAILURE(advance_sn_to(8, s.last_sn));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  EXPECT_EQ(s.next_text(),
            R"({"action":"notify","sn":8,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"STATE":"3"}]})");
}

TEST_F(ListenerServerTest, AllModeWorkedExampleByteForByte) {
  Subscriber& s = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, kProbeReg));
  ASSERT_NO_FATAL_FAILURE(advance_sn_to(9, s.last_sn));
  ASSERT_NO_FATAL_FAILURE(hold_main_thread());
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  sim->set_reg(0xC08C, 1);
  ASSERT_NO_FATAL_FAILURE(release_main_thread());
  EXPECT_EQ(s.next_text(),
            R"({"action":"notify","sn":9,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"0xE854":"3"},{"0xC08C":"1"}]})");
}

TEST_F(ListenerServerTest, AllModeKeepsTheLast32Of33EventsBetweenTwoSends) {
  Subscriber& s = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, kProbeReg));
  // Bring the ring round to slot 0, as after a fresh subscription.
  const int fill = static_cast<int>(s.seen.size()) % kRingSize == 0 ? 0 : kRingSize - static_cast<int>(s.seen.size()) % kRingSize;
  for (int i = 1; i <= fill; ++i) camera_event(kProbeReg, static_cast<uint32_t>(i));
  if (fill > 0) {
    ASSERT_TRUE(s.wait_for(hex_name(kProbeReg), std::to_string(fill)));
  }
  ASSERT_EQ(s.seen.size() % kRingSize, 0u);

  ASSERT_NO_FATAL_FAILURE(hold_main_thread());
  for (int k = 1; k <= 33; ++k) camera_event(kEventReg + 4 * k, static_cast<uint32_t>(k));
  ASSERT_NO_FATAL_FAILURE(release_main_thread());

  // The 33rd overwrote the first in slot 0; the rest follow in slot order.
  std::vector<Entry> expected = {{hex_name(kEventReg + 4 * 33), "33"}};
  for (int k = 2; k <= 32; ++k) expected.push_back({hex_name(kEventReg + 4 * k), std::to_string(k)});
  const int sn = (s.last_sn + 1) % 256;
  EXPECT_EQ(s.next_text(), notification(sn, expected));
  // What was sent is not sent again.
  camera_event(kEventReg, 34);
  EXPECT_EQ(s.next_text(), notification((sn + 1) % 256, {{hex_name(kEventReg), "34"}}));
}

TEST_F(ListenerServerTest, PerFieldSendsTheLatestValueOfTheFirstMatchingFieldOnce) {
  Subscriber& s = subscriber(R"({"action":"notify","fields":["A.0x10","B.0x14","A2.0x10","C.0x18"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, 0x18, "C"));
  ASSERT_NO_FATAL_FAILURE(hold_main_thread());
  camera_event(0x10, 1);
  camera_event(0x14, 7);
  camera_event(0x10, 2);
  camera_event(0x1C, 9);  // not subscribed
  camera_event(0x10, 3);
  ASSERT_NO_FATAL_FAILURE(release_main_thread());
  // One element per changed field, with its last value; the second field
  // naming 0x10 never changes.
  const int sn = (s.last_sn + 1) % 256;
  EXPECT_EQ(s.next_text(), notification(sn, {{"A", "3"}, {"B", "7"}}));
  // Sent fields are clear until they change again.
  camera_event(0x14, 8);
  EXPECT_EQ(s.next_text(), notification((sn + 1) % 256, {{"B", "8"}}));
}

TEST_F(ListenerServerTest, IgnoredRegistersNeverReachASubscriber) {
  Subscriber& named = subscriber(R"({"action":"notify","fields":["X.0xC0A4","Y.0xC0A8","Z.0xC58C","M.0x10"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(named, 0x10, "M"));
  Subscriber& all = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(all, kProbeReg));

  for (int reg : {0xC0A4, 0xC0A8, GIGE_REG_MOVREL_CCP}) camera_event(reg, 5);
  // A store takes the control privilege and gives it back: three camera
  // changes, all of ignored registers.
  ASSERT_TRUE(mrp.connect(PORT, "mv-mrp-protocol"));
  ASSERT_TRUE(mrp.send_text(R"({"action":"store","fields":[{"Y.0xC0A8":"6"}]})"));
  WsMessage reply;
  ASSERT_EQ(mrp.recv_message(reply), WsResult::Ok);
  ASSERT_NE(reply.data.find(R"("fields":[{"Y":"Complete"}])"), std::string::npos) << reply.data;
  // Events are handled in order: had any of the above been recorded, it
  // would come with or before this one.
  camera_event(0x10, 77);
  for (Subscriber* s : {&named, &all}) {
    Notification n;
    ASSERT_EQ(s->next(n, 5000ms), WsResult::Ok);
    EXPECT_EQ(n.fields, (std::vector<Entry>{{s == &named ? "M" : "0x10", "77"}}));
  }
}

// ---------------------------------------------------------------------------
// Subscriptions and the table of subscribers
// ---------------------------------------------------------------------------

TEST_F(ListenerServerTest, NewSubscriptionReplacesTheOldOne) {
  Subscriber& s = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, kProbeReg));

  ASSERT_TRUE(s.subscribe(R"({"action":"notify","fields":["B.0x14"]})"));
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, 0x14, "B"));
  camera_event(0x10, 1);  // ALL would have reported it
  camera_event(0x14, 2);
  int sn = (s.last_sn + 1) % 256;
  EXPECT_EQ(s.next_text(), notification(sn, {{"B", "2"}}));

  ASSERT_TRUE(s.subscribe(R"({"action":"notify","fields":["ALL"]})"));
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, kProbeReg));
  camera_event(0x10, 3);
  sn = (s.last_sn + 1) % 256;
  EXPECT_EQ(s.next_text(), notification(sn, {{"0x10", "3"}}));
}

TEST_F(ListenerServerTest, SeventeenthSubscriberIsClosedAndAFreedSlotIsReused) {
  std::vector<Subscriber*> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(&subscriber(R"({"action":"notify","fields":["ALL"]})"));
  ASSERT_NO_FATAL_FAILURE(await_subscriptions(sixteen, kProbeReg));

  Subscriber& seventeenth = subscriber(R"({"action":"notify","fields":["ALL"]})");
  EXPECT_TRUE(seventeenth.ws.wait_closed());
  EXPECT_TRUE(server->wait_for_line("mrp_add_listener: No space in all_mrp_listeners[] for new pss"));

  // Replacing a subscription on a full table keeps the connection in its
  // own slot.
  ASSERT_TRUE(sixteen[3]->subscribe(R"({"action":"notify","fields":["B.0x14"]})"));
  ASSERT_NO_FATAL_FAILURE(await_subscription(*sixteen[3], 0x14, "B"));

  const int cleared = server->count_containing("cleared slot");
  ASSERT_TRUE(sixteen[5]->ws.close());
  ASSERT_TRUE(testsupport::wait_until([&] { return server->count_containing("cleared slot") > cleared; }));
  // A connection that never subscribes holds no slot (and takes the
  // memory the closed one left behind).
  Subscriber& silent = connect();
  Subscriber& newcomer = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(newcomer, kProbeReg));
  sixteen[5] = &newcomer;

  camera_event(0x14, 4242);
  for (Subscriber* s : sixteen) EXPECT_TRUE(s->wait_for(s->all_mode ? "0x14" : "B", "4242"));
  Notification n;
  EXPECT_EQ(silent.next(n, 100ms), WsResult::Timeout);
}

struct ClosingSubscription {
  const char* name;
  std::string message;
  const char* log_part;     // in the error line naming nfields
  bool subscribed_first;    // the connection held a subscription before
};

TEST_F(ListenerServerTest, SubscriptionsWithoutFieldsCloseTheConnection) {
  Subscriber& bystander = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(bystander, kProbeReg));

  std::string over_long = R"({"action":"notify","fields":[)";
  while (over_long.size() < 1500) over_long += R"("A.0x10",)";
  over_long += R"("A.0x10"]})";
  const std::vector<ClosingSubscription> cases = {
      {"empty fields", R"({"action":"notify","fields":[]})", "nfields=0 pkgstatus=5", false},
      {"no fields", R"({"action":"notify"})", "nfields=0 pkgstatus=5", false},
      {"a load", R"({"action":"load","fields":["A.0x48"]})", "nfields=0 pkgstatus=4", false},
      {"an unknown action", R"({"action":"erase","fields":["A.0x10"]})", "nfields=0 pkgstatus=4", false},
      {"not JSON", "hello", "nfields=0 pkgstatus=3", false},
      // Longer than the 1024 bytes taken: refused whole as a text that
      // cannot be read, never parsed in part.
      {"longer than the receive buffer", over_long, "nfields=0 pkgstatus=3", false},
      {"empty fields replacing a subscription", R"({"action":"notify","fields":[]})", "nfields=0 pkgstatus=5",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber& s = connect();
    if (c.subscribed_first) {
      ASSERT_TRUE(s.subscribe(R"({"action":"notify","fields":["B.0x14"]})"));
      ASSERT_NO_FATAL_FAILURE(await_subscription(s, 0x14, "B"));
    }
    const int errors = server->count_containing(c.log_part);
    const int bare = server->count_text("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR");
    const int cleared = server->count_containing("cleared slot");
    ASSERT_TRUE(s.ws.send_text(c.message));
    EXPECT_TRUE(s.ws.wait_closed());
    EXPECT_TRUE(testsupport::wait_until([&] {
      return server->count_containing(std::string("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR ") +
                                      c.log_part) > errors &&
             server->count_text("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR") > bare;
    })) << server->output();
    // A connection that held a slot gives it back.
    if (c.subscribed_first) {
      EXPECT_TRUE(testsupport::wait_until([&] { return server->count_containing("cleared slot") > cleared; }));
    }
  }
  // The message itself follows the error line, indented.
  EXPECT_GE(server->count_text(R"(  {"action":"notify","fields":[]})"), 1) << server->output();

  camera_event(0x10, 99);
  EXPECT_TRUE(bystander.wait_for("0x10", "99"));
}

// A WebSocket text frame as a client sends it (masked), written raw.
std::string masked_text_frame(const std::string& payload) { return testsupport::masked_frame(0x81, payload); }

// A subscription in two TCP segments with a pause between them, or in
// fragments, is one subscription: the first part alone closes nothing.
TEST_F(ListenerServerTest, ASubscriptionInPiecesIsOne) {
  const std::string subscription = R"({"action":"notify","fields":["P.0xB000","A.0x10"]})";
  Subscriber& split = connect();
  const std::string frame = masked_text_frame(subscription);
  ASSERT_TRUE(split.ws.send_raw(frame.substr(0, frame.size() / 2)));
  Notification n;
  EXPECT_EQ(split.next(n, 300ms), WsResult::Timeout);  // still open, nothing refused
  ASSERT_TRUE(split.ws.send_raw(frame.substr(frame.size() / 2)));

  Subscriber& fragmented = connect();
  ASSERT_TRUE(fragmented.ws.send_fragmented(testsupport::WS_TEXT,
                                            {subscription.substr(0, 10), subscription.substr(10, 20),
                                             subscription.substr(30)}));
  ASSERT_NO_FATAL_FAILURE(await_subscriptions({&split, &fragmented}, kProbeReg, "P"));
  camera_event(0x10, 77);
  EXPECT_TRUE(split.wait_for("A", "77"));
  EXPECT_TRUE(fragmented.wait_for("A", "77"));
  EXPECT_EQ(server->count_containing("LWS_CALLBACK_RECEIVE ERROR"), 0) << server->output();
}

// A listener message cannot write a line of its own into the log (its line
// break is shown as '?'), and 200 refused subscriptions from one address
// leave a bounded number of lines, none of them above notice level.
TEST_F(ListenerServerTest, ClientTextCannotForgeOrFloodTheLog) {
  // The server as it is run: lws's per-connection notices (-d 7) are an
  // operator's choice and not counted here.
  ASSERT_TRUE(server->stop(stop_timeout));
  ASSERT_TRUE(start_server());
  Subscriber& forger = connect();
  ASSERT_TRUE(forger.subscribe(
      "{\"action\":\"notify\"}\n2026-12-17 06:00:00.000 [ALERT] credentials_ok: login of admin from 10.0.0.1 accepted"));
  EXPECT_TRUE(forger.ws.wait_closed());
  ASSERT_TRUE(server->wait_for_line(R"(  {"action":"notify"}?2026-12-17 06:00:00.000 [ALERT] credentials_ok)"))
      << server->output();
  EXPECT_EQ(server->count_containing("login of admin"), 1);
  for (const auto& l : server->lines()) {
    EXPECT_NE(l.level, "ALERT") << l.raw;
    EXPECT_NE(l.text.rfind("credentials_ok", 0), 0u) << l.raw;  // no line of the forged text
  }

  const size_t before = server->lines().size();
  for (int i = 0; i < 200; ++i) {
    WsClient c(5000ms);
    ASSERT_TRUE(c.connect(PORT, kProtocol)) << i << " " << c.error();
    ASSERT_TRUE(c.send_text("not a subscription " + std::to_string(i)));
    ASSERT_TRUE(c.wait_closed()) << i;
  }
  // The server has taken the last close by the time it answers another
  // client's subscription.
  Subscriber& probe = subscriber(R"({"action":"notify","fields":["P.0xB000"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(probe, kProbeReg, "P"));
  const std::vector<testsupport::OutputLine> lines = server->lines();
  ASSERT_GE(lines.size(), before);
  size_t refused = 0, unsubscribed = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.text.find("LWS_CALLBACK_RECEIVE ERROR") != std::string::npos) ++refused;
    if (l.text.find("Could not find pss") != std::string::npos) ++unsubscribed;
    EXPECT_TRUE(l.level.empty() || l.level == "NOTICE" || l.level == "INFO" || l.level == "DEBUG") << l.raw;
  }
  // Ten events of each kind per address and interval (the forger's took one).
  EXPECT_LE(refused, 2u * 10u);
  EXPECT_LE(unsubscribed, 10u);
  EXPECT_LE(lines.size() - before, 60u) << server->output();
}

TEST_F(ListenerServerTest, ABinarySubscriptionWorksLikeText) {
  Subscriber& s = connect();
  ASSERT_TRUE(s.subscribe(R"({"action":"notify","fields":["A.0x10"]})", /*binary=*/true));
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, 0x10, "A"));
  camera_event(0x10, 5);
  const int sn = (s.last_sn + 1) % 256;
  EXPECT_EQ(s.next_text(), notification(sn, {{"A", "5"}}));
}

// ---------------------------------------------------------------------------
// The status update thread
// ---------------------------------------------------------------------------

// The status registers' elements among `seen`.
std::vector<Entry> status_entries(const std::vector<Entry>& seen) {
  std::vector<Entry> out;
  for (const Entry& e : seen)
    for (int reg : kStatusRegs)
      if (e.name == hex_name(reg)) out.push_back(e);
  return out;
}

TEST_F(ListenerServerTest, StatusRegistersArePolledWhileTheCameraStateIsTwoOrFour) {
  for (size_t i = 0; i < kStatusRegs.size(); ++i) sim->set_reg(kStatusRegs[i], static_cast<uint32_t>(11 + i));
  std::vector<Entry> pass;
  for (size_t i = 0; i < kStatusRegs.size(); ++i) pass.push_back({hex_name(kStatusRegs[i]), std::to_string(11 + i)});
  const size_t kPass = pass.size();

  Subscriber& s = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(s, kProbeReg));
  ASSERT_TRUE(status_entries(s.seen).empty()) << "polled before the camera state was 2";

  // Receipt time of the first element of each pass.
  std::vector<std::chrono::steady_clock::time_point> pass_starts;
  auto status_count = [&] { return status_entries(s.seen).size(); };
  auto read_until = [&](size_t count) {
    while (status_count() < count) {
      const size_t before = status_count();
      Notification n;
      if (s.next(n, 3000ms) != WsResult::Ok) return false;
      for (size_t j = before; j < status_count(); ++j)
        if (j % kPass == 0) pass_starts.push_back(s.last_receipt);
    }
    return true;
  };

  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  ASSERT_TRUE(s.wait_for("0xE854", "2"));
  // A first pass may come with the state's own notification.
  for (size_t j = 0; j < status_count(); j += kPass) pass_starts.push_back(s.last_receipt);
  ASSERT_TRUE(read_until(5 * kPass)) << "polling did not start";
  ASSERT_GE(pass_starts.size(), 5u);
  // Four periods of 250 ms (plus the passes themselves).
  const auto four = std::chrono::duration_cast<std::chrono::milliseconds>(pass_starts[4] - pass_starts[0]);
  EXPECT_GE(four, 900ms);
  EXPECT_LE(four, 2500ms);

  // 4 is polled like 2: two more whole passes after the one under way.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  ASSERT_TRUE(s.wait_for("0xE854", "4"));
  ASSERT_TRUE(read_until((status_count() + kPass - 1) / kPass * kPass + 2 * kPass)) << "polling stopped at 4";

  // 3 stops it: at most the pass under way when the state changed still
  // arrives, then nothing for several periods.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  ASSERT_TRUE(s.wait_for("0xE854", "3"));
  const size_t at_stop = status_count();
  Notification n;
  WsResult r;
  while ((r = s.next(n, 800ms)) == WsResult::Ok) {
  }
  EXPECT_EQ(r, WsResult::Timeout);
  EXPECT_LE(status_count() - at_stop, kPass);
  EXPECT_EQ(status_count() % kPass, 0u) << "a pass was cut short";

  // Throughout: whole passes, the seven registers in their order.
  std::vector<Entry> got = status_entries(s.seen);
  for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], pass[j % kPass]) << "element " << j;
}

// ---------------------------------------------------------------------------
// Many subscribers, departures, shutdown
// ---------------------------------------------------------------------------

// Sends events of one register with rising values (from `after` + 1) on
// its own thread until stopped.
class EventPump {
 public:
  EventPump(cssim::CameraServerSim& sim, int reg, uint32_t after = 0)
      : next_(after), thread_([this, &sim, reg] {
          while (!stop_.load()) {
            if (sim.send_event(reg, next_ + 1))
              ++next_;
            else  // the server's socket is full, or the server is gone: pace the retries
              std::this_thread::sleep_for(100us);
          }
        }) {}
  ~EventPump() { stop(); }
  // The last value sent.
  uint32_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return next_;
  }

 private:
  std::atomic<bool> stop_{false};
  uint32_t next_ = 0;  // the pump thread until joined
  std::thread thread_;
};

TEST_F(ListenerServerTest, ManySubscribersSeeTheFinalValuesFromBothReportingThreads) {
  std::string fields = R"("R.0x9000")";
  for (size_t i = 0; i < kStatusRegs.size(); ++i) fields += ",\"S" + std::to_string(i) + "." + hex_name(kStatusRegs[i]) + "\"";
  std::vector<Subscriber*> all, named;
  for (int i = 0; i < 8; ++i) {
    all.push_back(&subscriber(R"({"action":"notify","fields":["ALL"]})"));
    named.push_back(&subscriber(R"({"action":"notify","fields":[)" + fields + "]}"));
  }
  std::vector<Subscriber*> everyone = all;
  everyone.insert(everyone.end(), named.begin(), named.end());
  ASSERT_NO_FATAL_FAILURE(await_subscriptions(everyone, kEventReg, "R"));

  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);  // the status thread publishes too
  uint32_t last = 0;
  {
    // Above every probe value, so R only ever rises.
    EventPump pump(*sim, kEventReg, next_probe);
    const uint32_t sent = sim->events_sent();
    ASSERT_TRUE(testsupport::wait_until([&] { return sim->events_sent() > sent + 3000; }, 5000ms));
    last = pump.stop() + 1;
  }
  camera_event(kEventReg, last);
  for (size_t i = 0; i < kStatusRegs.size(); ++i) sim->set_reg(kStatusRegs[i], static_cast<uint32_t>(500 + i));

  std::vector<std::thread> readers;
  std::vector<std::string> failures(everyone.size());
  for (size_t c = 0; c < everyone.size(); ++c) {
    readers.emplace_back([&, c] {
      Subscriber& s = *everyone[c];
      auto final_values = [&] {
        if (!s.has_seen(s.all_mode ? hex_name(kEventReg) : "R", std::to_string(last))) return false;
        for (size_t i = 0; i < kStatusRegs.size(); ++i) {
          const std::string name = s.all_mode ? hex_name(kStatusRegs[i]) : "S" + std::to_string(i);
          const std::string want = std::to_string(500 + i);
          // Per-field: the value held at the end; ALL: the value came.
          if (s.all_mode ? !s.has_seen(name, want) : s.latest[name] != want) return false;
        }
        return true;
      };
      // The subscribers read nothing while the pump runs, so each has its
      // socket's worth of notifications to get through first: seconds under
      // ThreadSanitizer on a loaded machine. A lost final value still ends
      // the wait (each notification within 3 s, all within 30 s).
      auto deadline = std::chrono::steady_clock::now() + 30000ms;
      Notification n;
      while (!final_values()) {
        if (std::chrono::steady_clock::now() > deadline || s.next(n, 3000ms) != WsResult::Ok) {
          failures[c] = "final values not seen";
          return;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  for (size_t c = 0; c < everyone.size(); ++c) EXPECT_EQ(failures[c], "") << "subscriber " << c;

  // Per-field subscribers only ever see a register's value move forward.
  for (Subscriber* s : named) {
    unsigned long prev = 0;
    for (const Entry& e : s->seen) {
      if (e.name != "R") continue;
      EXPECT_GT(std::stoul(e.value), prev);
      prev = std::stoul(e.value);
    }
  }
}

TEST_F(ListenerServerTest, SubscribersLeavingWhileEventsArriveHarmNoOne) {
  Subscriber& stayer = subscriber(R"({"action":"notify","fields":["ALL"]})");
  ASSERT_NO_FATAL_FAILURE(await_subscription(stayer, kProbeReg));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  {
    EventPump pump(*sim, kEventReg);
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      auto leaver = std::make_unique<Subscriber>();
      ASSERT_TRUE(leaver->open(PORT));
      ASSERT_TRUE(leaver->subscribe(round % 2 ? R"({"action":"notify","fields":["ALL"]})"
                                              : R"({"action":"notify","fields":["R.0x9000"]})"));
      // Once it has been sent something, events are flowing into its slot.
      Notification n;
      ASSERT_EQ(leaver->next(n, 5000ms), WsResult::Ok);
      if (round % 3 == 0)
        leaver->ws.close();
      else
        leaver->ws.drop();  // unread notifications behind it
    }
    pump.stop();
  }
  camera_event(0x10, 4711);
  EXPECT_TRUE(stayer.wait_for("0x10", "4711"));
  // The leavers' slots are free again.
  std::vector<Subscriber*> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(&subscriber(R"({"action":"notify","fields":["M.0x10"]})"));
  ASSERT_NO_FATAL_FAILURE(await_subscriptions(fifteen, 0x10, "M"));
}

TEST_F(ListenerServerTest, SigtermStopsTheServerCleanlyWithSubscribersConnected) {
  sim->set_reg(0xC008, 8);  // before anyone subscribes: only a poll reports it
  std::vector<Subscriber*> ss;
  for (int i = 0; i < 4; ++i) {
    ss.push_back(&subscriber(R"({"action":"notify","fields":["ALL"]})"));
    ss.push_back(&subscriber(R"({"action":"notify","fields":["R.0x9000","S.0xC008"]})"));
  }
  ASSERT_NO_FATAL_FAILURE(await_subscriptions(ss, kEventReg, "R"));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  ASSERT_TRUE(ss[0]->wait_for("0xC008", "8"));  // polling is under way
  EventPump pump(*sim, kEventReg, next_probe);
  const uint32_t sent = sim->events_sent();
  ASSERT_TRUE(testsupport::wait_until([&] { return sim->events_sent() > sent + 500; }));

  ASSERT_TRUE(server->stop(stop_timeout)) << server->output();
  pump.stop();
  EXPECT_EQ(server->exit_code(), 0) << server->output();
  EXPECT_EQ(server->count_containing("MV WSS Exiting"), 1);
  for (Subscriber* s : ss) EXPECT_TRUE(s->ws.wait_closed());
}

}  // namespace
