// The protocol framework under a real lws context in this process: the
// dispatcher routes lws events to handler objects, handlers decide over
// their connections, and ProtocolSet fills the program's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lws_test_server.h"
#include "mv_http_gate.h"
#include "mv_protocol_set.h"
#include "mv_wss_protocol.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

// Counts the events a handler receives, so that a test can compare what a client did with what was
// routed. The service thread changes the counters inside EchoProtocol under its mutex, and the
// test thread takes a copy through calls(). A normal connection runs through accept, established,
// then a receive and a writable for each echoed text, and closed; destroy comes when the context
// ends. Since the client can be ahead of the service thread, tests poll for a counter before they
// rely on it.
struct Calls {
  int accept = 0;
  int established = 0;
  int closed = 0;
  int destroy = 0;
  int writable = 0;
  int receive = 0;
  int wrong_session = 0;  // an event that came with another connection's session
  std::vector<std::string> received;
};

class EchoSession : public WssSession {
 public:
  using WssSession::WssSession;
  // Carries the reply from receive() to writable(). There is one slot, so a second message that
  // arrives before the writable event replaces the first.
  std::string pending;
};

// Echoes every text message; "shutdown" instead forces the socket down.
// Runs on the service thread; the test thread reads calls() under the lock.
class EchoProtocol : public WssProtocol {
 public:
  // The base constructor resets the entry, name and buffer size included, so both are set after it
  // has run.
  EchoProtocol(lws_protocols* entry, const char* name) : WssProtocol(entry) {
    entry->name = name;
    entry->rx_buffer_size = 4096;
  }

  // Returns a copy made under the lock, so the counters a test compares all belong to one moment.
  Calls calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t open_sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions.size();
  }

  int accept(lws* wsi, WssSession** session) override {
    record([](Calls& c) { ++c.accept; });
    return WssProtocol::accept(wsi, session);
  }
  int established(lws* wsi, WssSession** session) override {
    // The handler owns the session from here until closed() deletes it; the pointer stored through
    // `session` is what later events of this connection bring back.
    auto* s = new EchoSession(this, wsi);
    *session = s;
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.push_back(s);
    ++calls_.established;
    return 0;
  }
  int closed(lws* wsi, WssSession** session) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.closed;
    // Must come before the delete, because it reads the session's connection and protocol.
    check(wsi, *session);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), *session), sessions.end());
    delete *session;
    *session = nullptr;
    return 0;
  }
  int destroy(lws*, WssSession*) override {
    record([](Calls& c) { ++c.destroy; });
    return 0;
  }
  int writable(lws* wsi, WssSession* session) override {
    auto* s = static_cast<EchoSession*>(session);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_.writable;
      check(wsi, session);
    }
    if (s->pending.empty()) return 0;
    // lws_write puts the frame header in front of the payload, so LWS_PRE bytes must be free
    // there.
    std::vector<unsigned char> buf(LWS_PRE + s->pending.size());
    std::memcpy(buf.data() + LWS_PRE, s->pending.data(), s->pending.size());
    const int n = lws_write(wsi, buf.data() + LWS_PRE, s->pending.size(), LWS_WRITE_TEXT);
    s->pending.clear();
    return n < 0 ? -1 : 0;
  }
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override {
    std::string text(reinterpret_cast<const char*>(data), len);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_.receive;
      calls_.received.push_back(text);
      check(wsi, session);
    }
    // The lock has been released by now, and nothing is queued for this message: the client sees
    // the connection end instead of an echo.
    if (text == "shutdown") {
      session->shutdown_connection();
      return 0;
    }
    static_cast<EchoSession*>(session)->pending = text;
    // The reply is not sent here: lws calls writable() once the socket can take data, so each
    // echoed message costs one receive and one writable event.
    lws_callback_on_writable(wsi);
    return 0;
  }

 private:
  // Runs `f` with the mutex held. The mutex is not recursive, so `f` must not call calls(),
  // open_sessions() or record().
  template <typename F>
  void record(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(calls_);
  }
  // The caller must hold mutex_. A missing session counts as wrong too, as does one that belongs
  // to another connection or another handler.
  void check(lws* wsi, WssSession* session) {
    if (!session || session->wsi() != wsi || session->protocol() != this) ++calls_.wrong_session;
  }

  mutable std::mutex mutex_;  // guards calls_ and sessions
  Calls calls_;
};

// Lets EchoProtocol count the attempt, then drops its result and returns nonzero, which refuses
// the connection before a session is made.
class RefusingProtocol : public EchoProtocol {
 public:
  using EchoProtocol::EchoProtocol;
  int accept(lws* wsi, WssSession** session) override {
    EchoProtocol::accept(wsi, session);
    return 1;
  }
};

