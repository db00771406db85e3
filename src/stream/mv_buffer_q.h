// Buffers between the frame acquisition thread and the WebSocket sessions.
//
// Every streaming protocol owns one BufferQueue: a ring of two Buffers that
// the acquisition thread (producer) fills with image chunks copied out of
// the image ring while the main thread (consumer) writes the other one to
// every session that wants it. Besides the ring the queue carries the Tx
// queue (sessions still writing the Buffer at the read position), the
// transfer record of the image being copied and a fault flag.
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

class StreamingSession;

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

// Two Buffers used as a ring, the Tx queue and the transfer record.
//
// Threads: the acquisition thread uses the producer side and the transfer
// record; the main thread the consumer side and the Tx queue; both read and
// write fault_pending. `mutex` guards the ring indexes, free_count, the
// Buffer state changes and the Tx links; it is held only inside commit,
// release_one, release_all, tx_enqueue and tx_remove. Lock order: `mutex`
// is a leaf — nothing is locked while it is held, and the release callback
// (which takes the image ring's lock) is called after it is released.
class BufferQueue {
 public:
  BufferQueue();
  virtual ~BufferQueue();
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // ---- Transfer record: the image being copied into Buffers. Acquisition
  // thread only (release_image_memory_buffer, which clears buf_id, runs on
  // it too); tests read it while no acquisition thread runs.
  uint64_t map_length = 0;     // image bytes in the ring (the mapping rounds it up to pages)
  uint64_t remaining = 0;      // image bytes not yet copied; 0: no transfer in progress
  uint64_t header_size = 0;    // header bytes still to go in front of the first chunk
  uint32_t frame_number = 0;   // number given to the image
  uint64_t image_address = 0;  // offset of the image in the mapped memory device
  uint64_t transferred = 0;    // image bytes already copied
  int buf_id = -1;             // image ring slot held for the image; -1: none
  // The first chunk of the selected image has not been committed yet. A
  // header too large for the headroom can fill a whole first chunk without
  // any image bytes, so `transferred` alone cannot tell.
  bool first_chunk = false;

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

  // ---- Consumer side (main thread).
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

  // Tx queue: sessions still writing the read Buffer, in queuing order.
  // tx_enqueue resets the session's write position and asks lws for its
  // writable callback; tx_remove of a session that is not queued changes
  // nothing.
  void tx_enqueue(StreamingSession* session);
  void tx_remove(StreamingSession* session);
  bool tx_contains(const StreamingSession* session) const;
  bool tx_empty() const { return tx_head_ == nullptr; }
  StreamingSession* tx_head() const { return tx_head_; }
  StreamingSession* tx_tail() const { return tx_tail_; }

  // ---- Both sides.
  bool fault_pending() const { return fault_pending_.load(std::memory_order_acquire); }
  void set_fault_pending(bool b) { fault_pending_.store(b, std::memory_order_release); }

  // For a producer without a release callback: waits on `cond` until the
  // write Buffer is free or `timeout_ms` pass. True when it is free.
  bool wait_write_buffer_free(int timeout_ms);
  // Wakes the producer as a Buffer given back would (any thread).
  void notify_producer();

  // ---- Delivery (a queue whose images must reach a client before their
  // ring slots are given back: the download, where a released image is gone
  // from the camera for good).
  //
  // The producer takes images for the queue only while it `accepting`, and
  // keeps each image's slot until the consumer has counted the image
  // `delivered` (its last Buffer written whole to a client). A client that
  // goes away with images in flight makes the consumer request an abandon:
  // it stops dispatching and drops every filled Buffer; the producer gives
  // the undelivered images back to the ring (where the next client finds
  // them again, oldest first) and answers ABANDON_DONE; the consumer then
  // drops what was committed before the answer and clears the state, after
  // which the producer takes images again. The state is written by the
  // consumer (NONE -> REQUESTED, DONE -> NONE) and the producer
  // (REQUESTED -> DONE) only.
  enum : int { ABANDON_NONE = 0, ABANDON_REQUESTED = 1, ABANDON_DONE = 2 };
  void set_release_on_delivery(bool b) { release_on_delivery_ = b; }  // before the threads start
  bool release_on_delivery() const { return release_on_delivery_; }
  bool accepting() const { return accepting_.load(std::memory_order_acquire); }
  void set_accepting(bool b) { accepting_.store(b, std::memory_order_release); }
  uint32_t delivered() const { return delivered_.load(std::memory_order_acquire); }
  void note_delivered() { delivered_.fetch_add(1, std::memory_order_acq_rel); }
  int abandon_state() const { return abandon_.load(std::memory_order_acquire); }
  void set_abandon_state(int s) { abandon_.store(s, std::memory_order_release); }

 private:
  // Called with `mutex` held; unlocks it and wakes the producer.
  void unlock_and_notify();

  std::atomic<bool> fault_pending_{false};
  bool release_on_delivery_ = false;
  std::atomic<bool> accepting_{true};
  std::atomic<uint32_t> delivered_{0};  // wraps; only differences matter
  std::atomic<int> abandon_{ABANDON_NONE};
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  Buffer buffers_[2];
  std::atomic<int> free_count_{2};   // changed under mutex_
  std::atomic<int> read_index_{0};   // changed under mutex_ by the consumer
  std::atomic<int> write_index_{0};  // changed under mutex_ by the producer
  StreamingSession* tx_head_ = nullptr;  // main thread; changed under mutex_
  StreamingSession* tx_tail_ = nullptr;
  buffer_release_fn release_callback_ = nullptr;  // set before the threads start
  void* release_arg_ = nullptr;
};
