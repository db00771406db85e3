// Status update thread: camera-state events from the Camera Server simulator
// start and stop the polling of the seven status registers, whose values
// reach an ALL-mode listener session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_fixture.h"
#include "mv_status_update.h"
#include "mv_cs_link.h"
#include "mv_mrp_listener.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

struct Ev {
  uint32_t reg;
  uint32_t value;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << std::hex << "0x" << e.reg << "=" << std::dec << e.value;
}

// An ALL-mode listener session, subscribed through the protocol callback as
// a connection's would be, whose recorded events the test takes out in order
// of arrival (often enough that the ring never wraps in between).
class Subscriber {
 public:
  Subscriber() {
    call(LWS_CALLBACK_ESTABLISHED, nullptr, 0);
    std::string text = R"({"action":"notify","fields":["ALL"]})";
    EXPECT_EQ(call(LWS_CALLBACK_RECEIVE, text.data(), text.size()), 0);
  }
  ~Subscriber() { call(LWS_CALLBACK_CLOSED, nullptr, 0); }

  // Every event recorded so far, oldest first.
  const std::vector<Ev>& events() {
    mrp_listener_lock();
    for (int i = 0; i < MRP_EVENT_RING_SIZE; ++i) {
      MrpEvent& e = session_.ring[(session_.ring_index + i) % MRP_EVENT_RING_SIZE];
      if (e.state != MRP_EVENT_PENDING) continue;
      events_.push_back({e.reg, e.value});
      e.state = MRP_EVENT_SENT;
    }
    mrp_listener_unlock();
    return events_;
  }

  size_t count(uint32_t reg) {
    size_t n = 0;
    for (const Ev& e : events()) n += e.reg == reg ? 1 : 0;
    return n;
  }
  // Index of the first event (reg, value) after index `after`, or -1.
  long find(uint32_t reg, uint32_t value, long after = -1) {
    const auto& ev = events();
    for (size_t i = static_cast<size_t>(after + 1); i < ev.size(); ++i)
      if (ev[i] == Ev{reg, value}) return static_cast<long>(i);
    return -1;
  }

 private:
  int call(lws_callback_reasons reason, char* in, size_t len) {
    return callback_mrp_listener(nullptr, reason, &session_, in, len);
  }
  MrpListenerSession session_{};
  std::vector<Ev> events_;
};

constexpr uint32_t kState = GIGE_REG_CAMERA_STATE;

// Distinct values of the status registers on the camera side.
uint32_t status_value(int reg) { return static_cast<uint32_t>(reg) * 3u + 1u; }

std::vector<Ev> one_pass() {
  std::vector<Ev> pass;
  for (int reg : StatusUpdate::STATUS_REGISTERS) pass.push_back({static_cast<uint32_t>(reg), status_value(reg)});
  return pass;
}

// Counts events after every callback registered before it has had them.
struct EventTap {
  std::atomic<int> seen{0};
  static void on_event(void* ctx, int, int) { static_cast<EventTap*>(ctx)->seen.fetch_add(1); }
};

class StatusUpdateTest : public CsFixture {
 protected:
  static constexpr int kPeriodMs = 20;
  std::unique_ptr<Subscriber> sub;

  void SetUp() override {
    CsFixture::SetUp();
    StatusUpdate::set_poll_period_ms(kPeriodMs);
    connect_link();
  }
  void TearDown() override {
    sub.reset();
    cs_unregister_callback(mrp_on_register_event, nullptr);
    mrp_listeners_reset_for_test();
    CameraServerLink::instance()->disconnect();
    StatusUpdate::set_poll_period_ms(250);
    CsFixture::TearDown();
  }

  // As the program starts: the link, the listeners' set-up, their event
  // callback (which switches events on), a subscriber. The status
  // registers are set while events are still off, so only the status
  // thread reports them.
  void connect_link() {
    ASSERT_EQ(CameraServerLink::instance()->connect("", 0), LINK_CONNECTED);
    for (int reg : StatusUpdate::STATUS_REGISTERS) sim->set_reg(reg, status_value(reg));
    ASSERT_TRUE(mrp_listeners_setup());
    cs_register_callback(mrp_on_register_event, nullptr);
    sub = std::make_unique<Subscriber>();
  }