// A handler that keeps every default the base constructor writes.
class BareProtocol : public WssProtocol {
 public:
  using WssProtocol::WssProtocol;
  int established(lws*, WssSession**) override { return 0; }
  int closed(lws*, WssSession**) override { return 0; }
  int destroy(lws*, WssSession*) override { return 0; }
  int writable(lws*, WssSession*) override { return 0; }
  int receive(lws*, WssSession*, uint8_t*, size_t) override { return 0; }
};

// Opening text of the dispatcher's log lines. The expected lines are built from it, so it has to
// follow any change in what the dispatcher logs.
constexpr const char* DISPATCHER = "int wss_protocol_dispatch(lws*, lws_callback_reasons, void*, void*, size_t)";

// An lws server on a free loopback port, serviced by its own thread, with
// the table: http, an echo handler, a refusing handler and an entry that
// uses the dispatcher without a handler object.
class DispatcherTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  // Entries 0 to 3 are filled in; the fifth stays zeroed, and its null name ends the list for lws.
  lws_protocols table[5] = {};
  EchoProtocol* echo = nullptr;
  RefusingProtocol* refusing = nullptr;
  int port = 0;

  void SetUp() override {
    table[0].name = "http";
    table[0].callback = lws_callback_http_dummy;
    echo = new EchoProtocol(&table[1], "mv-echo-protocol");
    refusing = new RefusingProtocol(&table[2], "mv-refusing-protocol");
    table[3].name = "mv-orphan-protocol";
    table[3].callback = wss_protocol_dispatch;
    // No base constructor fills this entry, so the room for one session pointer per connection is
    // set by hand.
    table[3].per_session_data_size = sizeof(WssSession*);
    port = server_.start(table);
    ASSERT_GT(port, 0) << "lws context not created";
  }

  // The service has to stop first: destroying the context still calls destroy() on both handlers.
  // A test may have stopped it already, so this can be the second stop.
  void TearDown() override {
    stop_service();
    delete echo;
    delete refusing;
  }

  // Ends the service thread, which destroys the context.
  void stop_service() { server_.stop(); }

 private:
  testsupport::LwsTestServer server_;
};

TEST_F(DispatcherTest, RoutesEachEventOfAConnectionToItsHandlerAndSession) {
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-echo-protocol")) << client.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return echo->calls().established == 1; }));
  for (std::string text : {"first", "second"}) {
    ASSERT_TRUE(client.send_text(text));
    WsMessage reply;
    ASSERT_EQ(client.recv_message(reply), WsResult::Ok) << client.error();
    EXPECT_EQ(reply.data, text);
  }
  EXPECT_EQ(echo->open_sessions(), 1u);
  ASSERT_TRUE(client.close()) << client.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return echo->calls().closed == 1; }));

  const Calls c = echo->calls();
  EXPECT_EQ(c.accept, 1);
  EXPECT_EQ(c.established, 1);
  EXPECT_EQ(c.receive, 2);
  EXPECT_EQ(c.received, (std::vector<std::string>{"first", "second"}));
  // One for each echo. Waiting for every reply before the next send keeps two texts from sharing
  // the pending slot.
  EXPECT_EQ(c.writable, 2);
  EXPECT_EQ(c.destroy, 0);
  EXPECT_EQ(c.wrong_session, 0);
  EXPECT_EQ(echo->open_sessions(), 0u);
  EXPECT_EQ(refusing->calls().accept, 0);
}

TEST_F(DispatcherTest, SessionsOfSeveralConnectionsStayApart) {
  WsClient a, b;
  ASSERT_TRUE(a.connect(port, "mv-echo-protocol")) << a.error();
  ASSERT_TRUE(b.connect(port, "mv-echo-protocol")) << b.error();
  ASSERT_TRUE(a.send_text("from a"));
  ASSERT_TRUE(b.send_text("from b"));
  WsMessage ra, rb;
  // Replies are read in the opposite order to the sends; each waits in its own client's socket, so
  // a mixed-up session would show as the wrong text.
  ASSERT_EQ(b.recv_message(rb), WsResult::Ok) << b.error();
  ASSERT_EQ(a.recv_message(ra), WsResult::Ok) << a.error();
  EXPECT_EQ(ra.data, "from a");
  EXPECT_EQ(rb.data, "from b");
  EXPECT_EQ(echo->open_sessions(), 2u);
  a.drop();
  ASSERT_TRUE(testsupport::wait_until([&] { return echo->open_sessions() == 1u; }));
  ASSERT_TRUE(b.send_text("still here"));
  ASSERT_EQ(b.recv_message(rb), WsResult::Ok) << b.error();
  EXPECT_EQ(rb.data, "still here");
  EXPECT_EQ(echo->calls().wrong_session, 0);
}

TEST_F(DispatcherTest, HandlerRefusalInAcceptRejectsTheConnection) {
  WsClient client;
  EXPECT_FALSE(client.connect(port, "mv-refusing-protocol"));
  // 101 is the HTTP status of a completed WebSocket upgrade; any other value means the handshake
  // did not succeed.
  EXPECT_NE(client.handshake_status(), 101);
  EXPECT_EQ(refusing->calls().accept, 1);
  EXPECT_EQ(refusing->calls().established, 0);
}

