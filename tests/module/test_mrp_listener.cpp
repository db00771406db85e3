// Register listener protocol: subscriptions from real WebSocket clients to a
// real lws context on loopback, register changes made on the camera side of
// the Camera Server simulator and carried by the real client's event thread.
#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cs_fixture.h"
#include "mv_cs_link.h"
#include "mv_log_levels.h"
#include "mv_mrp_listener.h"
#include "mv_mrp_work.h"
#include "mv_service_wake.h"
#include "mvr_log.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

using Clock = std::chrono::steady_clock;

// Hands lws's own lines to the program's log with their level unchanged, so the log capture can
// count them. This is why lines written through lws are counted with LLL_ levels below and the
// others with mv_log:: levels.
void lws_to_log(int level, const char* line) { logMsg(level, line); }

// ---------------------------------------------------------------------------
// A minimal WebSocket client (RFC 6455) on a loopback TCP socket.
// ---------------------------------------------------------------------------
class WsClient {
 public:
  WsClient() = default;
  ~WsClient() { close_now(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the connection and completes the handshake for the listener
  // protocol. True on "101 Switching Protocols".
  bool connect(int port) {
    // A failure part way leaves fd_ open; close_now(), run by the destructor at the latest, closes
    // it.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mv-mrp-listener-protocol\r\n\r\n";
    if (!write_all(req)) return false;
    // One deadline covers the whole reply, so a reply that trickles in byte by byte cannot stretch
    // the wait.
    const auto deadline = Clock::now() + 5s;
    size_t end;
    while ((end = rx_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return false;
    // Only the header block is removed. Bytes behind the blank line may already belong to the
    // first WebSocket frame and stay in rx_ for read_frame().
    std::string head = rx_.substr(0, end);
    rx_.erase(0, end + 4);
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  // Sends the payload as one unfragmented frame: 0x80 in the first byte marks it final, and 0x80
  // in the second says it is masked, as a client's frames must be. The length takes 7 bits or the
  // 16-bit form, so a payload may have at most 65535 bytes. A payload of 1515 bytes gives the
  // length bytes 0xFE 0x05 0xEB.
  bool send(std::string_view payload, bool binary = false) {
    std::string f;
    f += static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((payload.size() >> 8) & 0xFF);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    // Masking is an XOR with the four mask bytes in turn; the server undoes it with the mask sent
    // in front, so a fixed mask serves as well as a random one.
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return write_all(f);
  }

  // The next data message; nullopt when the connection closed or nothing
  // arrived in time.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int opcode = 0;
      std::string payload;
      // Control frames such as pings are read and skipped under the same deadline. Each data frame
      // is taken as a whole message, since the final bit is not looked at.
      if (!read_frame(deadline, opcode, payload)) return std::nullopt;
      if (opcode == 0x8) {
        closed_ = true;
        return std::nullopt;
      }
      if (opcode == 0x1 || opcode == 0x2) return payload;
    }
  }

  // True once the server has closed the connection (close frame or end of
  // stream); data messages before that are skipped.
  bool wait_closed(std::chrono::milliseconds timeout = 5s) {
    // next_message() returns nullopt both for a close and for a timeout; closed_ tells them apart,
    // so the loop runs on that flag and not on the result.
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) next_message(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    return closed_;
  }

  void close_now() {
    // Drops the TCP connection without a WebSocket close frame, so the server sees a client that
    // simply went away. Setting fd_ to -1 makes a second call, such as the destructor's, do
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
      // without it SIGPIPE would end the whole test program. A short write goes round the loop
      // with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what is there into rx_. False at end of stream, on error or at
  // the deadline.
  bool fill(Clock::time_point deadline) {
    if (fd_ < 0 || closed_) return false;
    // The remaining time is checked before poll() because a negative timeout would make poll()
    // wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns false without setting closed_, so the connection can be read again later.
    // End of stream or a receive error is final and does set it.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    rx_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Takes one whole frame off the front of rx_. An incomplete frame is left untouched and parsed
  // again from its first byte after each fill(), so it does not matter how TCP splits the stream.
  bool read_frame(Clock::time_point deadline, int& opcode, std::string& payload) {
    for (;;) {
      if (rx_.size() >= 2) {
        const auto b = [&](size_t i) { return static_cast<unsigned char>(rx_[i]); };
        // Server frames are not masked, so the payload starts right after the length. Length codes
        // 126 and 127 mean that the real length follows in 2 or 8 bytes, high byte first, which
        // moves the payload to offset 4 or 10.
        size_t len = b(1) & 0x7F, head = 2;
        if (len == 126 && rx_.size() >= 4) {
          len = (size_t{b(2)} << 8) | b(3);
          head = 4;
        } else if (len == 127 && rx_.size() >= 10) {
          len = 0;
          for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
          head = 10;
        }
        // Tells whether the length is known yet: either it fitted in 7 bits, or head has moved
        // past the extended bytes. With code 126 and only 3 bytes received, head is still 2 and
        // more must be read first. The code is taken from b(1) again because len may have been
        // overwritten.
        if ((b(1) & 0x7F) < 126 || head > 2) {
          if (rx_.size() >= head + len) {
            opcode = b(0) & 0x0F;
            payload = rx_.substr(head, len);
            rx_.erase(0, head + len);
            return true;
          }
        }
      }
      if (!fill(deadline)) return false;
    }
  }

  int fd_ = -1;
  // Bytes received but not yet consumed; may hold several frames or part of one.
  std::string rx_;
  // Set by a close frame, end of stream or a receive error, but not by a timeout or close_now().
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// The server side as the program runs it: an lws context holding the
// listener protocol, served by one thread whose loop asks for writable
// callbacks only while the listener wants them.
// ---------------------------------------------------------------------------
std::atomic<int> g_wait_cancelled{0};  // LWS_CALLBACK_EVENT_WAIT_CANCELLED seen by the service thread

// lws reports a cancelled wait to every protocol of the vhost; counting it in this one callback
// avoids counting the same wake-up once per protocol. Everything is then passed on to the default
// HTTP handling.
int http_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) g_wait_cancelled.fetch_add(1);
  return lws_callback_http_dummy(wsi, reason, user, in, len);
}

class ListenerServer {
 public:
  ~ListenerServer() { stop(); }

  // Makes the table entries (the listener's set-up included) and the
  // context, and starts the service thread. False when anything fails.
  bool start() {
    table_[0].name = "http";
    table_[0].callback = http_callback;
    // Sets up the listener's table as well, and succeeds only when it is not set up already. A
    // test that starts a server therefore needs the previous one to have called
    // mrp_listeners_reset_for_test().
    if (!mrp_listener_protocol_entry(&table_[1])) return false;
    lws_context_creation_info info{};
    info.port = 0;  // a free port
    info.iface = "127.0.0.1";
    info.protocols = table_;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    ctx_ = lws_create_context(&info);
    if (!ctx_) return false;
    // Port 0 lets the system choose, so the real number has to be read back from the vhost, which
    // lws names "default" when none is given.
    port_ = lws_get_vhost_listen_port(lws_get_vhost_by_name(ctx_, "default"));
    // Attached before the service thread starts and detached only after it has been joined, so
    // both ends of the wake-up's life fall outside the loop.
    service_wake_attach(ctx_, nullptr);
    thread_ = std::thread([this] { loop(); });
    return port_ > 0;
  }

  // As the program shuts down: no wake-ups into the context once it goes.
  void stop() {
    // A null context means not started or already stopped. TearDown() calls stop() and the
    // destructor calls it again, which ends here.
    if (!ctx_) return;
    {
      // Both flags change under the mutex, so a parked thread sees them when its wait is notified.
      // A thread blocked inside lws is not waiting on cv_ and needs the lws_cancel_service() call
      // below instead.
      std::lock_guard<std::mutex> l(mutex_);
      stop_ = true;
      hold_ = false;
    }
    cv_.notify_all();
    lws_cancel_service(ctx_);
    // The loop uses ctx_ until it returns, so the join has to come before the context is
    // destroyed.
    if (thread_.joinable()) thread_.join();
    service_wake_detach(ctx_);
    lws_context_destroy(ctx_);
    ctx_ = nullptr;
  }

  int port() const { return port_; }

  // Parks the service thread outside lws (nothing is received or sent)
  // until release(); events are still recorded meanwhile.
  void hold() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      hold_ = true;
    }
    // The thread may be blocked in lws_service(); cancelling that wait brings it round to the top
    // of the loop, where it sees hold_.
    lws_cancel_service(ctx_);
    std::unique_lock<std::mutex> l(mutex_);
    // Once parked_ is true the caller may touch data of the service thread, such as mrp_sn, until
    // release(). If hold() follows release() so quickly that the thread has not woken, parked_ is
    // still true from before; that is correct, because the thread then finds hold_ set again and
    // goes on waiting.
    cv_.wait(l, [&] { return parked_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Off: the loop never asks for writable callbacks (nothing is sent).
  void set_kick(bool on) { kick_.store(on); }
  long passes() const { return passes_.load(); }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex_);
        // stop_ is looked at before hold_ and again after parking, so stopping a held server ends
        // the thread and does not start another pass.
        if (stop_) return;
        if (hold_) {
          parked_ = true;
          cv_.notify_all();
          cv_.wait(l, [&] { return !hold_ || stop_; });
          parked_ = false;
          if (stop_) return;
        }
      }
      // Callbacks are requested before the thread blocks in lws_service(). An event recorded later
      // has to wake the loop itself, so that the next pass comes by here again.
      if (kick_.load() && mrp_listener_writable_wanted())
        lws_callback_on_writable_all_protocol(ctx_, &table_[1]);
      passes_.fetch_add(1);
      if (lws_service(ctx_, 0) < 0) return;
    }
  }

  // The third entry stays zeroed, which is how lws finds the end of the table.
  lws_protocols table_[3]{};
  lws_context* ctx_ = nullptr;
  int port_ = -1;
  std::thread thread_;  // the service thread; owner: this object
  std::mutex mutex_;    // guards stop_, hold_, parked_
  std::condition_variable cv_;
  bool stop_ = false, hold_ = false, parked_ = false;
  // While false, recorded changes stay pending, so a test can look at
  // mrp_listener_writable_wanted() before the service thread clears it by sending.
  std::atomic<bool> kick_{true};
  // Passes of the loop, read by the test thread to see whether an idle loop spins.
  std::atomic<long> passes_{0};
};

// Counts register-change events after the listener has had them: it is
// registered after the listener, and callbacks run in registration order.
struct EventTap {
  std::atomic<int> seen{0};
  static void on_event(void* ctx, int, int) { static_cast<EventTap*>(ctx)->seen.fetch_add(1); }
};

// The exact text of a notification. The status part is constant: it reads Complete even for a
// subscription whose parse stopped early.
std::string notify(int sn, const std::string& fields) {
  return R"({"action":"notify","sn":)" + std::to_string(sn) +
         R"(,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[)" + fields +
         "]}";
}

// The fields part of a notification (the "sn" depends on which connection
// was written first).
std::string fields_of(const std::optional<std::string>& m) {
  // A missing message becomes a readable text, so the comparison in the test fails with that text
  // and no empty optional is dereferenced.
  if (!m) return "(no message)";
  auto p = m->find("\"fields\":");
  return p == std::string::npos ? *m : m->substr(p);
}

// Number of active sessions in the table.
int active_sessions() {
  // The service thread adds and removes sessions while the test runs, so the table is read under
  // its lock. Empty slots are null.
  mrp_listener_lock();
  int n = 0;
  for (auto* s : all_mrp_listeners) n += (s && s->active) ? 1 : 0;
  mrp_listener_unlock();
  return n;
}

class MrpListener : public CsFixture {
 protected:
  ListenerServer server;
  EventTap tap;
  std::vector<std::unique_ptr<WsClient>> clients;

