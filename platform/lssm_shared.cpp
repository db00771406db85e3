/*
 * Sets up, checks, locks and waits on the shared-memory control block; the state lives in the
 * block itself, so these functions work alike in each process that maps it. A producer needs
 * init_control before publish_control, because the stored magic is what control_is_valid accepts.
 * After that, guarded members are used between lock_ring and unlock_ring, with wait_ring and the
 * wake functions called inside that span.
 */
#include "lssm_shared.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "mvr_log.h"

namespace lssm_detail {

// The eight slots alone take 33088 bytes, just over eight pages, so the result is nine pages,
// 36864 bytes.
size_t control_bytes() { return static_cast<size_t>(round_to_pages(sizeof(RingControl))); }

std::string errno_text(int err) { return fmtToString("%d(%s)", err, strerror(err)); }

namespace {

// Pthread calls return their error instead of setting errno, so `err` carries the first failure
// past the remaining steps to the log line.
bool init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  if (int err = pthread_mutexattr_init(&a); err != 0) {
    logMsg(3, "lssm: pthread_mutexattr_init failed: " + errno_text(err));
    return false;
  }
  int err = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (err == 0) err = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (err == 0) err = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (err != 0) logMsg(3, "lssm: initialising the ring lock failed: " + errno_text(err));
  return err == 0;
}

bool init_cond(pthread_cond_t* cv) {
  pthread_condattr_t a;
  if (int err = pthread_condattr_init(&a); err != 0) {
    logMsg(3, "lssm: pthread_condattr_init failed: " + errno_text(err));
    return false;
  }
  int err = pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  // Must match the clock of monotonic_ns(). On the default realtime clock such a deadline would
  // normally lie far in the past and each wait would time out at once.
  if (err == 0) err = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  if (err == 0) err = pthread_cond_init(cv, &a);
  pthread_condattr_destroy(&a);
  if (err != 0) logMsg(3, "lssm: initialising a ring condition failed: " + errno_text(err));
  return err == 0;
}

// After EOWNERDEAD the lock is ours but whoever held it died inside a
// critical section. Every update of the ring leaves it usable at each
// store (a slot is either claimed or not), so marking it consistent is
// enough; the dead client's held slots are reclaimed by the producer.
void recover_dead_owner(RingControl* c) {
  logMsg(4, "lssm: a process died holding the image ring lock; recovered");
  // Has to happen before the unlock: a robust mutex unlocked while still inconsistent fails for
  // every later locker with ENOTRECOVERABLE.
  pthread_mutex_consistent(&c->lock);
}

}  // namespace

// Writes only the members that start out non-zero, besides the slot states; the wake counters,
// mode and fault flags rely on the block being zeroed.
bool init_control(RingControl* c, uint64_t slot_bytes) {
  assert(slot_bytes % PAGE_BYTES == 0);
  c->version = RING_VERSION;
  c->slot_count = RING_SLOTS;
  c->header_max = MAX_HEADER_BYTES;
  c->slot_bytes = slot_bytes;
  c->data_bytes = slot_bytes * RING_SLOTS;
  c->producer_pid = static_cast<int32_t>(getpid());
  c->control_size = static_cast<uint32_t>(sizeof(RingControl));
  for (int i = 0; i < RING_SLOTS; ++i) {
    c->slots[i].state = SLOT_FREE;
    // With slot_bytes 8192, slot 3 starts at 24576 and data_bytes is 65536.
    c->slots[i].offset = slot_bytes * static_cast<uint64_t>(i);
  }
  return init_mutex(&c->lock) && init_cond(&c->client_cv) && init_cond(&c->server_cv);
}

void publish_control(RingControl* c) { std::atomic_ref<uint32_t>(c->magic).store(RING_MAGIC, std::memory_order_release); }

bool control_is_valid(const RingControl* c) {
  // The acquire load pairs with the release store in publish_control: whoever sees the magic also
  // sees the members written before it, so they are compared only after it matches.
  const uint32_t magic = std::atomic_ref<const uint32_t>(c->magic).load(std::memory_order_acquire);
  return magic == RING_MAGIC && c->version == RING_VERSION && c->slot_count == RING_SLOTS &&
         c->header_max == MAX_HEADER_BYTES && c->slot_bytes % PAGE_BYTES == 0 &&
         c->data_bytes == c->slot_bytes * RING_SLOTS;
}

void destroy_control(RingControl* c) {
  pthread_cond_destroy(&c->client_cv);
  pthread_cond_destroy(&c->server_cv);
  pthread_mutex_destroy(&c->lock);
}

bool lock_ring(RingControl* c) {
  const int err = pthread_mutex_lock(&c->lock);
  // EOWNERDEAD still means the lock was taken, so the caller goes on and must unlock as usual.
  // After false it must not unlock.
  if (err == EOWNERDEAD) {
    recover_dead_owner(c);
    return true;
  }
  if (err != 0) {
    logMsg(3, "lssm: taking the image ring lock failed: " + errno_text(err));
    return false;
  }
  return true;
}

void unlock_ring(RingControl* c) {
  if (int err = pthread_mutex_unlock(&c->lock); err != 0)
    logMsg(3, "lssm: releasing the image ring lock failed: " + errno_text(err));
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute: 2500000000 becomes 2 s and 500000000 ns. True can also be a spurious
// wake-up, so callers have to check their condition again.
bool wait_ring(RingControl* c, pthread_cond_t* cv, int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  const int err = pthread_cond_timedwait(cv, &c->lock, &ts);
  if (err == 0) return true;
  if (err == EOWNERDEAD) {
    recover_dead_owner(c);
    return true;
  }
  // Anything but a time-out is a broken ring; counting it as one keeps a
  // caller's loop bounded instead of spinning.
  if (err != ETIMEDOUT) logMsg(3, "lssm: waiting on the image ring failed: " + errno_text(err));
  return false;
}

void wake_clients_locked(RingControl* c) {
  // Moved under the lock, so a waiter that compares it with a remembered value notices a wake-up
  // that came before it began to wait.
  ++c->client_wake;
  pthread_cond_broadcast(&c->client_cv);
}

void wake_server_locked(RingControl* c) {
  ++c->server_wake;
  pthread_cond_broadcast(&c->server_cv);
}

void* map_object(int fd, size_t bytes, const char* what) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // mmap reports failure as MAP_FAILED, which is not null, hence the translation for callers.
  if (p == MAP_FAILED) {
    logMsg(3, fmtToString("lssm: mapping the %s (%zu bytes) failed: %s", what, bytes, errno_text(errno).c_str()));
    return nullptr;
  }
  return p;
}

}  // namespace lssm_detail
