/*
 * Moves a fixed set of frame records from producer to readers under one mutex. A record goes FREE,
 * FILLING (start_frame), PUBLISHED (publish), DONE when its readers are finished with it, and back
 * to FREE by recycle; abandon takes the short way from FILLING to FREE. NewestFrames shares the
 * latest frame among several viewers by counting references, while OrderedFrames hands each frame
 * to one client in sequence order and marks undelivered ones as returned when that client leaves.
 * Wake-ups to the producer are sent after the mutex is released.
 */
#include "mv_frame.h"

#include <cassert>
#include <cstdlib>
#include <new>

#include "mv_metrics.h"
#include "mv_stream_wake.h"

// ---------------------------------------------------------------------------
// FrameChannel: the records

FrameChannel::FrameChannel(StreamWake& wake) : wake_(wake) {
  for (Frame& f : frames_) {
    void* block = nullptr;
    if (posix_memalign(&block, Frame::FIRST_ROOM, Frame::FIRST_ROOM + Frame::FIRST_MAX) != 0) {
      // The destructor does not run when the constructor throws, so the blocks are freed here.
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
      // A reused record still carries the marks of its last frame; a stale doomed, for one, would
      // make finish_locked refuse to return the new image.
      f.refs = 0;
      f.takers = 0;
      f.doomed = false;
      f.returned = false;
      f.delivered = false;
      f.slot = -1;
      f.mapping = -1;
      return &f;
    }
  return nullptr;
}

// The caller holds mutex_, which is not recursive, so a _locked method must not lock it again.
bool FrameChannel::free_record_locked() const {
  for (const Frame& f : frames_)
    if (f.use == Frame::Use::FREE) return true;
  return false;
}

void FrameChannel::abandon(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(f->use == Frame::Use::FILLING);
  f->use = Frame::Use::FREE;
}

void FrameChannel::published_locked(Frame& f) {
  assert(f.use == Frame::Use::FILLING);
  f.seq = ++published_;
  f.use = Frame::Use::PUBLISHED;
  f.refs = 1;
  f.takers = 0;
}

void FrameChannel::drop_latest(bool /*wake*/) {}

// Frames that do not go back to the ring come first. The record stays DONE, so the same one is
// found again until recycle is called.
Frame* FrameChannel::next_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Frame& f : frames_)
    if (f.use == Frame::Use::DONE && !f.returned) return &f;
  for (Frame& f : frames_)
    if (f.use == Frame::Use::DONE) return &f;
  return nullptr;
}

bool FrameChannel::has_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Frame& f : frames_)
    if (f.use == Frame::Use::DONE && !f.returned) return true;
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

// ---------------------------------------------------------------------------
// NewestFrames

bool NewestFrames::should_start() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without an explicit request, a new frame is due once the latest has been taken as often as
  // there are viewers: with 3 viewers, 2 takes are not enough. Takes are counted, and release does
  // not lower the count.
  if (!wanted_ && (latest_ == nullptr || viewers_ == 0 || latest_->takers < viewers_)) return false;
  return free_record_locked();
}

void NewestFrames::publish(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_locked(*f);
  wanted_ = false;
  Frame* previous = latest_;
  // The channel's own reference passes to the new frame; the previous one stays PUBLISHED while a
  // reader still holds it.
  latest_ = f;
  // The producer itself is the one to see a frame done here: no wake-up.
  if (previous != nullptr) unref_locked(previous);
}

Frame* NewestFrames::acquire_latest(uint64_t min_seq) {
  Frame* f = nullptr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A frame older than min_seq is still handed out if nobody took it. With min_seq 8 and latest
    // 7, the first taker gets 7; after that the answer is null and a new frame is requested.
    if (latest_ == nullptr || (latest_->seq < min_seq && latest_->takers > 0)) {
      wake = !wanted_;
      wanted_ = true;
    } else {
      f = latest_;
      ++f->refs;
      // Equality makes only the take that reaches the viewer count wake the producer, not later
      // ones.
      wake = ++f->takers == viewers_;
    }
  }
  // At most twice per frame: the producer fetches the first or the next.
  if (wake) wake_.notify_producer();
  return f;
}

