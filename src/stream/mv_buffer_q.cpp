/*
 * Passes filled Buffers from one producer thread to one consumer thread through a fixed ring. The
 * producer fills the write Buffer in place and commit publishes it; the consumer reads at the read
 * position and hands Buffers back through release_one or release_all. Index, count and state
 * changes are made under one mutex, while each Buffer's state tells which side may touch its
 * content. Giving Buffers back can wake the producer, by callback if one is set, otherwise by the
 * condition variable.
 */
#include "mv_buffer_q.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "mv_time.h"

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer() {
  void* block = nullptr;
  if (posix_memalign(&block, HEADROOM, BLOCK) != 0) throw std::bad_alloc();
  mem_ = static_cast<uint8_t*>(block);
  data_ = mem_ + HEADROOM;
}

Buffer::~Buffer() { std::free(mem_); }

void Buffer::reset() {
  length_ = 0;
  data_ = mem_ + HEADROOM;
  // Stored last, so a producer that sees FREE also sees the length and start already reset.
  state_.store(FREE, std::memory_order_release);
}

void Buffer::reserve_header(size_t n) {
  // With n = 100 the content starts at byte 3996 of the block and the header ends at 4096.
  if (n <= MAX_HEADER) data_ = mem_ + HEADROOM - n;
}

// ---------------------------------------------------------------------------
// BufferQueue

BufferQueue::BufferQueue(int count)
    : count_(count < 2 ? 2 : count), buffers_(new Buffer[static_cast<size_t>(count_)]), free_count_(count_) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

BufferQueue::~BufferQueue() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void BufferQueue::set_release_callback(buffer_release_fn fn, void* arg) {
  release_callback_ = fn;
  release_arg_ = arg;
}

int BufferQueue::commit() {
  pthread_mutex_lock(&mutex_);
  const int w = write_index_.load(std::memory_order_relaxed);
  assert(buffers_[w].is_free());
  const int filled_before = count_ - free_count_.load(std::memory_order_relaxed);
  buffers_[w].mark_filled();
  free_count_.fetch_sub(1, std::memory_order_release);
  write_index_.store((w + 1) % count_, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
  return filled_before;
}

void BufferQueue::unlock_and_notify() {
  if (release_callback_ != nullptr) {
    // Copied under the mutex, then called after unlocking, because the callback takes the ring
    // lock.
    buffer_release_fn fn = release_callback_;
    void* arg = release_arg_;
    pthread_mutex_unlock(&mutex_);
    fn(arg);
  } else {
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
  }
}

// The read Buffer must be filled: nothing here checks it, and an extra call would push free_count_
// past count_.
void BufferQueue::release_one() {
  pthread_mutex_lock(&mutex_);
  const int r = read_index_.load(std::memory_order_relaxed);
  buffers_[r].reset();
  const int now_free = free_count_.fetch_add(1, std::memory_order_release) + 1;
  read_index_.store((r + 1) % count_, std::memory_order_relaxed);
  // Only a full ring can have left the producer waiting; it is woken once
  // it has a run of Buffers to fill (with two: as soon as one is free).
  if (now_free == std::max(1, count_ / 2))
    unlock_and_notify();
  else
    pthread_mutex_unlock(&mutex_);
}

void BufferQueue::release_all() {
  pthread_mutex_lock(&mutex_);
  const int free_before = free_count_.load(std::memory_order_relaxed);
  int r = read_index_.load(std::memory_order_relaxed);
  // If all were filled, the walk wraps round to the first Buffer it reset and stops there.
  while (buffers_[r].is_filled()) {
    buffers_[r].reset();
    free_count_.fetch_add(1, std::memory_order_release);
    r = (r + 1) % count_;
    read_index_.store(r, std::memory_order_relaxed);
  }
  // A pending fault wakes the producer even when it was not short of a
  // Buffer: it acts on the fault only when it looks at the ring again.
  if (free_before == 0 || fault_pending())
    unlock_and_notify();
  else
    pthread_mutex_unlock(&mutex_);
}

void BufferQueue::notify_producer() {
  pthread_mutex_lock(&mutex_);
  unlock_and_notify();
}

bool BufferQueue::wait_write_buffer_free(int timeout_ms) {
  // Fixed once, so early wake-ups do not lengthen the total wait.
  const timespec deadline = mv_time::deadline_after_ms(timeout_ms);
  pthread_mutex_lock(&mutex_);
  int rc = 0;
  while (!write_buffer_free() && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
  const bool free_now = write_buffer_free();
  pthread_mutex_unlock(&mutex_);
  return free_now;
}
