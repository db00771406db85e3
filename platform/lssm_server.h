// Producer side of the image ring: what the camera (here the Camera Server
// simulator, and tests) uses to create the ring and put images into it for
// the clients of lssm.h.
//
// One LssmServer owns one ring: the control object and the data object
// named in its config. Images go in either newest-wins (live view: when no
// slot is free the oldest image nobody holds is replaced) or by waiting a
// bounded time for a slot to become free (playback, download). A slot that
// a client holds is never written.
//
// Threads: every member may be called from any thread; the ring's lock is
// taken inside each call and never held when a call returns. A slot
// acquired with acquire() belongs to the caller until commit() or abandon().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lssm.h"

namespace lssm_detail {
struct RingControl;
}

struct LssmServerConfig {
  lssm_names names;              // where the ring lives
  uint32_t max_image_bytes = 0;  // largest image; each slot's data region is this rounded up to pages
  // Leave the data object in place when the ring closes. A program that
  // opened it as its memory device then keeps a valid descriptor when the
  // camera is restarted (the next producer reuses the object).
  bool keep_data_object = false;
};

enum class LssmWhenFull {
  OVERWRITE_OLDEST,  // replace the oldest image no client holds; never wait
  WAIT,              // wait up to the given time for a free slot
};

enum class LssmPut {
  STORED,
  FULL,      // no slot could be had (all held or being written, or the wait ran out)
  TOO_BIG,   // image larger than max_image_bytes, or header larger than lssm_max_header_bytes()
  BAD_SLOT,  // commit/abandon of a slot that is not the caller's
};

// Slot counts at one moment.
struct LssmSlotCounts {
  int free = 0;
  int writing = 0;
  int filled = 0;
  int held = 0;
};

class LssmServer {
 public:
  // A slot being filled: write up to `capacity` bytes at `image`.
  struct Slot {
    int index = -1;
    uint8_t* image = nullptr;
    size_t capacity = 0;
  };

  // Creates the ring in mode 0 with no images. A ring a previous producer
  // left under the same name is closed first (its clients see mode 0 and
  // attach to the new ring). nullptr, with the cause logged, on failure.
  static std::unique_ptr<LssmServer> create(const LssmServerConfig& config);
  // Closes the ring: mode 0, images dropped, clients woken and told to look
  // for a new ring; removes the objects (the data object unless kept),
  // unless another producer has created a ring under the names since.
  ~LssmServer();
  LssmServer(const LssmServer&) = delete;
  LssmServer& operator=(const LssmServer&) = delete;

  const lssm_names& names() const { return config_.names; }
  size_t slot_capacity() const { return slot_bytes_; }
  static uint32_t max_header_bytes();
  static int slot_count();

  // Changing the mode drops every image no client holds (they belong to the
  // previous mode) and wakes the clients. Setting the current mode again
  // changes nothing.
  void set_mode(int mode);
  int mode() const;

  // Zero-copy put: acquire a slot, write the image into it, commit it with
  // its header and frame number. nullopt when no slot could be had.
  std::optional<Slot> acquire(LssmWhenFull when_full, std::chrono::microseconds wait = {});
  LssmPut commit(const Slot& slot, std::span<const uint8_t> header, uint32_t image_size, int frame_num);
  void abandon(const Slot& slot);
  // acquire + copy + commit.
  LssmPut put_image(std::span<const uint8_t> header, std::span<const uint8_t> image, int frame_num,
                    LssmWhenFull when_full, std::chrono::microseconds wait = {});

  // Drops every image no client holds.
  void drop_images();

  // The producer's fault flag (wakes the clients) and the client's.
  void set_fault();
  void clear_fault();
  bool server_fault() const;
  bool client_fault() const;

  // Waits until a client signals the producer (lssm_server_signal_l, a
  // fault change, slots given back) or the time-out passes. A signal since
  // the previous call counts, so none is lost. True when signalled.
  bool wait_signal(std::chrono::microseconds timeout);

  // Images clients took and released (consumed) since creation.
  uint64_t released_count() const;
  // Images replaced by newer ones before any client took them.
  uint64_t overwritten_count() const;
  LssmSlotCounts counts() const;

 private:
  LssmServer(LssmServerConfig config, lssm_detail::RingControl* ctl, uint8_t* data, size_t slot_bytes,
             uint64_t control_inode, uint64_t data_inode);
  int find_slot_locked(LssmWhenFull when_full);
  int reclaim_dead_holders_locked();
  bool owns_writing_slot(const Slot& slot) const;

  const LssmServerConfig config_;
  lssm_detail::RingControl* const ctl_;  // mapped control block
  uint8_t* const data_;                  // mapped data object
  const size_t slot_bytes_;
  const uint64_t control_inode_;  // the objects are removed at close only if still ours
  const uint64_t data_inode_;
  // Guarded by the ring lock.
  uint64_t seen_signal_ = 0;  // server_wake at the last wait_signal
  uint64_t overwritten_ = 0;
};
