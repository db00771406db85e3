// What a stream's two threads still tell each other outside the frames
// themselves: the ring-fault flag and the producer's wake-up.
//
// The acquisition thread raises the fault flag when the ring server
// declares a fault; the service thread then drops the stream's connections
// and lowers it. The service thread (and the frame channel on its behalf)
// wakes the acquisition thread when a frame is wanted or done, through the
// function the acquisition thread registers.
//
// Threads: the fault flag is an atomic both threads read and write.
// `mutex_` guards the wake-up function and its argument and is held while
// the function runs, so the acquisition object cannot go (it clears the
// function first) while a wake-up is calling into it. Lock order: `mutex_`
// before the image ring lock (the function takes it); nothing that holds
// the ring lock or a frame channel's mutex wakes the producer.
#pragma once

#include <atomic>
#include <mutex>

class StreamWake {
 public:
  using Fn = void (*)(void* arg);

  bool fault_pending() const { return fault_pending_.load(std::memory_order_acquire); }
  void set_fault_pending(bool b) { fault_pending_.store(b, std::memory_order_release); }

  // The producer's wake-up (null: none; a wake-up then does nothing).
  void set_producer(Fn fn, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = fn;
    arg_ = arg;
  }
  // Wakes the producer (any thread).
  void notify_producer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fn_ != nullptr) fn_(arg_);
  }

 private:
  std::atomic<bool> fault_pending_{false};
  std::mutex mutex_;
  Fn fn_ = nullptr;  // mutex_
  void* arg_ = nullptr;  // mutex_
};