  // Reads of `reg` the Camera Server has had.
  size_t reads_of(int reg) const {
    size_t n = 0;
    for (const cs_msg& m : sim->requests())
      n += m.command() == GIGE_MSG_READREG_CMD && m.payload_u32(0) == static_cast<uint32_t>(reg) ? 1 : 0;
    return n;
  }

  // A camera-state change, once every callback registered so far has had it.
  void camera_state(uint32_t value, EventTap& tap) {
    int before = tap.seen.load();
    sim->set_reg(GIGE_REG_CAMERA_STATE, value);
    ASSERT_TRUE(wait_until([&] { return tap.seen.load() > before; }));
  }

  // Status events after the event (kState, state): asserts none arrive for
  // `window`, beyond the rest of one pass that may have been under way.
  void expect_quiet_after(uint32_t state, std::chrono::milliseconds window) {
    long at = sub->find(kState, state);
    ASSERT_GE(at, 0);
    std::this_thread::sleep_for(window);  // an observation window, not a synchronisation
    EXPECT_LE(sub->events().size() - static_cast<size_t>(at) - 1, one_pass().size() - 1);
  }
};

}  // namespace

TEST_F(StatusUpdateTest, PollingStartsAtState2AndPublishesTheSevenRegistersInOrder) {
  StatusUpdate status;
  EventTap tap;
  cs_register_callback(EventTap::on_event, &tap);
  const auto start = std::chrono::steady_clock::now();
  camera_state(2, tap);
  ASSERT_TRUE(wait_until([&] { return sub->events().size() >= 1 + 3 * one_pass().size(); }));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const auto& ev = sub->events();
  EXPECT_EQ(ev[0], (Ev{kState, 2})) << "the listener has the camera's own event first";
  const auto pass = one_pass();
  for (size_t i = 0; i < 3 * pass.size(); ++i) EXPECT_EQ(ev[1 + i], pass[i % pass.size()]) << i;
  EXPECT_GE(elapsed, 2 * std::chrono::milliseconds(kPeriodMs)) << "three passes are two periods apart at least";
}

TEST_F(StatusUpdateTest, PollingContinuesAt4AndStopsAt3) {
  StatusUpdate status;
  EventTap tap;
  cs_register_callback(EventTap::on_event, &tap);
  camera_state(2, tap);
  ASSERT_TRUE(wait_until([&] { return sub->count(0xC090) >= 2; }));

  camera_state(4, tap);
  size_t at4 = static_cast<size_t>(sub->find(kState, 4));
  ASSERT_TRUE(wait_until([&] { return sub->count(0xC090) >= 4; }));
  EXPECT_GT(sub->events().size(), at4 + one_pass().size()) << "still polling at 4";

  camera_state(3, tap);
  expect_quiet_after(3, std::chrono::milliseconds(10 * kPeriodMs));

  // And back to polling at once.
  long at3 = sub->find(kState, 3);
  camera_state(2, tap);
  long again = sub->find(kState, 2, at3);
  ASSERT_GT(again, at3);
  ASSERT_TRUE(wait_until([&] { return sub->events().size() > static_cast<size_t>(again) + one_pass().size(); }));
}

TEST_F(StatusUpdateTest, NothingIsPolledUntilTheCameraStateChanges) {
  EventTap tap;
  cs_register_callback(EventTap::on_event, &tap);
  camera_state(2, tap);  // already polling-worthy at start-up
  StatusUpdate status;
  int before = tap.seen.load();
  sim->set_reg(0xC100, 2);  // other registers never wake the thread
  sim->set_reg(0xC008, 4);
  ASSERT_TRUE(wait_until([&] { return tap.seen.load() == before + 2; }));
  camera_state(5, tap);  // maps to idle: changes nothing
  expect_quiet_after(5, std::chrono::milliseconds(10 * kPeriodMs));
  EXPECT_EQ(sub->count(0xC090), 0u);

  camera_state(4, tap);
  ASSERT_TRUE(wait_until([&] { return sub->count(0xC090) >= 1; }));
}

