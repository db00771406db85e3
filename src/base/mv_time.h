// Time helpers shared by every subsystem: millisecond intervals as
// timespec, deadlines for timed condition waits, pauses that survive
// signals, and the clocks as plain numbers.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstdint>

namespace mv_time {

// `ms` milliseconds as an interval (ms >= 0).
inline timespec from_ms(long ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = (ms % 1000) * 1000000L;
  return ts;
}

// Now plus `ms` milliseconds on `clock`; for pthread_cond_timedwait use
// CLOCK_REALTIME unless the condition was made for another clock.
inline timespec deadline_after_ms(long ms, clockid_t clock = CLOCK_REALTIME) {
  timespec t{};
  clock_gettime(clock, &t);
  const timespec d = from_ms(ms);
  t.tv_sec += d.tv_sec;
  t.tv_nsec += d.tv_nsec;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Sleeps `ms` milliseconds in full, resuming after signal handlers; no-op
// for ms <= 0.
inline void sleep_ms(long ms) {
  if (ms <= 0) return;
  timespec ts = from_ms(ms);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Microseconds on the monotonic clock: for intervals and deadlines.
inline uint64_t monotonic_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// Nanoseconds since 1970 (CLOCK_REALTIME): the clock a camera stamps its
// images with.
inline uint64_t realtime_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace mv_time
