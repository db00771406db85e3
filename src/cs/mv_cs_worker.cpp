// Camera Server client: the worker threads and the event subscription.
//
// The service thread must never wait for the Camera Server (it serves every
// stream, HTTP and the listeners), so what it wants of the Camera Server is
// posted here as a job. Two lanes, each one thread running its jobs in the
// order posted: the privilege lane for work under the camera's control
// privilege (a store's get_lock attempts, its writes, the privilege given
// back), so the privilege sequences of two stores never mix, and the
// general lane for everything else, so a store waiting for the privilege
// does not hold up loads. The client still makes one exchange at a time.
//
// The general lane also keeps the event subscription, which a Camera
// Server that restarts forgets: see cs_post_job in mv_cs_client.h.
//
// Fairness comes from the jobs: a job that does its work in turns yields
// after each turn (cs_yield_job), going behind every job waiting in its
// lane, so posters that keep at most one job each in the lane are served
// in turn (the register protocol's loads do so, one field per turn).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mv_cs_internal.h"
#include "mv_time.h"
#include "mvr_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait of the worker without looking at the stop request, which a
// signal handler sets and so cannot announce through the condition.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

constexpr const char* kRegister = "cs_register_callback";
constexpr const char* kKeeper = "cs_keep_subscription";

// Threads: the worker, the posters (any thread), the client's owner
// (cs_init / cs_destroy) and registering threads. Lock order: `mutex` is a
// leaf; no job runs and no Camera Server request is made while it is held.
struct Worker {
  std::mutex mutex;
  std::condition_variable cv;        // a job or a stop for the worker; subscription news for waiters
  std::deque<std::function<void()>> jobs[CS_LANES];  // mutex
  bool stop = false;                 // mutex: the worker leaves once the queue is empty
  bool running = false;              // mutex: between start and the end of stop
  std::thread threads[CS_LANES];     // owner: the client (start / cs_stop_worker)

  // The event subscription. `wanted` is set by the first registration;
  // the rest belongs to the worker thread except where marked.
  bool wanted = false;         // mutex
  bool subscribed = false;     // mutex: the Camera Server accepted 1 and has not been seen without it
  bool pending = false;        // worker: a write of 1 is still to be accepted
  bool outage = false;         // worker: the last check found no Camera Server
  bool lost = false;           // worker: the Camera Server was seen without the subscription
  uint64_t asked = 0;          // mutex: registrations that posted a write of 1
  uint64_t answered = 0;       // mutex: the highest of them whose write has been tried
  Clock::time_point next_check{};  // worker (and cs_start_worker before it runs)
};

Worker& worker() {
  static Worker* w = new Worker;  // never destroyed: the client may stop during static destruction
  return *w;
}

bool stopping() { return cs_mod().stopping.load(); }

int check_period_ms() {
  const int ms = cs_get_settings().subscription_check_ms;
  return ms > 0 ? ms : 1000;
}

// Writes 1 to GIGE_REG_EVENT_NOTIFY; logs the retry line when refused.
bool write_notify_on() {
  int status = 0;
  if (cs_set_reg_l(GIGE_REG_EVENT_NOTIFY, 1, &status)) return true;
  cs_log(mv_log::WARN, fmtToString("(%s) unable to set GIGE_REG_EVENT_NOTIFY.  Retrying...", kRegister));
  return false;
}

void set_subscribed(Worker& w, bool on) {
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.subscribed = on;
  }
  w.cv.notify_all();
}

// The Camera Server took the subscription again after an outage or a
// loss: callbacks forget what they knew and get the camera state afresh.
void resync() {
  const uint64_t seen = cs_camera_state_events();
  int state = 0;
  const bool have_state = cs_get_reg_l(GIGE_REG_CAMERA_STATE, &state) == 1;
  cs_dispatch_resync(seen, have_state, state);
}

void subscribe(Worker& w) {
  if (!write_notify_on()) {
    w.pending = true;
    w.next_check = Clock::now() + std::chrono::milliseconds(cs_get_settings().notify_retry_ms);
    return;
  }
  w.pending = false;
  set_subscribed(w, true);
  if (w.outage || w.lost) {
    logMsg(mv_log::WARN, fmtToString("(%s) Camera Server back; event notification switched on again", kKeeper));
    w.outage = false;
    w.lost = false;
    cs_quiet_logs.store(false);
    resync();
  }
}

