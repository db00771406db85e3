#include "mv_delivery.h"

#include <cassert>

void Delivery::open() {
  accepting_.store(true, std::memory_order_release);
  queue_.notify_producer();
}

void Delivery::close() {
  accepting_.store(false, std::memory_order_release);
  request_abandon();
}

void Delivery::request_abandon() {
  int expected = static_cast<int>(Stage::NONE);
  stage_.compare_exchange_strong(expected, static_cast<int>(Stage::REQUESTED), std::memory_order_acq_rel);
  queue_.notify_producer();
}

// The producer gives the delivered image's slot back at its next look at
// the ring; a Buffer given back wakes it only when it was short of one.
void Delivery::note_delivered() {
  delivered_.fetch_add(1, std::memory_order_acq_rel);
  mv_metrics::download_delivered();
  queue_.notify_producer();
}

void Delivery::end_abandon() {
  assert(stage() == Stage::ANSWERED);
  stage_.store(static_cast<int>(Stage::NONE), std::memory_order_release);
  queue_.notify_producer();
}

int Delivery::settle_next() {
  if (settle_due()) {
    const int slot = held_.front();
    held_.pop_front();
    ++settled_;
    mv_metrics::download_released();
    return slot;
  }
  // A delivery counted for an image a fault already dropped.
  if (held_.empty()) settled_ = delivered();
  return -1;
}

void Delivery::answer_abandon() {
  settled_ = delivered();
  stage_.store(static_cast<int>(Stage::ANSWERED), std::memory_order_release);
}
