// Buffers between the frame acquisition thread and the WebSocket sessions.
//
// Every streaming protocol owns one BufferQueue: a ring of two Buffers that
// the acquisition thread (producer) fills with image chunks copied out of
// the image ring while the service thread (consumer) writes the other one
// to every session that wants it. The queue is only this hand-off: which
// sessions still write a Buffer (the streaming side's Tx queue), what image
// is being copied (the acquisition thread's transfer record) and when an
// image that must be delivered may leave the ring (Delivery) are kept by
// their owners. The program's three protocols write their images from
// held ring slots instead (mv_frame.h); their queues still carry the
// fault flag and the producer's wake-up.
//
// Ownership of a Buffer's content passes with its state, changed under the
// queue mutex: the producer touches only the Buffer at the write position
// while it is free, the consumer only the Buffer at the read position while
// it is filled. Nothing is allocated per frame.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// One chunk of an image: a 69632-byte block whose first 4096 bytes are
// headroom (so an image header, and the bytes lws puts in front of a write,
// can sit directly before the image bytes) and whose last 65536 bytes are
// the payload area.
class Buffer {
 public:
  static constexpr size_t HEADROOM = 4096;
  static constexpr size_t MAX_HEADER = 2048;  // largest header reserve_header places in the headroom
  static constexpr size_t PAYLOAD = 65536;
  static constexpr size_t BLOCK = HEADROOM + PAYLOAD;  // 0x11000

  enum : int { FREE = 0, FILLED = 1 };
  enum : int { START_OF_FRAME = 1, END_OF_FRAME = 2 };

  // Allocates the block (page aligned); throws std::bad_alloc when it
  // cannot, so a queue is either complete or never made.
  Buffer();
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Free again, empty, content starting at the payload area.
  void reset();
  // Moves the content start back by n bytes, so that n header bytes end
  // exactly where the payload area begins. n > MAX_HEADER changes nothing:
  // such a header must then be put at the payload area itself.
  void reserve_header(size_t n);
  uint8_t* at(size_t offset) const { return data_ + offset; }
  // Bytes from `data` to the end of the block: the most a chunk may hold.
  size_t capacity() const { return static_cast<size_t>(mem_ + BLOCK - data_); }

  size_t length() const { return length_; }
  void set_length(size_t n) { length_ = n; }

  // State tests and the one state change outside reset; acquire/release, so
  // the side that sees the new state also sees the content written before.
  bool is_free() const { return state_.load(std::memory_order_acquire) == FREE; }
  bool is_filled() const { return state_.load(std::memory_order_acquire) == FILLED; }
  void mark_filled() { state_.store(FILLED, std::memory_order_release); }

  int flags() const { return flags_; }
  void set_flags(int f) { flags_ = f; }
  uint32_t frame_length() const { return frame_length_; }
  void set_frame_length(uint32_t v) { frame_length_ = v; }
  uint32_t frame_number() const { return frame_number_; }
  void set_frame_number(uint32_t v) { frame_number_ = v; }

 private:
  uint8_t* mem_ = nullptr;   // the block
  uint8_t* data_ = nullptr;  // first content byte
  size_t length_ = 0;
  std::atomic<int> state_{FREE};
  int flags_ = 0;
  uint32_t frame_length_ = 0;  // with START_OF_FRAME: header + image bytes of the whole image
  uint32_t frame_number_ = 0;  // with START_OF_FRAME: the image's number
};

using buffer_release_fn = void (*)(void* arg);

// Buffers used as a ring: two by default; a stream that always sends every
// Buffer to one client can take more, so the producer fills a run of them
// per wake-up instead of one.
//
// Threads: the acquisition thread uses the producer side, the service
// thread the consumer side; both read and write fault_pending. `mutex`
// guards the ring indexes, free_count and the Buffer state changes; it is
// held only inside commit, release_one, release_all, notify_producer and
// wait_write_buffer_free. Lock order: `mutex` is a leaf: nothing is locked
// while it is held, and the release callback (which takes the image ring's
// lock) is called after it is released.
class BufferQueue {
 public:
  // `count` Buffers (at least 2). A producer that waits for a free Buffer
  // is woken once half of them (at least one) are free again.
  explicit BufferQueue(int count = 2);
  virtual ~BufferQueue();
  int count() const { return count_; }
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // ---- Producer side (acquisition thread).
  bool write_buffer_free() const { return buffers_[write_index_.load(std::memory_order_relaxed)].is_free(); }
  Buffer& write_buffer() { return buffers_[write_index_.load(std::memory_order_relaxed)]; }
  void reserve_header(size_t n) { write_buffer().reserve_header(n); }
  uint8_t* write_at(size_t offset) { return write_buffer().at(offset); }
  void set_write_length(size_t n) { write_buffer().set_length(n); }
  void set_write_flags(int f) { write_buffer().set_flags(f); }
  void set_write_frame_length(uint32_t v) { write_buffer().set_frame_length(v); }
  void set_write_frame_number(uint32_t v) { write_buffer().set_frame_number(v); }
  // Publishes the write Buffer (which must be free) to the consumer and
  // moves on. Returns how many Buffers were filled before: 0 means the
  // consumer had nothing and may need waking.
  int commit();
  // The producer's wake-up, called (without the mutex) when a Buffer is
  // given back and the producer may be waiting for it. Set before the
  // threads start; null means `cond` is signalled instead.
  void set_release_callback(buffer_release_fn fn, void* arg);

  // ---- Consumer side (service thread).
  bool read_buffer_filled() const { return buffers_[read_index_.load(std::memory_order_relaxed)].is_filled(); }
  const Buffer& read_buffer() const { return buffers_[read_index_.load(std::memory_order_relaxed)]; }
  uint8_t* read_at(size_t offset) const { return read_buffer().at(offset); }
  size_t read_length() const { return read_buffer().length(); }
  int read_flags() const { return read_buffer().flags(); }
  uint32_t read_frame_length() const { return read_buffer().frame_length(); }
  uint32_t read_frame_number() const { return read_buffer().frame_number(); }
  int read_index() const { return read_index_.load(std::memory_order_relaxed); }
  int free_count() const { return free_count_.load(std::memory_order_acquire); }
  // Gives the read Buffer back and moves on to the other one.
  virtual void release_one();
  // Gives back every filled Buffer from the read position on (a flush).
  virtual void release_all();

  // ---- Both sides.
  bool fault_pending() const { return fault_pending_.load(std::memory_order_acquire); }
  void set_fault_pending(bool b) { fault_pending_.store(b, std::memory_order_release); }

  // For a producer without a release callback: waits on `cond` until the
  // write Buffer is free or `timeout_ms` pass. True when it is free.
  bool wait_write_buffer_free(int timeout_ms);
  // Wakes the producer as a Buffer given back would (any thread).
  void notify_producer();

 private:
  // Called with `mutex` held; unlocks it and wakes the producer.
  void unlock_and_notify();

  std::atomic<bool> fault_pending_{false};
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  const int count_;
  std::unique_ptr<Buffer[]> buffers_;
  std::atomic<int> free_count_;      // changed under mutex_
  std::atomic<int> read_index_{0};   // changed under mutex_ by the consumer
  std::atomic<int> write_index_{0};  // changed under mutex_ by the producer
  buffer_release_fn release_callback_ = nullptr;  // set before the threads start
  void* release_arg_ = nullptr;
};