TEST_F(DispatcherTest, EntryWithoutHandlerObjectIsLoggedAndLeftOpen) {
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-orphan-protocol")) << client.error();
  ASSERT_TRUE(client.send_text("anyone?"));
  const std::string receive_line = std::string(DISPATCHER) + ": reason=6, prot_instance == NULL";
  // The message is sent after the handshake, so once its line is there, the lines logged while
  // connecting can be counted without another wait.
  ASSERT_TRUE(logs.wait_for(receive_line, 5s));
  EXPECT_EQ(logs.count(receive_line, 6), 1);
  EXPECT_EQ(logs.count(std::string(DISPATCHER) + ": reason=0, prot_instance == NULL", 6), 1);
  EXPECT_EQ(logs.count(std::string(DISPATCHER) + ": reason=20, prot_instance == NULL", 6), 1);
  // Still open: a close handshake completes.
  EXPECT_TRUE(client.close()) << client.error();
}

TEST_F(DispatcherTest, ShutdownConnectionEndsTheConnectionAndLwsReportsItClosed) {
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-echo-protocol")) << client.error();
  ASSERT_TRUE(client.send_text("shutdown"));
  EXPECT_TRUE(client.wait_closed()) << client.error();
  EXPECT_TRUE(testsupport::wait_until([&] { return echo->calls().closed == 1; }));
  EXPECT_EQ(echo->open_sessions(), 0u);
  EXPECT_EQ(logs.count_containing("Could not shutdown connection"), 0);
}

// Wake-ups of the service (lws's "event wait cancelled" event goes to every
// protocol) reach no handler; the context's end gives each handler one
// destroy.
TEST_F(DispatcherTest, OnlyTheRoutedEventsReachHandlersAndDestroyComesOnce) {
  WsClient client;
  ASSERT_TRUE(client.connect(port, "mv-echo-protocol")) << client.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return echo->calls().established == 1; }));
  client.drop();
  ASSERT_TRUE(testsupport::wait_until([&] { return echo->calls().closed == 1; }));
  // After this no more events can arrive, so the counters are final and include the destroy.
  stop_service();
  const Calls c = echo->calls();
  // One accept, one established and one closed make 3. No text was sent, so a receive or writable
  // event would push the sum higher.
  EXPECT_EQ(c.accept + c.established + c.closed + c.receive + c.writable, 3);
  EXPECT_EQ(c.destroy, 1);
  // This handler never had a connection, yet it gets its destroy: that event belongs to the
  // context, not to a session.
  EXPECT_EQ(refusing->calls().destroy, 1);
}

TEST(WssProtocolEntry, BaseConstructorFillsTheEntryForTheDispatcher) {
  lws_protocols entry{};
  // Values other than the defaults go in first, so the checks show that the constructor overwrites
  // them rather than finding them already right.
  entry.name = "left over";
  entry.rx_buffer_size = 123;
  entry.tx_packet_size = 456;
  BareProtocol handler(&entry);
  EXPECT_STREQ(entry.name, "unspecified");
  EXPECT_EQ(entry.callback, &wss_protocol_dispatch);
  EXPECT_EQ(entry.per_session_data_size, sizeof(WssSession*));
  EXPECT_EQ(entry.rx_buffer_size, 0u);
  EXPECT_EQ(entry.tx_packet_size, 0u);
  EXPECT_EQ(entry.id, 0u);
  EXPECT_EQ(entry.user, &handler);
}

TEST(ProtocolSetTable, CreateFillsTheHttpAndRegisterEntries) {
  // The set is one shared instance, so the NOT_CREATED check holds only if nothing in this process
  // has called create() before.
  ProtocolSet& set = *ProtocolSet::instance();
  EXPECT_EQ(set.state(), ProtocolSet::NOT_CREATED);
  ASSERT_EQ(set.create(), ProtocolSet::CREATED);
  EXPECT_EQ(set.state(), ProtocolSet::CREATED);

  lws_context_creation_info info{};
  set.attach(&info);
  ASSERT_NE(info.protocols, nullptr);
  EXPECT_STREQ(info.protocols[0].name, "http");
  // lws's own HTTP serving behind the door checks (origin, credentials).
  EXPECT_EQ(info.protocols[0].callback, &callback_http_gate);
  EXPECT_EQ(info.protocols[0].per_session_data_size, 0u);
  EXPECT_EQ(info.protocols[0].user, nullptr);
  EXPECT_STREQ(info.protocols[1].name, "mv-mrp-protocol");
  EXPECT_EQ(info.protocols[1].rx_buffer_size, 4096u);
  set.attach(nullptr);  // ignored

  // A repeated create() on a finished set reports CREATED again instead of an error.
  EXPECT_EQ(set.create(), ProtocolSet::CREATED);
}

}  // namespace
