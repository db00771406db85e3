// The status update thread (StatusUpdate).
#include "mv_status_update.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "mv_cs_client.h"
#include "mv_cs_regs.h"
#include "mv_log_levels.h"
#include "mv_mrp_listener.h"
#include "mv_time.h"
#include "mvr_log.h"

namespace {

std::atomic<int> g_poll_period_ms{250};

// The Camera Server cannot forget a callback, so events keep arriving for
// an object after it is gone. Every live StatusUpdate is listed here; the
// event callback acts only on a context it finds in the list, and the
// destructor takes its object out first. Lock order: g_live_mutex, then
// the object's mutex. Event thread and the objects' owners.
std::mutex g_live_mutex;
std::vector<const StatusUpdate*> g_live;  // g_live_mutex

bool is_live(const void* context) {
  return std::find(g_live.begin(), g_live.end(), context) != g_live.end();
}

std::string error_text(int err) { return std::system_category().message(err); }

}  // namespace

void StatusUpdate::set_poll_period_ms(int ms) { g_poll_period_ms.store(ms); }

StatusUpdate::StatusUpdate() {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.push_back(this);
  }
  // The thread leaves SIGINT and SIGTERM to the thread that made it.
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  int rc = pthread_create(&thread, nullptr, run, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) {
    logMsg(mv_log::ERR, fmtToString("%s: Unable to create thread! [%d: %s]\n", "StatusUpdate::StatusUpdate()",
                                    rc, error_text(rc)));
  } else {
    thread_started = true;
  }
  cs_register_callback(on_camera_event, this);
}

StatusUpdate::~StatusUpdate() {
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
  }
  // No event can reach the object from here on, so STOP stays.
  pthread_mutex_lock(&mutex);
  poll_state = STOP;
  pthread_cond_signal(&cond);
  // A pass may be waiting on a Camera Server that no longer answers, for up
  // to five reply time-outs: its exchange is given up, again after every
  // wait, since a read may have been posted just after the last call.
  while (thread_started && !finished) {
    const timespec deadline = mv_time::deadline_after_ms(100);
    if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT) cs_abandon_exchange();
  }
  pthread_mutex_unlock(&mutex);
  if (thread_started) pthread_join(thread, nullptr);
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

void StatusUpdate::on_camera_event(void* context, int reg, int value) {
  if (reg != GIGE_REG_CAMERA_STATE) return;
  std::lock_guard<std::mutex> live(g_live_mutex);
  if (!context || !is_live(context)) return;
  auto* self = static_cast<StatusUpdate*>(context);
  const int wanted = (value == 2 || value == 4) ? POLLING : IDLE;
  pthread_mutex_lock(&self->mutex);
  assert(self->poll_state != STOP && "a listed object is not being destroyed");
  if (wanted != self->poll_state) {
    self->poll_state = wanted;
    pthread_cond_signal(&self->cond);
  }
  pthread_mutex_unlock(&self->mutex);
}

void* StatusUpdate::run(void* arg) {
  auto* self = static_cast<StatusUpdate*>(arg);
  self->serve();
  pthread_mutex_lock(&self->mutex);
  self->finished = true;
  pthread_cond_broadcast(&self->cond);
  pthread_mutex_unlock(&self->mutex);
  return nullptr;
}

void StatusUpdate::serve() {
  pthread_mutex_lock(&mutex);
  int acted = IDLE;  // nothing happens until the first change
  int rc = wait_for_change(acted, false);
  for (;;) {
    if (rc != 0 && rc != ETIMEDOUT) {
      logMsg(mv_log::ERR, fmtToString("%s: Error on cond_wait()! [%d: %s]\n", "void StatusUpdate::run(void*)",
                                      rc, error_text(rc)));
      pthread_mutex_unlock(&mutex);
      return;
    }
    acted = poll_state;
    pthread_mutex_unlock(&mutex);
    if (acted == STOP) return;
    if (acted == POLLING) poll_status();
    pthread_mutex_lock(&mutex);
    rc = wait_for_change(acted, acted == POLLING);
  }
}

// A change signalled while the thread was busy is not lost: the state is
// compared with the one acted on before every wait.
int StatusUpdate::wait_for_change(int acted, bool timed) {
  const timespec deadline = timed ? mv_time::deadline_after_ms(g_poll_period_ms.load()) : timespec{};
  int rc = 0;
  while (poll_state == acted && rc == 0)
    rc = timed ? pthread_cond_timedwait(&cond, &mutex, &deadline) : pthread_cond_wait(&cond, &mutex);
  return rc;
}

bool StatusUpdate::stop_requested() {
  pthread_mutex_lock(&mutex);
  bool stop = poll_state == STOP;
  pthread_mutex_unlock(&mutex);
  return stop;
}

void StatusUpdate::poll_status() {
  for (int reg : STATUS_REGISTERS) {
    // A pass against a Camera Server that no longer answers would hold up
    // the destructor's join by seven read time-outs.
    if (stop_requested()) return;
    int value = 0;
    if (cs_get_reg_l(reg, &value) == 1) mrp_on_register_event(nullptr, reg, value);
  }
}
