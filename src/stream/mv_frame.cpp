#include "mv_frame.h"

#include <cassert>
#include <cstdlib>
#include <new>

#include "mv_buffer_q.h"

FrameChannel::FrameChannel(BufferQueue& wake) : wake_(wake) {
  for (Frame& f : frames_) {
    void* block = nullptr;
    if (posix_memalign(&block, Frame::FIRST_ROOM, Frame::FIRST_ROOM + Frame::FIRST_MAX) != 0) {
      for (Frame& g : frames_) std::free(g.block);
      throw std::bad_alloc();
    }
    f.block = static_cast<uint8_t*>(block);
    f.first = f.block + Frame::FIRST_ROOM;
  }
}

FrameChannel::~FrameChannel() {
  for (Frame& f : frames_) std::free(f.block);
}

Frame* FrameChannel::start_frame() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Frame& f : frames_)
    if (f.use == Frame::Use::FREE) {
      f.use = Frame::Use::FILLING;
      f.refs = 0;
      f.slot = -1;
      f.mapping = -1;
      return &f;
    }
  return nullptr;
}

bool FrameChannel::should_start() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!wanted_ && (latest_ == nullptr || viewers_ == 0 || latest_->takers < viewers_)) return false;
  for (const Frame& f : frames_)
    if (f.use == Frame::Use::FREE) return true;
  return false;
}

void FrameChannel::abandon(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(f->use == Frame::Use::FILLING);
  f->use = Frame::Use::FREE;
}

void FrameChannel::publish(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(f->use == Frame::Use::FILLING);
  f->seq = ++published_;
  f->use = Frame::Use::PUBLISHED;
  f->refs = 1;
  f->takers = 0;
  wanted_ = false;
  Frame* previous = latest_;
  latest_ = f;
  // The producer itself is the one to see a frame done here: no wake-up.
  if (previous != nullptr) unref_locked(previous);
}

Frame* FrameChannel::next_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Frame& f : frames_)
    if (f.use == Frame::Use::DONE) return &f;
  return nullptr;
}

bool FrameChannel::has_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Frame& f : frames_)
    if (f.use == Frame::Use::DONE) return true;
  return false;
}

void FrameChannel::recycle(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(f->use == Frame::Use::DONE);
  f->use = Frame::Use::FREE;
}

int FrameChannel::in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Frame& f : frames_)
    if (f.use != Frame::Use::FREE) ++n;
  return n;
}

Frame* FrameChannel::acquire_latest(uint64_t min_seq) {
  Frame* f = nullptr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_ == nullptr || (latest_->seq < min_seq && latest_->takers > 0)) {
      wake = !wanted_;
      wanted_ = true;
    } else {
      f = latest_;
      ++f->refs;
      wake = ++f->takers == viewers_;
    }
  }
  // At most twice per frame: the producer fetches the first or the next.
  if (wake) wake_.notify_producer();
  return f;
}

uint64_t FrameChannel::latest_seq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

void FrameChannel::set_viewers(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewers_ = n;
}

void FrameChannel::release(Frame* f) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done = unref_locked(f);
  }
  if (done) wake_.notify_producer();
}

void FrameChannel::drop_latest(bool wake) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_ == nullptr) return;
    done = unref_locked(latest_);
    latest_ = nullptr;
  }
  if (done && wake) wake_.notify_producer();
}

bool FrameChannel::unref_locked(Frame* f) {
  assert(f->use == Frame::Use::PUBLISHED && f->refs > 0);
  if (--f->refs > 0) return false;
  if (latest_ == f) latest_ = nullptr;
  f->use = Frame::Use::DONE;
  return true;
}