uint64_t NewestFrames::latest_seq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

void NewestFrames::set_viewers(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewers_ = n;
}

void NewestFrames::release(Frame* f) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done = unref_locked(f);
  }
  if (done) wake_.notify_producer();
}

void NewestFrames::drop_latest(bool wake) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_ == nullptr) return;
    // Drops only the channel's reference; readers keep theirs, and the last release then makes the
    // frame DONE.
    done = unref_locked(latest_);
    latest_ = nullptr;
  }
  if (done && wake) wake_.notify_producer();
}

bool NewestFrames::unref_locked(Frame* f) {
  assert(f->use == Frame::Use::PUBLISHED && f->refs > 0);
  if (--f->refs > 0) return false;
  if (latest_ == f) latest_ = nullptr;
  f->use = Frame::Use::DONE;
  return true;
}

// ---------------------------------------------------------------------------
// OrderedFrames

bool OrderedFrames::should_start() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || returns_pending_locked()) return false;
  return free_record_locked();
}

void OrderedFrames::publish(Frame* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_locked(*f);
  // Taken for a client that has gone since, or behind frames that go back
  // to the ring: it goes back too, so the ring keeps their order.
  if (!open_ || returns_pending_locked()) finish_locked(*f, true);
}

// All or nothing: the count is 0 while any record in use is still filling, published, or done
// without being returned. Two returned frames beside one FILLING give 0; once publish returns that
// one too, the result is 3.
int OrderedFrames::returns_due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Frame& f : frames_) {
    if (f.use == Frame::Use::FREE) continue;
    if (f.use != Frame::Use::DONE || !f.returned) return 0;
    ++n;
  }
  return n;
}

void OrderedFrames::doom_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t dropped = 0;
  for (Frame& f : frames_) {
    if (f.use != Frame::Use::PUBLISHED) continue;
    // A frame the client is already being sent stays PUBLISHED until deliver or close; the mark
    // keeps close from returning it to the ring.
    f.doomed = true;
    if (f.takers == 0) {
      finish_locked(f, false);
      ++dropped;
    }
  }
  if (dropped > 0) mv_metrics::download_abandoned(dropped);
}

void OrderedFrames::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  wake_.notify_producer();
}

void OrderedFrames::close(Frame* held) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    if (held != nullptr) {
      assert(held->use == Frame::Use::PUBLISHED && held->takers == 1);
      if (held->doomed) mv_metrics::download_abandoned(1);
      finish_locked(*held, true);
      done = true;
    }
    // A frame still FILLING is not touched here; publish sees open_ false, or returns pending, and
    // returns it then.
    for (Frame& f : frames_)
      if (f.use == Frame::Use::PUBLISHED && f.takers == 0) {
        finish_locked(f, true);
        done = true;
      }
  }
  if (done) wake_.notify_producer();
}

Frame* OrderedFrames::acquire_next() {
  std::lock_guard<std::mutex> lock(mutex_);
  Frame* oldest = nullptr;
  // Records are reused in any order, so the sequence number decides: of untaken frames 5, 3 and 4,
  // frame 3 goes first. Setting takers keeps it from being handed out twice.
  for (Frame& f : frames_)
    if (f.use == Frame::Use::PUBLISHED && f.takers == 0 && (oldest == nullptr || f.seq < oldest->seq)) oldest = &f;
  if (oldest != nullptr) oldest->takers = 1;
  return oldest;
}

void OrderedFrames::deliver(Frame* f) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(f->use == Frame::Use::PUBLISHED && f->takers == 1);
    finish_locked(*f, false);
    f->delivered = true;
  }
  mv_metrics::download_delivered();
  wake_.notify_producer();
}

bool OrderedFrames::finish_locked(Frame& f, bool returned) {
  f.use = Frame::Use::DONE;
  f.refs = 0;
  // Doomed wins over the caller's wish: such a frame ends as not returned, so it neither counts in
  // returns_due nor holds up should_start.
  f.returned = returned && !f.doomed;
  return f.returned;
}

bool OrderedFrames::returns_pending_locked() const {
  for (const Frame& f : frames_)
    if (f.use == Frame::Use::DONE && f.returned) return true;
  return false;
}