  void SetUp() override {
    CsFixture::SetUp();
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lws_to_log);
    // The link must be up before the callbacks are registered below, and the server started first,
    // so that the listener's table exists when the first event arrives.
    ASSERT_EQ(CameraServerLink::instance()->connect("", 0), LINK_CONNECTED);
    ASSERT_TRUE(server.start());
    // As the program does once its table is built.
    cs_register_callback(mrp_on_register_event, nullptr);
    cs_register_callback(EventTap::on_event, &tap);
  }

  void TearDown() override {
    // The order matters: clients go first, then the event callbacks, so nothing is recorded while
    // the server goes down. The table is reset only after the service thread has ended, since that
    // thread works on it.
    clients.clear();
    cs_unregister_callback(EventTap::on_event, &tap);
    cs_unregister_callback(mrp_on_register_event, nullptr);
    server.stop();
    mrp_listeners_reset_for_test();
    CameraServerLink::instance()->disconnect();
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
    CsFixture::TearDown();
  }

  WsClient& connect() {
    // Held by pointer so that the returned reference stays valid when the vector grows. EXPECT is
    // used because ASSERT needs a function that returns void.
    clients.push_back(std::make_unique<WsClient>());
    EXPECT_TRUE(clients.back()->connect(server.port()));
    return *clients.back();
  }