TEST_F(StatusUpdateTest, AFailedReadPublishesNothingForThatRegister) {
  // Short reply time-outs, so a read with no answer fails quickly.
  sub.reset();
  cs_unregister_callback(mrp_on_register_event, nullptr);
  mrp_listeners_reset_for_test();
  CameraServerLink::instance()->disconnect();
  use_timeouts(20);
  connect_link();

  StatusUpdate status;
  EventTap tap;
  cs_register_callback(EventTap::on_event, &tap);
  cssim::SimFaults f;
  f.drop_replies = 5;  // every transmission of the next request: the first read of the pass
  sim->set_faults(f);
  camera_state(2, tap);
  const auto pass = one_pass();
  ASSERT_TRUE(wait_until([&] { return sub->events().size() >= 1 + (pass.size() - 1) + pass.size(); }));

  std::vector<Ev> expected{{kState, 2}};
  expected.insert(expected.end(), pass.begin() + 1, pass.end());  // 0xC008 left out
  expected.insert(expected.end(), pass.begin(), pass.end());      // the next pass is whole
  std::vector<Ev> got(sub->events().begin(), sub->events().begin() + static_cast<long>(expected.size()));
  EXPECT_EQ(got, expected);
}

TEST_F(StatusUpdateTest, DestructionEndsAWaitAtOnce) {
  StatusUpdate::set_poll_period_ms(60000);
  auto idle = std::make_unique<StatusUpdate>();
  idle.reset();  // idle: the thread wakes, sees the stop and ends

  auto status = std::make_unique<StatusUpdate>();
  EventTap tap;
  cs_register_callback(EventTap::on_event, &tap);
  camera_state(2, tap);
  ASSERT_TRUE(wait_until([&] { return sub->count(0xC090) == 1; }));  // now in its minute-long wait
  const auto start = std::chrono::steady_clock::now();
  status.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(StatusUpdateTest, NoEventReachesADestroyedObject) {
  auto status = std::make_unique<StatusUpdate>();
  status.reset();
  EventTap tap;  // after the destroyed object's callback
  cs_register_callback(EventTap::on_event, &tap);
  camera_state(2, tap);  // no callback of the destroyed object runs (AddressSanitizer would see it)
  camera_state(4, tap);
  expect_quiet_after(4, std::chrono::milliseconds(5 * kPeriodMs));
  EXPECT_EQ(sub->count(0xC008), 0u) << "the stop is final";

  // A new object is unaffected by the old registration.
  StatusUpdate again;
  camera_state(3, tap);
  camera_state(2, tap);
  ASSERT_TRUE(wait_until([&] { return sub->count(0xC090) >= 2; }));
}

TEST_F(StatusUpdateTest, StopIsFinalWhileStateEventsKeepArriving) {
  std::atomic<bool> done{false};
  std::thread camera([&] {
    for (uint32_t v = 0; !done.load(); ++v) {
      sim->set_reg(GIGE_REG_CAMERA_STATE, v % 2 ? 2 : 3);
      std::this_thread::sleep_for(200us);  // pacing for the event socket, not a synchronisation
    }
  });
  // Seven objects one after the other: with the listener's, more callbacks
  // than the client holds, unless each destruction gives its slot back.
  constexpr int kObjects = 7;
  int polling = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto status = std::make_unique<StatusUpdate>();
    const size_t reads = reads_of(0xC090);
    if (wait_until([&] { return reads_of(0xC090) > reads; })) ++polling;  // the events reach it
    const auto start = std::chrono::steady_clock::now();
    status.reset();  // must join, whatever the events do
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "object " << i;
  }
  done.store(true);
  camera.join();
  EXPECT_EQ(polling, kObjects) << "every object had its events while it lived";
  EXPECT_EQ(logs.count("(cs_register_callback) Too many callback registrations", 3), 0)
      << "a destroyed object's registration is taken back";
}
