// systemd's service notifications: "ready" once the server serves, the
// watchdog's keep-alive from the service loop, "stopping" at shutdown.
//
// Started by systemd with Type=notify, the process finds NOTIFY_SOCKET in
// its environment, and with WatchdogSec also WATCHDOG_USEC; without them
// every call here does nothing. The keep-alive is sent from the service
// loop's own pass, so a loop that hangs stops it and systemd restarts the
// process; an lws timer makes sure a loop with nothing to do still passes
// often enough.
//
// Threads: main thread only.
#pragma once

#include <libwebsockets.h>

#include <cstdint>

class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier() { stop(); }
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Reads the watchdog interval and, when there is one, starts the wake-up
  // timer on `ctx`; then tells systemd the server is ready.
  void ready(lws_context* ctx);
  // Once per service-loop pass: the keep-alive, when half the interval has
  // gone by since the last one.
  void pass();
  // Tells systemd the server is stopping and stops the timer; before the
  // context is destroyed.
  void stop();

  // The watchdog interval in microseconds; 0: no watchdog.
  uint64_t interval_us() const { return interval_us_; }

 private:
  static void on_wake(lws_sorted_usec_list_t* sul);

  lws_sorted_usec_list_t wake_{};  // first member: on_wake finds the object from it
  lws_context* ctx_ = nullptr;
  uint64_t interval_us_ = 0;
  uint64_t last_ping_us_ = 0;
  bool started_ = false;
};