  // A connection whose subscription is in place.
  WsClient& subscribe(std::string_view text) {
    // The service thread handles the subscription, so the count is awaited; a camera change made
    // earlier could arrive before there is a subscriber and be lost. The server must not be held
    // here, or the count would not rise.
    int before = active_sessions();
    WsClient& c = connect();
    EXPECT_TRUE(c.send(text));
    EXPECT_TRUE(wait_until([&] { return active_sessions() == before + 1; })) << text;
    return c;
  }

  // A camera-side change, once the listener has had its event.
  void camera_sets(int reg, uint32_t value) {
    // The count is read before the change, because the event can arrive before set_reg() returns.
    // Values handed straight to mrp_on_register_event() do not pass the tap and cannot end this
    // wait early.
    int before = tap.seen.load();
    sim->set_reg(reg, value);
    ASSERT_TRUE(wait_until([&] { return tap.seen.load() > before; })) << std::hex << reg;
  }

  // Sets mrp_sn, which belongs to the service thread.
  void set_sn(uint8_t sn) {
    // Parking the thread gives this one exclusive use of the variable. The number is used by the
    // next message written to any connection.
    server.hold();
    mrp_sn = sn;
    server.release();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

TEST_F(MrpListener, PerFieldWorkedExampleByteForByte) {
  WsClient& c = subscribe(R"({"action":"notify","fields":["STATE.0xE854","0xC08C"]})");
  set_sn(8);
  // 0xC08C is subscribed too but has not changed, so only STATE appears in the message.
  camera_sets(GIGE_REG_CAMERA_STATE, 3);
  EXPECT_EQ(c.next_message(), notify(8, R"({"STATE":"3"})"));
}

TEST_F(MrpListener, AllModeWorkedExampleByteForByte) {
  WsClient& c = subscribe(R"({"action":"notify","fields":["ALL"]})");
  // Holding the server collects both changes into one message. Otherwise the first could leave
  // alone as number 9 and the second follow as number 10.
  server.hold();
  mrp_sn = 9;
  camera_sets(GIGE_REG_CAMERA_STATE, 3);
  camera_sets(0xC08C, 1);
  server.release();
  EXPECT_EQ(c.next_message(), notify(9, R"({"0xE854":"3"},{"0xC08C":"1"})"));
}

TEST_F(MrpListener, AllModeKeepsTheLast32EventsInSlotOrder) {
  WsClient& c = subscribe(R"({"action":"notify","fields":["ALL"]})");
  server.hold();
  mrp_sn = 0;
  // Registers run from 0xB004 (i = 1) to 0xB084 (i = 33, 0xB000 + 132). The 32 slots are full
  // after i = 32, so i = 33 lands in slot 0 again.
  for (uint32_t i = 1; i <= 33; ++i) camera_sets(static_cast<int>(0xB000 + 4 * i), i);
  server.release();
  // The 33rd event overwrote the first in slot 0; the rest follow in slot
  // order, not in order of arrival.
  std::string fields = R"({"0xB084":"33"})";
  for (uint32_t i = 2; i <= 32; ++i) fields += fmtToString(R"(,{"0x%X":"%u"})", 0xB000 + 4 * i, i);
  EXPECT_EQ(c.next_message(), notify(0, fields));

  // Sent entries are not sent again; the ring goes on from slot 1.
  camera_sets(0xB000, 7);
  EXPECT_EQ(c.next_message(), notify(1, R"({"0xB000":"7"})"));
}

TEST_F(MrpListener, PerFieldKeepsTheLatestValueInTheFirstMatchingFieldOnly) {
  // A and A2 name the same register. Changes go to the first match, so A2 stays unchanged and does
  // not appear in either message.
  WsClient& c = subscribe(R"({"action":"notify","fields":["A.0xC100","B.0xC200","A2.0xC100"]})");
  server.hold();
  mrp_sn = 20;
  camera_sets(0xC100, 1);
  camera_sets(0xC300, 9);  // not subscribed
  camera_sets(0xC100, 2);
  server.release();
  EXPECT_EQ(c.next_message(), notify(20, R"({"A":"2"})"));

  server.hold();
  // Recorded in the opposite order to the package, so the message shows which order is used.
  // Number 20 went to the message before, hence 21.
  camera_sets(0xC200, 5);
  camera_sets(0xC100, 6);
  server.release();
  EXPECT_EQ(c.next_message(), notify(21, R"({"A":"6"},{"B":"5"})")) << "package order, not arrival order";
}

TEST_F(MrpListener, IgnoredRegistersNeverReachASubscriber) {
  WsClient& all = subscribe(R"({"action":"notify","fields":["ALL"]})");
  WsClient& named = subscribe(R"({"action":"notify","fields":["X.0xC0A4","Y.0xC0A8","Z.0xC58C","S.0xE854"]})");
  server.hold();
  mrp_sn = 0;
  for (int reg : {0xC0A4, 0xC0A8, 0xC58C}) camera_sets(reg, 1);
  // Checked while the server is held: had one of the three registers been recorded for either
  // subscriber, nothing could have sent and cleared it yet.
  EXPECT_FALSE(mrp_listener_writable_wanted());
  // A change that does get through gives both clients a message to read; any ignored register
  // would show up in it.
  camera_sets(GIGE_REG_CAMERA_STATE, 2);
  server.release();
  EXPECT_EQ(fields_of(all.next_message()), R"("fields":[{"0xE854":"2"}]})");
  EXPECT_EQ(fields_of(named.next_message()), R"("fields":[{"S":"2"}]})");
}

TEST_F(MrpListener, StatusThreadValuesArePublishedLikeCameraEvents) {
  WsClient& c = subscribe(R"({"action":"notify","fields":["P.0xC008","Q.0xA054"]})");
  set_sn(3);
  server.hold();
  // Called directly, as a thread other than the camera's event thread would. 4000000000 becomes
  // -294967296 as an int and must come out unsigned again. Q is recorded first but P is sent
  // first, since fields follow the package order.
  mrp_on_register_event(nullptr, 0xA054, 17);
  mrp_on_register_event(nullptr, 0xC008, static_cast<int>(4000000000u));
  server.release();
  EXPECT_EQ(c.next_message(), notify(3, R"({"P":"4000000000"},{"Q":"17"})")) << "values are unsigned";
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

TEST_F(MrpListener, NewSubscriptionReplacesTheOldOneInPlace) {
  server.set_kick(false);  // keep what is recorded from being sent
  WsClient& c = subscribe(R"({"action":"notify","fields":["ALL"]})");
  camera_sets(0xC100, 1);
  camera_sets(0xC200, 2);
  ASSERT_TRUE(mrp_listener_writable_wanted());
  mrp_listener_lock();
  // The only session and its slot are remembered, to show later that the new subscription uses the
  // same ones.
  MrpListenerSession* session = nullptr;
  int slot = -1;
  for (int k = 0; k < MRP_LISTENER_SLOTS; ++k)
    if (all_mrp_listeners[k]) session = all_mrp_listeners[slot = k];
  mrp_listener_unlock();
  ASSERT_NE(session, nullptr);

  // Cleared so that the count of "already in" lines below covers the replacement alone.
  logs.clear();
  ASSERT_TRUE(c.send(R"({"action":"notify","fields":["A.0xC100","B.0xC200"]})"));
  // active_sessions() stays at 1 through a replacement, so the number of fields is what shows that
  // the new package is in place.
  ASSERT_TRUE(wait_until([&] {
    mrp_listener_lock();
    bool replaced = session->package.nfields == 2;
    mrp_listener_unlock();
    return replaced;
  }));
  EXPECT_FALSE(mrp_listener_writable_wanted()) << "pending ring entries are dropped";
  mrp_listener_lock();
  EXPECT_EQ(all_mrp_listeners[slot], session) << "same slot";
  EXPECT_EQ(session->active, 1);
  EXPECT_EQ(session->all_mode, 0);
  mrp_listener_unlock();
  EXPECT_EQ(active_sessions(), 1);
  EXPECT_EQ(logs.count_containing("already in all_mrp_listeners[]"), 0);

  set_sn(40);
  // Turning the kick on does not wake the loop; the camera change after it does, and that pass
  // then asks for the callback.
  server.set_kick(true);
  camera_sets(0xC200, 5);
  EXPECT_EQ(c.next_message(), notify(40, R"({"B":"5"})"));

  // And back to ALL: changed flags are dropped the same way.
  server.set_kick(false);
  camera_sets(0xC100, 9);
  ASSERT_TRUE(mrp_listener_writable_wanted());
  ASSERT_TRUE(c.send(R"({"action":"notify","fields":["ALLOW.0x10"]})"));
  ASSERT_TRUE(wait_until([&] {
    mrp_listener_lock();
    bool replaced = session->all_mode == 1;
    mrp_listener_unlock();
    return replaced;
  })) << "a first field named ALL... is ALL mode";
  EXPECT_FALSE(mrp_listener_writable_wanted());
  server.set_kick(true);
  camera_sets(0xC300, 3);
  // The pending 0xC100 change was made under the old subscription and must not appear. Number 41
  // shows that nothing was sent in between.
  EXPECT_EQ(c.next_message(), notify(41, R"({"0xC300":"3"})"));
}

TEST_F(MrpListener, SeventeenthSubscriberIsClosedAndAFreedSlotIsReused) {
  // Each subscription is awaited before the next starts, so clients[i] sits in slot i; the check
  // for slot 3 below depends on this.
  for (int i = 0; i < MRP_LISTENER_SLOTS; ++i) subscribe(R"({"action":"notify","fields":["ALL"]})");
  WsClient& extra = connect();
  ASSERT_TRUE(extra.send(R"({"action":"notify","fields":["ALL"]})"));
  EXPECT_TRUE(extra.wait_closed());
  ASSERT_TRUE(logs.wait_for("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR", 5s));
  EXPECT_EQ(logs.count_containing("mrp_add_listener: No space in all_mrp_listeners[] for new pss ", mv_log::NOTICE), 1);
  // The client can see the close before the server has run its own clean-up, so this line is
  // awaited. It says "Could not find" because the refused session never got a slot.
  ASSERT_TRUE(wait_until([&] { return logs.count_containing("mrp_listener_cleanup: Could not find pss ", mv_log::NOTICE) == 1; }));
  EXPECT_EQ(active_sessions(), MRP_LISTENER_SLOTS);

  // The sixteen still get events.
  set_sn(0);
  camera_sets(0xC100, 1);
  for (int i = 0; i < MRP_LISTENER_SLOTS; ++i) {
    auto m = clients[static_cast<size_t>(i)]->next_message();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_NE(m->find(R"("fields":[{"0xC100":"1"}])"), std::string::npos) << *m;
  }

  clients[3]->close_now();
  ASSERT_TRUE(wait_until([&] { return active_sessions() == MRP_LISTENER_SLOTS - 1; }));
  EXPECT_EQ(logs.count_containing("and cleared slot 3 of all_mrp_listeners[]", LLL_NOTICE), 1);
  // subscribe() waits for the count to reach sixteen again, which is possible only if the freed
  // slot was taken.
  WsClient& late = subscribe(R"({"action":"notify","fields":["X.0xC100"]})");
  camera_sets(0xC100, 2);
  auto m = late.next_message();
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find(R"("fields":[{"X":"2"}])"), std::string::npos) << *m;
}

// One refused message: a label for the trace, the text sent, and the parser status expected in the
// log line.
struct BadSubscription {
  const char* name;
  std::string text;
  int pkgstatus;
};

TEST_F(MrpListener, SubscriptionsWithoutFieldsCloseTheConnection) {
  // Status 5 stands for a request without fields, 4 for an action this protocol does not take, and
  // 3 for a text that cannot be read. Each of them ends the connection.
  const std::vector<BadSubscription> cases = {
      {"empty fields", R"({"action":"notify","fields":[]})", 5},
      {"no fields", R"({"action":"notify"})", 5},
      {"load on the listener", R"({"action":"load","fields":["A.0x48"]})", 4},
      {"unknown action", R"({"action":"listen","fields":["ALL"]})", 4},
      {"not JSON", "hello", 3},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    // The counts of 1 below are per connection, so lines of the case before must be gone.
    logs.clear();
    WsClient& c = connect();
    ASSERT_TRUE(c.send(bad.text));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(logs.count(fmtToString("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR nfields=0 pkgstatus=%d\n  %s",
                                     bad.pkgstatus, bad.text),
                         mv_log::NOTICE),
              1);
    // A second, shorter line follows the detailed one. Both start with the same words, so the
    // count is 1 only when whole lines are compared.
    EXPECT_EQ(logs.count("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR", mv_log::NOTICE), 1);
    EXPECT_TRUE(wait_until([&] { return logs.count_containing("Could not find pss", mv_log::NOTICE) == 1; }));
  }
  EXPECT_EQ(active_sessions(), 0);
}

TEST_F(MrpListener, AMessageLongerThanTheReceiveBufferClosesTheConnection) {
  // Longer than the 1024 bytes taken: refused whole, as a text that cannot
  // be read (status 3), never subscribed in part.
  std::string text = R"({"action":"notify","fields":[)";
  while (text.size() < 1500) text += R"("A.0xC100",)";
  // The loop ends at 1503 characters (29 + 134 x 11) and this adds 12, giving 1515 bytes. The text
  // is a valid subscription as a whole, so its size alone is the reason for refusing it.
  text += R"("B.0xC200"]})";
  WsClient& c = connect();
  ASSERT_TRUE(c.send(text));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(wait_until([&] { return logs.count_containing("Could not find pss", mv_log::NOTICE) == 1; }));
  // A "Removed pss" line would mean that the session had held a slot, that is, that part of the
  // message had been accepted.
  EXPECT_EQ(logs.count_containing("Removed pss", LLL_NOTICE), 0);
  EXPECT_EQ(logs.count_containing("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR nfields=0 pkgstatus=3", mv_log::NOTICE), 1);
  EXPECT_EQ(active_sessions(), 0);
}

TEST_F(MrpListener, ABinaryMessageSubscribesLikeText) {
  WsClient& c = connect();
  ASSERT_TRUE(c.send(R"({"action":"notify","fields":["ALL"]})", true));
  ASSERT_TRUE(wait_until([&] { return active_sessions() == 1; }));
  set_sn(0);
  camera_sets(0xC100, 4);
  EXPECT_EQ(c.next_message(), notify(0, R"({"0xC100":"4"})"));
}

TEST_F(MrpListener, ACutShortSubscriptionKeepsItsFieldsAndReportsComplete) {
  // The bad second field ends the parse (status 6); the first one stays.
  WsClient& c = subscribe(R"({"action":"notify","fields":["A.0xC100","B.C200","C.0xC300"]})");
  set_sn(0);
  // C stands behind the bad field. Its register is changed first, so that if C had been kept it
  // would be in the message too.
  camera_sets(0xC300, 1);
  camera_sets(0xC100, 2);
  EXPECT_EQ(c.next_message(), notify(0, R"({"A":"2"})"));
}

// ---------------------------------------------------------------------------
// Waking the service loop
// ---------------------------------------------------------------------------

TEST_F(MrpListener, WritableIsWantedOnlyWhileSomethingWaits) {
  WsClient& all = subscribe(R"({"action":"notify","fields":["ALL"]})");
  WsClient& named = subscribe(R"({"action":"notify","fields":["A.0xC100"]})");
  set_sn(0);
  EXPECT_FALSE(mrp_listener_writable_wanted());

  // An idle subscriber does not keep the loop running.
  long before = server.passes();
  std::this_thread::sleep_for(200ms);  // an observation window, not a synchronisation
  EXPECT_LT(server.passes() - before, 20) << "the service loop spins with idle subscribers";

  // The recording thread wakes the blocked loop itself.
  int cancels = g_wait_cancelled.load();
  camera_sets(0xC200, 1);  // for the ALL session only
  EXPECT_TRUE(wait_until([&] { return g_wait_cancelled.load() > cancels; }));
  EXPECT_EQ(all.next_message(), notify(0, R"({"0xC200":"1"})"));
  EXPECT_FALSE(mrp_listener_writable_wanted()) << "cleared once sent";

  // With the kick on, the service thread could send and clear the change before the next check
  // sees it.
  server.set_kick(false);
  camera_sets(0xC100, 5);
  EXPECT_TRUE(mrp_listener_writable_wanted());
  server.set_kick(true);
  // The event's own wake-up came while the kick was off and is used up. Parking and releasing the
  // thread forces a fresh pass, which now asks for the callbacks.
  server.hold();  // one pass picks it up
  server.release();
  EXPECT_EQ(fields_of(all.next_message()), R"("fields":[{"0xC100":"5"}]})");
  EXPECT_EQ(fields_of(named.next_message()), R"("fields":[{"A":"5"}]})");
  ASSERT_TRUE(wait_until([] { return !mrp_listener_writable_wanted(); }));
}

TEST_F(MrpListener, AnEventForNoSubscribedFieldWantsNothing) {
  subscribe(R"({"action":"notify","fields":["A.0xC100"]})");
  camera_sets(0xC200, 1);
  // camera_sets() returns only after the listener has had the event, so this shows that it was
  // discarded and not that it is still on its way.
  EXPECT_FALSE(mrp_listener_writable_wanted());
  camera_sets(0xC100, 1);
  EXPECT_TRUE(wait_until([] { return !mrp_listener_writable_wanted(); }));
}

// ---------------------------------------------------------------------------
// Many subscribers, two reporting threads
// ---------------------------------------------------------------------------

TEST_F(MrpListener, EventsFromTwoThreadsReachManySubscribers) {
  // Seven and seven, with the one that leaves, make fifteen sessions, which fit in the sixteen
  // slots.
  constexpr int kAll = 7, kNamed = 7;
  constexpr uint32_t kEvents = 300;
  // The camera register goes through the simulator and its event thread, the status register
  // straight into the listener from a second thread, and kDone marks the end.
  constexpr int kCamReg = 0xC100, kStatusReg = 0xC008, kDone = 0xC010;
  for (int i = 0; i < kAll; ++i) subscribe(R"({"action":"notify","fields":["ALL"]})");
  for (int i = 0; i < kNamed; ++i) subscribe(R"({"action":"notify","fields":["C.0xC100","S.0xC008","D.0xC010"]})");
  WsClient& leaver = subscribe(R"({"action":"notify","fields":["ALL"]})");

  // Every client reads on its own thread until it sees the final marker.
  struct Seen {
    std::vector<std::string> messages;
    bool done = false;
  };
  // Sized before the readers start, and each reader writes only its own element, so no lock is
  // needed until the joins.
  std::vector<Seen> seen(kAll + kNamed);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      while (auto m = clients[i]->next_message(20s)) {
        seen[i].messages.push_back(*m);
        // The marker looks different by mode: ALL subscribers get the register address, per-field
        // ones the name D.
        if (m->find(R"("0xC010":"1")") != std::string::npos || m->find(R"("D":"1")") != std::string::npos) {
          seen[i].done = true;
          return;
        }
      }
    });
  }

  std::thread status([&] {
    for (uint32_t v = 1; v <= kEvents; ++v) mrp_on_register_event(nullptr, kStatusReg, static_cast<int>(v));
  });
  for (uint32_t v = 1; v <= kEvents; ++v) {
    camera_sets(kCamReg, v);
    if (v == kEvents / 2) leaver.close_now();  // a subscriber leaves while events arrive
  }
  status.join();
  // Sent only after both sources have finished, so it is the last event recorded. An ALL ring that
  // has overflowed therefore still holds it, and every reader gets its end mark.
  mrp_on_register_event(nullptr, kDone, 1);
  for (auto& r : readers) r.join();

  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].done);
    for (const auto& m : seen[i].messages) {
      // Each message must be whole from start to end, whatever the two threads were recording
      // while it was built.
      EXPECT_EQ(m.rfind(R"({"action":"notify","sn":)", 0), 0u) << m;
      EXPECT_EQ(m.substr(m.size() - 2), "]}") << m;
    }
  }
  // Per-field subscribers always end with the latest value of each field.
  for (size_t i = kAll; i < seen.size(); ++i) {
    // Later messages overwrite earlier finds, and those without the field leave them alone, so the
    // last value sent remains. For C the text kept is "C":"300", quotes included. Values in
    // between may be skipped, so they are not checked.
    std::string last_c, last_s;
    for (const auto& m : seen[i].messages) {
      auto grab = [&](const char* key, std::string& out) {
        auto p = m.find(key);
        if (p != std::string::npos) out = m.substr(p, m.find('}', p) - p);
      };
      grab(R"("C":)", last_c);
      grab(R"("S":)", last_s);
    }
    EXPECT_EQ(last_c, fmtToString(R"("C":"%u")", kEvents));
    EXPECT_EQ(last_s, fmtToString(R"("S":"%u")", kEvents));
  }
  EXPECT_TRUE(wait_until([&] { return active_sessions() == kAll + kNamed; }));
}

