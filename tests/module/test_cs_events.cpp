// Client start-up, shutdown and the delivery of register-change events.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <mutex>
#include <vector>

#include "cs_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

struct Recorded {
  int slot;
  int reg;
  int value;
};

// Collects the calls of several callbacks in the order they happen.
struct Recorder {
  std::mutex mutex;
  std::vector<Recorded> calls;
  size_t size() {
    std::lock_guard<std::mutex> l(mutex);
    return calls.size();
  }
};

struct SlotCtx {
  Recorder* rec;
  int slot;
};

void record(void* ctx, int reg, int value) {
  auto* c = static_cast<SlotCtx*>(ctx);
  std::lock_guard<std::mutex> l(c->rec->mutex);
  c->rec->calls.push_back({c->slot, reg, value});
}

size_t notify_writes(const cssim::CameraServerSim& sim, uint32_t value) {
  size_t n = 0;
  for (auto [reg, v] : sim.writes())
    if (reg == GIGE_REG_EVENT_NOTIFY && v == value) ++n;
  return n;
}

}  // namespace

// These tests count the writes and events of registrations; the client's
// periodic look at the subscription is kept out of them (slow runs, such as
// under an emulator, would otherwise let it in), its own tests are elsewhere.
class CsEvents : public CsFixture {
 protected:
  void SetUp() override {
    CsFixture::SetUp();
    cs_settings s = cs_get_settings();
    s.subscription_check_ms = 3600 * 1000;
    cs_set_settings(s);
  }
};

TEST_F(CsEvents, EventReachesEveryCallbackInSlotOrder) {
  start_local();
  Recorder rec;
  SlotCtx ctx[3] = {{&rec, 0}, {&rec, 1}, {&rec, 2}};
  for (auto& c : ctx) cs_register_callback(record, &c);
  EXPECT_EQ(notify_writes(*sim, 1), 3u);
  ASSERT_TRUE(sim->notify_enabled());

  sim->set_reg(GIGE_REG_CAMERA_STATE, 5);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.calls[i].slot, i);
    EXPECT_EQ(rec.calls[i].reg, 0xE854);
    EXPECT_EQ(rec.calls[i].value, 5);
  }
}

TEST_F(CsEvents, ATakenBackRegistrationGetsNoEventAndGivesItsSlotBack) {
  start_local();
  Recorder rec;
  SlotCtx ctx[9];
  for (int i = 0; i < 3; ++i) {
    ctx[i] = {&rec, i};
    cs_register_callback(record, &ctx[i]);
  }
  cs_unregister_callback(record, &ctx[1]);
  cs_unregister_callback(record, &ctx[8]);  // never registered: nothing
  sim->set_reg(0x1000, 1);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 2; }));
  // Eight at a time again: the freed slot is taken, nothing is refused.
  for (int i = 3; i < 9; ++i) {
    ctx[i] = {&rec, i};
    cs_register_callback(record, &ctx[i]);
  }
  EXPECT_EQ(logs.count("(cs_register_callback) Too many callback registrations", 3), 0);
  sim->set_reg(0x1000, 2);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 2 + 8; }));
  std::vector<int> slots;
  for (const auto& c : rec.calls) slots.push_back(c.slot);
  EXPECT_EQ(slots, (std::vector<int>{0, 2, 0, 3, 2, 4, 5, 6, 7, 8})) << "the ninth sits in the freed slot";
}

TEST_F(CsEvents, NinthRegistrationIsRefusedButNotificationStillRequested) {
  start_local();
  Recorder rec;
  SlotCtx ctx[9];
  for (int i = 0; i < 9; ++i) {
    ctx[i] = {&rec, i};
    cs_register_callback(record, &ctx[i]);
  }
  EXPECT_EQ(logs.count("(cs_register_callback) Too many callback registrations", 3), 1);
  EXPECT_EQ(notify_writes(*sim, 1), 9u);
  sim->set_reg(0x1000, 1);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 8; }));
  // Let a second event through to be sure the ninth never fires.
  sim->set_reg(0x1000, 2);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 16; }));
  for (const auto& c : rec.calls) EXPECT_LT(c.slot, 8);
}

TEST_F(CsEvents, EventWithNoCallbackSwitchesNotificationOff) {
  start_local();
  // Events switched on by a plain write, so no callback is registered.
  int status = 0;
  ASSERT_EQ(cs_set_reg_l(GIGE_REG_EVENT_NOTIFY, 1, &status), 1);  // subscribe without a callback
  sim->clear_requests();
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  ASSERT_TRUE(wait_until([&] { return !sim->notify_enabled(); }));
  ASSERT_GE(sim->request_count(), 1u);
  const cs_msg req = sim->requests().back();
  EXPECT_EQ(req.command(), GIGE_MSG_WRITEREG_CMD);
  EXPECT_EQ(req.payload_u32(0), static_cast<uint32_t>(GIGE_REG_EVENT_NOTIFY));
  EXPECT_EQ(req.payload_u32(4), 0u);
  // Its acknowledgement is expected, not a stray message; requests go on.
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);
  EXPECT_EQ(logs.count_containing("unknown async"), 0);
  EXPECT_EQ(logs.count_containing("does not match"), 0);
}

