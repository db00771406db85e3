#include "mv_service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstddef>
#include <cstdlib>

#include "mv_metrics.h"

void ServiceNotifier::ready(lws_context* ctx) {
  // Not under systemd: no timer either, so the loop sleeps as before.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    interval_us_ = usec;
    ctx_ = ctx;
    // Four passes per interval at least: a keep-alive is due every half,
    // and a pass may come just before one is due.
    lws_sul_schedule(ctx_, 0, &wake_, on_wake, static_cast<lws_usec_t>(interval_us_ / 4));
  }
  started_ = true;
  sd_notify(0, "READY=1");
  pass();
}

void ServiceNotifier::pass() {
  if (interval_us_ == 0) return;
  const uint64_t now = mv_metrics::now_us();
  if (last_ping_us_ != 0 && now - last_ping_us_ < interval_us_ / 2) return;
  last_ping_us_ = now;
  sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stop() {
  if (!started_) return;
  started_ = false;
  sd_notify(0, "STOPPING=1");
  if (ctx_ != nullptr) lws_sul_cancel(&wake_);
  ctx_ = nullptr;
}

// Only wakes the loop (lws_service returns after running this) and comes
// back; the keep-alive itself is the loop's.
void ServiceNotifier::on_wake(lws_sorted_usec_list_t* sul) {
  static_assert(offsetof(ServiceNotifier, wake_) == 0);
  auto* self = reinterpret_cast<ServiceNotifier*>(sul);
  lws_sul_schedule(self->ctx_, 0, &self->wake_, on_wake, static_cast<lws_usec_t>(self->interval_us_ / 4));
}