// ---------------------------------------------------------------------------
// The table entry
// ---------------------------------------------------------------------------

TEST_F(MrpListener, TableEntryIsReadyOnlyForTheFirstSetUp) {
  // The fixture's server has already done the set-up, so this call returns false, yet the entry
  // must still be filled in completely.
  lws_protocols entry{};
  EXPECT_FALSE(mrp_listener_protocol_entry(&entry)) << "already set up by the server";
  EXPECT_STREQ(entry.name, "mv-mrp-listener-protocol");
  EXPECT_EQ(entry.callback, &callback_mrp_listener);
  EXPECT_EQ(entry.per_session_data_size, sizeof(MrpListenerSession));
  EXPECT_EQ(entry.rx_buffer_size, 1024u);
  EXPECT_FALSE(mrp_listener_protocol_entry(nullptr));
}

// ---------------------------------------------------------------------------
// Session operations called directly (no connection)
// ---------------------------------------------------------------------------

class MrpListenerSessions : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  void SetUp() override {
    lws_set_log_level(LLL_ERR | LLL_NOTICE, lws_to_log);
    // The link is not connected: nothing is registered with a Camera Server.
    ASSERT_TRUE(mrp_listeners_setup());
  }
  void TearDown() override {
    mrp_listeners_reset_for_test();
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
  }
  // Calls the protocol callback without a connection. The text is copied because the callback
  // takes a pointer to writable memory, and an empty text is passed as a null pointer with length
  // 0.
  static int call(lws_callback_reasons reason, MrpListenerSession* s, std::string_view text = {}) {
    std::string copy(text);
    return callback_mrp_listener(nullptr, reason, s, copy.empty() ? nullptr : copy.data(),
                                                        copy.size());
  }
};