// One look at the subscription (worker, between jobs).
void keep_subscription(Worker& w) {
  bool subscribed = false;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.wanted) return;
    subscribed = w.subscribed;
  }
  if (w.pending) {
    subscribe(w);
    return;
  }
  // The first registration's write is still to come (its job is queued
  // behind this check): a 0 read now is no loss, and calling it one would
  // log a recovery and resync the callbacks at every start.
  if (!subscribed && !w.outage) return;
  int value = 0;
  if (cs_get_reg_l(GIGE_REG_EVENT_NOTIFY, &value) != 1) {
    if (stopping()) return;
    if (!w.outage)
      logMsg(mv_log::WARN,
             fmtToString("(%s) Camera Server not answering; event notification will be switched on again", kKeeper));
    w.outage = true;
    cs_quiet_logs.store(true);
    set_subscribed(w, false);
    return;
  }
  if (value == 0) {
    w.lost = true;
    set_subscribed(w, false);
    subscribe(w);
  } else if (w.outage) {
    // Back with the subscription (it was only silent): events may still
    // have been lost meanwhile.
    logMsg(mv_log::WARN, fmtToString("(%s) Camera Server back; event notification switched on again", kKeeper));
    w.outage = false;
    cs_quiet_logs.store(false);
    set_subscribed(w, true);
    resync();
  }
}

// General lane: a look at the subscription when one is due, also while
// jobs wait (a connection's load yields after every field, so
// the lane may never be empty while loads run). True when it looked.
bool check_subscription_if_due(Worker& w, std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  if (w.stop || now < w.next_check) return false;
  lock.unlock();
  if (!stopping()) keep_subscription(w);
  lock.lock();
  if (w.next_check <= now) w.next_check = Clock::now() + std::chrono::milliseconds(check_period_ms());
  return true;
}

void run(Worker& w, int lane) {
  std::unique_lock<std::mutex> lock(w.mutex);
  auto& jobs = w.jobs[lane];
  for (;;) {
    if (lane == CS_LANE_GENERAL && check_subscription_if_due(w, lock)) continue;
    if (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (w.stop) return;
    if (lane != CS_LANE_GENERAL) {
      w.cv.wait_for(lock, kStopPoll);
      continue;
    }
    const auto now = Clock::now();
    if (now < w.next_check) w.cv.wait_for(lock, std::min<Clock::duration>(w.next_check - now, kStopPoll));
  }
}

}  // namespace

bool cs_start_worker() {
  Worker& w = worker();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.running) return true;
  for (auto& q : w.jobs) q.clear();
  w.stop = false;
  w.wanted = false;
  w.subscribed = false;
  w.pending = false;
  w.outage = false;
  w.lost = false;
  w.asked = 0;
  w.answered = 0;
  cs_quiet_logs.store(false);
  w.next_check = Clock::now();
  for (int lane = 0; lane < CS_LANES; ++lane) {
    try {
      w.threads[lane] = std::thread([&w, lane] { run(w, lane); });
    } catch (const std::system_error&) {
      cs_log(mv_log::CRIT, fmtToString("(%s) unable to start worker thread", "cs_init"));
      w.stop = true;
      w.cv.notify_all();
      for (auto& t : w.threads)
        if (t.joinable()) t.join();  // they only wait for work: the stop ends them at once
      return false;
    }
  }
  w.running = true;
  return true;
}

bool cs_post_job(std::function<void()> job, CsLane lane) {
  Worker& w = worker();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.running || w.stop) return false;
    w.jobs[lane].push_back(std::move(job));
  }
  w.cv.notify_all();
  return true;
}

bool cs_yield_job(std::function<void()> rest, CsLane lane) {
  Worker& w = worker();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.running || w.stop || w.jobs[lane].empty()) return false;
  // The lane's own thread is the caller: it takes the next job as soon as
  // this one returns, so nobody needs waking.
  w.jobs[lane].push_back(std::move(rest));
  return true;
}

void cs_stop_worker() {
  Worker& w = worker();
  std::thread threads[CS_LANES];
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.running) return;
    w.stop = true;
    for (int lane = 0; lane < CS_LANES; ++lane) threads[lane] = std::move(w.threads[lane]);
  }
  w.cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.running = false;
  w.subscribed = false;
}

bool cs_subscribe_and_wait() {
  Worker& w = worker();
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.running || w.stop) return false;
    w.wanted = true;
    token = ++w.asked;
  }
  // Every registration asks the Camera Server once more, as the first did,
  // and returns only once its own write has been tried and accepted (by
  // then or by a retry).
  const bool posted = cs_post_job([&w, token] {
    subscribe(w);
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.answered = std::max(w.answered, token);
    }
    w.cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(w.mutex);
  while (!w.subscribed || w.answered < token) {
    if (stopping() || !w.running || w.stop) return false;
    w.cv.wait_for(lock, kStopPoll);
  }
  return true;
}
