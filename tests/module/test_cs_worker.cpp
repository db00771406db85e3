// The Camera Server client's worker and its stop request, against the
// simulator: jobs run in order per lane and a lane waiting on the Camera
// Server holds up nothing of the other; cs_begin_stop ends every wait at
// once; the event subscription is found lost after a Camera Server restart
// and switched on again, with a resync for the callbacks.
#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_fixture.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int, int>> calls;  // (register, value)
  static void on_event(void* self, int reg, int value) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->calls.emplace_back(reg, value);
  }
  std::vector<std::pair<int, int>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class CsWorker : public CsFixture {
 protected:
  void use_check_period(int ms) {
    cs_settings s = cs_get_settings();
    s.subscription_check_ms = ms;
    cs_set_settings(s);
  }
};

TEST_F(CsWorker, JobsOfALaneRunInOrderAndOneLaneWaitingHoldsUpNothingOfTheOther) {
  start_local();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> privileged_ran{false};
  ASSERT_TRUE(cs_post_job(
      [released, &privileged_ran] {
        released.wait();
        privileged_ran = true;
      },
      CS_LANE_PRIVILEGE));
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(cs_post_job([&, i] {
      int v = 0;
      cs_get_reg_l(0x10, &v);  // a real exchange while the other lane is busy
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_FALSE(privileged_ran.load());
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return privileged_ran.load(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Jobs that work in turns and yield between them are served in turn: a
// long one and two short ones posted behind it interleave, turn by turn; a
// job alone in its lane is not queued again at all.
TEST_F(CsWorker, YieldingJobsAreServedInTurn) {
  start_local();
  std::mutex mutex;
  std::vector<std::string> turns;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the lane until every job is posted.
  ASSERT_TRUE(cs_post_job([released] { released.wait(); }));
  struct Job {
    std::string name;
    int left;
  };
  std::vector<Job> jobs = {{"L", 4}, {"a", 1}, {"b", 2}};
  std::function<void(Job*)> run = [&](Job* j) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        turns.push_back(j->name);
      }
      if (--j->left == 0) return;
      if (cs_yield_job([&run, j] { run(j); }, CS_LANE_GENERAL)) return;
    }
  };
  for (Job& j : jobs) ASSERT_TRUE(cs_post_job([&run, &j] { run(&j); }));
  release.set_value();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return turns.size() == 7;
  }));
  // Once the others are done, L goes on by itself without queueing.
  EXPECT_EQ(turns, (std::vector<std::string>{"L", "a", "b", "L", "b", "L", "L"}));
  // Outside the lane's own work nothing is queued: no worker, no yield.
  cs_stop_worker();
  EXPECT_FALSE(cs_yield_job([] {}, CS_LANE_GENERAL));
}

TEST_F(CsWorker, StopEndsAWaitOnASilentCameraServerAndLaterRequestsAreNotSent) {
  start_local();  // 5 s reply time-out: 25 s for a request nobody answers
  cssim::SimFaults silent;
  silent.silent = true;
  sim->set_faults(silent);
  std::atomic<int> result{-1};
  std::thread caller([&] {
    int v = 0;
    result = cs_get_reg_l(0x10, &v);
  });
  ASSERT_TRUE(sim->wait_for_requests(1, 5000ms));
  cs_begin_stop();
  EXPECT_TRUE(wait_until([&] { return result.load() >= 0; }, 2000ms)) << "the wait did not end at the stop";
  caller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(cs_stopping());
  const size_t before = sim->request_count();
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 0);
  EXPECT_EQ(sim->request_count(), before) << "a request was sent after the stop";
}

TEST_F(CsWorker, RegistrationWaitingForACameraServerThatNeverAcceptsEndsAtTheStop) {
  start_local();
  cssim::SimFaults silent;
  silent.silent = true;
  sim->set_faults(silent);
  Recorder rec;
  std::atomic<bool> returned{false};
  std::thread registering([&] {
    cs_register_callback(Recorder::on_event, &rec);
    returned = true;
  });
  ASSERT_TRUE(sim->wait_for_requests(1, 5000ms));
  EXPECT_FALSE(returned.load());
  cs_begin_stop();
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, 2000ms));
  registering.join();
}

// The events-off write of a stopping client gets its share and no more,
// and still goes out.
TEST_F(CsWorker, EventsOffWriteAfterAStopIsBoundedAndSent) {
  cs_settings s = cs_get_settings();
  s.stop_write_ms = 100;
  cs_set_settings(s);
  start_local();
  Recorder rec;
  cs_register_callback(Recorder::on_event, &rec);
  cssim::SimFaults silent;
  silent.silent = true;
  sim->set_faults(silent);
  sim->clear_writes();
  cs_begin_stop();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    cs_destroy();
    destroyed = true;
  });
  EXPECT_TRUE(wait_until([&] { return destroyed.load(); }, 2000ms)) << "cs_destroy waited for the silent server";
  destroyer.join();
  EXPECT_EQ(sim->writes(), (std::vector<std::pair<int, uint32_t>>{{GIGE_REG_EVENT_NOTIFY, 0}}));
}

// A restarted Camera Server starts without the subscription. The check
// finds it so, switches events on again and tells the callbacks: the
// resync first, then the camera state read afresh. The outage and the
// recovery are logged once each however long the outage lasts.
TEST_F(CsWorker, RestartedCameraServerGetsTheSubscriptionBackAndCallbacksResync) {
  use_timeouts(200);
  use_check_period(20);
  start_local();
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  Recorder rec;
  cs_register_callback(Recorder::on_event, &rec);
  ASSERT_TRUE(sim->notify_enabled());

  sim->stop();
  ASSERT_TRUE(wait_until([&] { return logs.count_containing("Camera Server not answering") == 1; }, 5000ms));
  // More checks fail meanwhile (their lines demoted to debug): still one line.
  ASSERT_TRUE(wait_until([&] { return logs.count_containing("error sending message", 7) >= 3; }, 5000ms));
  sim->forget_clients();
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);  // changed while nobody was told
  ASSERT_TRUE(sim->start());
  ASSERT_TRUE(wait_until([&] { return sim->notify_enabled(); }, 5000ms));
  ASSERT_TRUE(wait_until([&] { return rec.snapshot().size() >= 2; }, 5000ms));
  const auto calls = rec.snapshot();
  EXPECT_EQ(calls[0], std::make_pair(CS_EVENT_RESYNC, 0));
  EXPECT_EQ(calls[1], std::make_pair(static_cast<int>(GIGE_REG_CAMERA_STATE), 4));
  EXPECT_EQ(logs.count_containing("Camera Server not answering"), 1);
  EXPECT_EQ(logs.count_containing("Camera Server back"), 1);

  // Events flow again.
  sim->set_reg(0x10, 77);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& c : rec.snapshot())
      if (c == std::make_pair(0x10, 77)) return true;
    return false;
  }));
}

}  // namespace