TEST_F(CsEvents, AFloodOfUnwantedEventsAsksOnceAndKeepsRequestsWorking) {
  start_local();
  int status = 0;
  ASSERT_EQ(cs_set_reg_l(GIGE_REG_EVENT_NOTIFY, 1, &status), 1);  // events on, nobody listening
  sim->clear_writes();
  for (int i = 0; i < 40; ++i) sim->send_event(0x9000, static_cast<uint32_t>(i));
  ASSERT_TRUE(wait_until([&] { return notify_writes(*sim, 0) >= 1; }));
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);
  EXPECT_EQ(notify_writes(*sim, 0), 1u) << "one switch-off write, not one per event";
  EXPECT_EQ(logs.count_containing("does not match"), 0);
  EXPECT_EQ(logs.count_containing("unknown async"), 0);
}

TEST_F(CsEvents, EventsArriveWhileRequestsAreInFlight) {
  start_local();
  sim->set_reg(0x3004, 99);  // before notification is on: no event for it
  Recorder rec;
  SlotCtx ctx{&rec, 0};
  cs_register_callback(record, &ctx);
  std::atomic<bool> stop{false};
  // The camera changes a register 200 times, each change delivered before
  // the next (a UNIX datagram queue holds only a few events).
  std::thread camera([&] {
    for (uint32_t i = 1; i <= 200 && !stop; ++i) {
      sim->set_reg(0x3000, i);
      if (!wait_until([&] { return rec.size() == i; })) stop = true;
    }
  });
  int bad = 0;
  for (int i = 0; i < 200; ++i) {
    int v = 0;
    if (cs_get_reg_l(0x3004, &v) != 1 || v != 99) ++bad;
  }
  camera.join();
  EXPECT_EQ(bad, 0);
  ASSERT_TRUE(wait_until([&] { return rec.size() == 200; })) << rec.size() << " events; sim sent " << sim->events_sent();
  for (size_t i = 0; i < rec.calls.size(); ++i) EXPECT_EQ(rec.calls[i].value, static_cast<int>(i + 1));
}

TEST_F(CsEvents, DestroyWithoutCallbacksSendsNothing) {
  start_local();
  cs_destroy();
  EXPECT_EQ(sim->request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(client_path())) << "socket file left behind";
}

TEST_F(CsEvents, DestroyWithCallbacksSwitchesNotificationOff) {
  start_local();
  Recorder rec;
  SlotCtx ctx{&rec, 0};
  cs_register_callback(record, &ctx);
  cs_destroy();
  EXPECT_EQ(notify_writes(*sim, 0), 1u);
  EXPECT_FALSE(sim->notify_enabled());
  // Events after the stop reach nobody.
  sim->send_event(0x10, 1);
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 0);
  EXPECT_EQ(rec.size(), 0u);
}

TEST_F(CsEvents, InetTransportRegistersNothing) {
  ASSERT_EQ(cs_init(0x7F000001, static_cast<uint16_t>(sim->udp_port())), 1);
  Recorder rec;
  SlotCtx ctx{&rec, 0};
  cs_register_callback(record, &ctx);
  EXPECT_EQ(sim->request_count(), 0u);
  cs_destroy();
  EXPECT_EQ(sim->request_count(), 0u) << "no slot was in use, so no switch-off either";
}

TEST_F(CsEvents, StaleSocketFileIsReplacedAtStart) {
  int fd = open(client_path().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  start_local();
  int v = 0;
  sim->set_reg(0x10, 3);
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);
  EXPECT_EQ(v, 3);
}

TEST_F(CsEvents, BindFailureIsReportedAndTheClientCanStartLater) {
  cs_settings s = cs_get_settings();
  s.client_path = dir.file("no-such-dir/client.sock");
  cs_set_settings(s);
  EXPECT_EQ(cs_init(0, 0), 0);
  EXPECT_EQ(logs.count_containing("(cs_init) error binding to UNIX domain socket key:", 2), 1);
  use_timeouts(5000);
  start_local();
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 1);
}

TEST_F(CsEvents, RegistrationRetriesUntilTheServerAccepts) {
  use_timeouts(5);
  start_local();
  cssim::SimFaults f;
  f.drop_replies = 6;  // the first write fails after five transmissions, the second gets through
  sim->set_faults(f);
  Recorder rec;
  SlotCtx ctx{&rec, 0};
  cs_register_callback(record, &ctx);
  EXPECT_EQ(logs.count("(cs_register_callback) unable to set GIGE_REG_EVENT_NOTIFY.  Retrying...", 4), 1);
  EXPECT_TRUE(sim->notify_enabled());
}
