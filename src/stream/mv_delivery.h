// When a download image copied into Buffers may leave the image ring (a
// stream served through Buffers; the program's download writes from held
// ring slots and keeps the same guarantee through its FrameChannel).
//
// A slot the camera's image ring gets back in download mode is gone from
// the camera for good, so a download image must reach a client first. The
// producer takes images only while a client is there (open), and keeps
// each image's slot until the consumer has counted the image delivered
// (its last Buffer written whole to the client). A client that goes away
// with images in flight (close) asks for an abandon: the consumer stops
// dispatching and drops every filled Buffer; the producer gives the
// undelivered images back to the ring, where the next client finds them
// again, oldest first, and answers; the consumer then drops what was
// committed before the answer and ends the abandon, after which images are
// taken again.
//
// Threads: the service thread uses the consumer side, the acquisition
// thread the producer side. `accepting_` and `delivered_` are written by
// the consumer only; `stage_` by the consumer (NONE -> REQUESTED,
// ANSWERED -> NONE) and the producer (REQUESTED -> ANSWERED) only; all
// three are atomics. `held_` and `settled_` are the acquisition thread's
// alone. The wake-ups go through the queue's notify_producer, so the lock
// order is the queue's: its mutex, released before the ring lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "mv_buffer_q.h"
#include "mv_metrics.h"

class Delivery {
 public:
  enum class Stage : int { NONE, REQUESTED, ANSWERED };

  // `queue` is the queue whose producer the consumer side wakes.
  explicit Delivery(BufferQueue& queue) : queue_(queue) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // ---- Consumer side (service thread).
  // A client is there: images may be taken.
  void open();
  // The client is gone: no more images, and those in flight are abandoned.
  void close();
  // Abandons the images in flight (no change while one is under way).
  void request_abandon();
  // The client has received one more image whole.
  void note_delivered();
  Stage stage() const { return static_cast<Stage>(stage_.load(std::memory_order_acquire)); }
  // After the Buffers committed before the answer were dropped: images may
  // be taken again. Only in stage ANSWERED.
  void end_abandon();

  // ---- Producer side (acquisition thread).
  bool may_take() const { return accepting_.load(std::memory_order_acquire) && stage() == Stage::NONE; }
  bool abandon_requested() const { return stage() == Stage::REQUESTED; }
  // An image was copied out whole: its slot is kept until it is delivered.
  void hold(int slot) { held_.push_back(slot); }
  bool holding() const { return !held_.empty(); }
  // A counted delivery whose slot is still held.
  bool settle_due() const { return settled_ != delivered() && !held_.empty(); }
  // Every counted delivery is settled.
  bool all_settled() const { return settled_ == delivered(); }
  // The slot of the oldest delivered image, which may go back to the ring
  // now; -1 when none.
  int settle_next();
  // Forgets every held slot, calling give_back for each (which may do
  // nothing when the ring takes them back itself).
  template <class F>
  void drop_held(F&& give_back) {
    mv_metrics::download_abandoned(held_.size());
    for (int slot : held_) give_back(slot);
    held_.clear();
  }
  // The undelivered images are back in the ring.
  void answer_abandon();

 private:
  uint32_t delivered() const { return delivered_.load(std::memory_order_acquire); }

  BufferQueue& queue_;
  std::atomic<bool> accepting_{false};
  std::atomic<uint32_t> delivered_{0};  // wraps; only differences matter
  std::atomic<int> stage_{static_cast<int>(Stage::NONE)};
  std::deque<int> held_;  // oldest first
  uint32_t settled_ = 0;  // deliveries whose slots went back
};