// ALL mode is decided by the first three letters of the first field: ALLOW counts, AL is too
// short, and ALL in second place has no effect.
TEST_F(MrpListenerSessions, ModeFollowsTheFirstFieldName) {
  const struct {
    const char* text;
    int all_mode;
  } cases[] = {
      {R"({"action":"notify","fields":["ALL"]})", 1},
      {R"({"action":"notify","fields":["ALLOW.0x10","B.0x20"]})", 1},
      {R"({"action":"notify","fields":["B.0x20","ALL"]})", 0},
      {R"({"action":"notify","fields":["AL.0x10"]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MrpListenerSession s;
    std::memset(&s, 0x5A, sizeof s);  // lws hands over zeroed memory; init must not rely on it
    ASSERT_EQ(call(LWS_CALLBACK_ESTABLISHED, &s), 0);
    ASSERT_EQ(call(LWS_CALLBACK_RECEIVE, &s, c.text), 0);
    EXPECT_EQ(s.all_mode, c.all_mode);
    EXPECT_EQ(s.active, 1);
    EXPECT_TRUE(mrp_is_listed(&s));
    // Closing must take the session out of the table and free its package, because s ends with
    // this pass of the loop.
    ASSERT_EQ(call(LWS_CALLBACK_CLOSED, &s), 0);
    EXPECT_FALSE(mrp_is_listed(&s));
    EXPECT_EQ(s.package.fields, nullptr);
  }
}

TEST_F(MrpListenerSessions, SessionLogLines) {
  MrpListenerSession s{};
  call(LWS_CALLBACK_ESTABLISHED, &s);
  const std::string p = fmtToString("%p", static_cast<void*>(&s));
  EXPECT_EQ(logs.count("mrp_init_listener: Initializing mrp-listener-protocol session data " + p, LLL_NOTICE), 1);

  // Adding and removing are done with the table lock held by the caller, whereas the callback
  // above is called without it.
  mrp_listener_lock();
  EXPECT_FALSE(mrp_listener_cleanup(&s));
  EXPECT_TRUE(mrp_add_listener(&s));
  // A second add reports success but takes no second slot: one clean-up is enough, and the log
  // names slot 0.
  EXPECT_TRUE(mrp_add_listener(&s));
  EXPECT_FALSE(mrp_add_listener(nullptr));
  EXPECT_TRUE(mrp_listener_cleanup(&s));
  mrp_listener_unlock();
  EXPECT_EQ(logs.count("mrp_listener_cleanup: Could not find pss " + p + " in all_mrp_listeners[]", mv_log::NOTICE), 1);
  EXPECT_EQ(logs.count("mrp_add_listener: PSS " + p +
                           " already in all_mrp_listeners[]; not adding again (but not reporting as an error either)",
                       LLL_NOTICE),
            1);
  EXPECT_EQ(logs.count("mrp_listener_cleanup: Removed pss " + p + " and cleared slot 0 of all_mrp_listeners[]", LLL_NOTICE),
            1);
  // One of the two lines comes from ESTABLISHED, the other from the calls made under the lock.
  EXPECT_EQ(logs.count("mrp_init_listener: Initializing mrp-listener-protocol session data " + p, LLL_NOTICE), 2);
}

TEST_F(MrpListenerSessions, NullSessionsAreRefused) {
  // For lws a result of -1 means that the connection is to be closed. Receiving and writing need a
  // session and return it, while opening and closing without one are let through with 0.
  EXPECT_EQ(call(LWS_CALLBACK_RECEIVE, nullptr, R"({"action":"notify","fields":["ALL"]})"), -1);
  EXPECT_EQ(logs.count("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR", LLL_ERR), 1);
  EXPECT_EQ(call(LWS_CALLBACK_SERVER_WRITEABLE, nullptr), -1);
  EXPECT_EQ(logs.count("int callback_mrp_listener(lws*, lws_callback_reasons, void*, "
                       "void*, size_t): NULL session pointer.",
                       LLL_ERR),
            1);
  EXPECT_EQ(call(LWS_CALLBACK_ESTABLISHED, nullptr), 0);
  EXPECT_EQ(call(LWS_CALLBACK_CLOSED, nullptr), 0);
}

TEST_F(MrpListenerSessions, NothingIsListedBeforeSetUp) {
  // Undoes the set-up made in SetUp(), so the calls below meet a listener without a table.
  mrp_listeners_reset_for_test();
  MrpListenerSession s{};
  mrp_listener_lock();
  EXPECT_FALSE(mrp_add_listener(&s));
  EXPECT_FALSE(mrp_is_listed(&s));
  EXPECT_FALSE(mrp_listener_cleanup(&s));
  mrp_listener_unlock();
  // The text itself is valid; it is refused because there is no table to enter the session in. Its
  // package has been parsed by then and stays with the session until the close.
  EXPECT_EQ(call(LWS_CALLBACK_RECEIVE, &s, R"({"action":"notify","fields":["ALL"]})"), -1);
  EXPECT_EQ(call(LWS_CALLBACK_CLOSED, &s), 0);
  EXPECT_EQ(s.package.fields, nullptr) << "the refused subscription's package is freed on close";
  EXPECT_TRUE(mrp_listeners_setup());
  // Only the first set-up after a reset succeeds.
  EXPECT_FALSE(mrp_listeners_setup());
}

TEST_F(MrpListenerSessions, EventNotificationFormat) {
  MrpListenerSession s{};
  call(LWS_CALLBACK_ESTABLISHED, &s);
  ASSERT_EQ(call(LWS_CALLBACK_RECEIVE, &s, R"({"action":"notify","fields":["ALL"]})"), 0);
  mrp_on_register_event(nullptr, 0x10, 0);
  mrp_on_register_event(nullptr, 0xABCDE, -1);  // wider than a Camera Server address
  // The highest value of the 8-bit number: this message carries 255 and the next would start again
  // from 0.
  mrp_sn = 255;
  char out[MRP_NOTIFICATION_SIZE];
  mrp_listener_lock();
  int n = mrp_build_event_notification(&s, out, sizeof out);
  mrp_listener_unlock();
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), notify(255, R"({"0x10":"0"},{"0xABCDE":"4294967295"})"));
  EXPECT_EQ(mrp_sn, 0);
  // Building the message marks its entries as sent, which is what keeps them out of the next one.
  // Slot 2 was not used and stays empty.
  EXPECT_EQ(s.ring[0].state, MRP_EVENT_SENT);
  EXPECT_EQ(s.ring[1].state, MRP_EVENT_SENT);
  EXPECT_EQ(s.ring[2].state, MRP_EVENT_EMPTY);

  // A full ring of the widest entries still fits.
  for (int i = 0; i < MRP_EVENT_RING_SIZE; ++i) mrp_on_register_event(nullptr, -1, -1);
  mrp_listener_lock();
  n = mrp_build_event_notification(&s, out, sizeof out);
  mrp_listener_unlock();
  ASSERT_GT(n, 0);
  EXPECT_LT(static_cast<size_t>(n), sizeof out);
  // A message cut short by the buffer would lose this ending.
  EXPECT_EQ(std::string(out + n - 2, 2), "]}");
  // The session lives on this function's stack, so it has to leave the table before the function
  // returns.
  call(LWS_CALLBACK_CLOSED, &s);
}
