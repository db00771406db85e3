// The status update thread (StatusUpdate).
#include "mv_status_update.h"

#include <signal.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <string>
#include <system_error>

#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_cs_regs.h"
#include "mv_log_levels.h"
#include "mv_mrp_listener.h"
#include "mvr_log.h"

namespace {

std::atomic<int> g_poll_period_ms{250};

std::string error_text(int err) { return std::system_category().message(err); }

}  // namespace

void StatusUpdate::set_poll_period_ms(int ms) { g_poll_period_ms.store(ms); }

StatusUpdate::StatusUpdate() {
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
  // No event can reach the object from here on, so STOP stays.
  cs_unregister_callback(on_camera_event, this);
  std::unique_lock<std::mutex> lock(mutex);
  poll_state = STOP;
  cond.notify_all();
  // A pass may be waiting on a Camera Server that no longer answers, for up
  // to five reply time-outs: its exchange is given up, again after every
  // wait, since a read may have been posted just after the last call.
  while (thread_started && !finished)
    if (cond.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) cs_abandon_exchange();
  lock.unlock();
  if (thread_started) pthread_join(thread, nullptr);
}

void StatusUpdate::on_camera_event(void* context, int reg, int value) {
  if (reg != GIGE_REG_CAMERA_STATE || context == nullptr) return;
  auto* self = static_cast<StatusUpdate*>(context);
  const int wanted = (value == 2 || value == 4) ? POLLING : IDLE;
  std::lock_guard<std::mutex> lock(self->mutex);
  assert(self->poll_state != STOP && "an object being destroyed is unregistered first");
  if (wanted != self->poll_state) {
    self->poll_state = wanted;
    self->cond.notify_all();
  }
}

void* StatusUpdate::run(void* arg) {
  auto* self = static_cast<StatusUpdate*>(arg);
  self->serve();
  std::lock_guard<std::mutex> lock(self->mutex);
  self->finished = true;
  self->cond.notify_all();
  return nullptr;
}

void StatusUpdate::serve() {
  std::unique_lock<std::mutex> lock(mutex);
  int acted = IDLE;  // nothing happens until the first change
  wait_for_change(lock, acted, false);
  for (;;) {
    acted = poll_state;
    lock.unlock();
    if (acted == STOP) return;
    if (acted == POLLING) poll_status();
    lock.lock();
    wait_for_change(lock, acted, acted == POLLING);
  }
}

// A change signalled while the thread was busy is not lost: the state is
// compared with the one acted on before every wait.
void StatusUpdate::wait_for_change(std::unique_lock<std::mutex>& lock, int acted, bool timed) {
  const auto changed = [&] { return poll_state != acted; };
  if (timed)
    cond.wait_for(lock, std::chrono::milliseconds(g_poll_period_ms.load()), changed);
  else
    cond.wait(lock, changed);
}

bool StatusUpdate::stop_requested() {
  std::lock_guard<std::mutex> lock(mutex);
  return poll_state == STOP;
}

void StatusUpdate::poll_status() {
  CameraServerLink& link = *CameraServerLink::instance();
  for (int reg : STATUS_REGISTERS) {
    // A pass against a Camera Server that no longer answers would hold up
    // the destructor's join by seven read time-outs.
    if (stop_requested()) return;
    int value = 0;
    if (link.get_reg_l(reg, &value) == 1) mrp_on_register_event(nullptr, reg, value);
  }
}
