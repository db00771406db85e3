// The image ring as it lies in shared memory, and the few operations on it
// that both sides need. Shared by the client (lssm.cpp) and the producer
// (lssm_server.cpp); the program itself uses lssm.h only.
//
// Two POSIX shared-memory objects make one ring:
//   control object: one RingControl (below), created by the producer;
//   data object:    the image bytes, slot i at RingControl::slots[i].offset,
//                   each slot region slot_bytes long (a page multiple).
//
// Who touches what: the producer creates and initialises the control block,
// then publishes it by storing `magic` last; afterwards every member from
// `mode` on is read and written by both sides only with `lock` held, except
// `mode` and the two fault flags, which are written under the lock and may
// also be read without it (atomically). A slot's header bytes and its data
// region belong to whoever owns the slot by its state: the producer while
// WRITING, a client while HELD; nobody writes them while FILLED.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lssm_detail {

inline constexpr uint32_t RING_MAGIC = 0x4D53534C;  // the bytes "LSSM" on a little-endian machine
inline constexpr uint32_t RING_VERSION = 1;
inline constexpr int RING_SLOTS = 8;
// Largest image header a slot carries. The program puts the header in front
// of the first chunk of an image; 4096 leaves room for any header a camera
// sends without making the control block large (8 slots: about 33 KiB).
inline constexpr uint32_t MAX_HEADER_BYTES = 4096;
inline constexpr size_t PAGE_BYTES = 4096;

enum SlotState : uint32_t {
  SLOT_FREE = 0,     // empty; the producer may fill it
  SLOT_WRITING = 1,  // the producer is filling it (outside the lock)
  SLOT_FILLED = 2,   // holds an image nobody has taken
  SLOT_HELD = 3,     // a client took the image and has not released it
};

struct RingSlot {
  uint32_t state;        // SlotState
  uint32_t header_size;  // bytes of `header` in use
  uint32_t image_size;   // bytes of image in the data region
  int32_t frame_num;     // the producer's number for the image
  uint64_t order;        // fill order (larger is newer); 0 while not filled
  uint64_t offset;       // of the slot's data region; fixed at creation, page aligned
  int32_t holder_pid;    // the client holding it (state HELD): its process
  uint32_t holder_id;    //   and the id it got when it attached
  uint8_t header[MAX_HEADER_BYTES];
};

struct RingControl {
  // Fixed once published (magic stored last with release order).
  uint32_t magic;
  uint32_t version;
  uint32_t slot_count;
  uint32_t header_max;
  uint64_t slot_bytes;  // data region per slot
  uint64_t data_bytes;  // size the data object needs
  int32_t producer_pid;
  // sizeof(RingControl) in the producer: the pthread objects below, and so
  // every member after them, are laid out differently by 32-bit and 64-bit
  // processes, which therefore cannot share a ring.
  uint32_t control_size;

  // Process-shared and robust: a process that dies holding it leaves it to
  // the next locker (EOWNERDEAD), who marks it consistent and goes on. The
  // only lock of the ring; nobody holds another lock of the ring with it.
  pthread_mutex_t lock;
  pthread_cond_t client_cv;  // CLOCK_MONOTONIC; broadcast when client_wake moves
  pthread_cond_t server_cv;  // CLOCK_MONOTONIC; broadcast when server_wake moves

  // Guarded by `lock`.
  uint32_t closed;          // the producer has gone; clients look for a new ring
  int32_t mode;             // LSSM_MODE_*; also read without the lock (atomic)
  int32_t server_fault;     // also read without the lock (atomic)
  int32_t client_fault;     // also read without the lock (atomic)
  uint32_t next_holder_id;  // handed to attaching clients
  uint32_t reserved2;
  uint64_t client_wake;  // moved by every wake-up meant for clients
  uint64_t server_wake;  // moved by every wake-up meant for the producer
  uint64_t fill_order;   // last RingSlot::order handed out
  uint64_t released;     // images clients took and released (consumed)
  RingSlot slots[RING_SLOTS];
};

// The head up to `control_size` is laid out alike by every word size, so a
// process can read it in a block of the other layout and refuse the block.
static_assert(offsetof(RingControl, control_size) == 36 && offsetof(RingControl, lock) == 40);

// Members written under the lock that may also be read without it.
inline int32_t load_relaxed(const int32_t& v) {
  return std::atomic_ref<const int32_t>(v).load(std::memory_order_relaxed);
}
inline void store_relaxed(int32_t& v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_relaxed); }

// The control block's size rounded to pages (the size of the object).
size_t control_bytes();
inline uint64_t round_to_pages(uint64_t n) { return (n + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

// Initialises a zeroed control block: the process-shared robust mutex, the
// two conditions on CLOCK_MONOTONIC, the slots and their offsets. Does not
// publish it (magic stays 0). False, logged, when a pthread call fails.
bool init_control(RingControl* c, uint64_t slot_bytes);
// Stores magic with release order: from now on clients may attach.
void publish_control(RingControl* c);
// True when a mapped control block is a published ring of this layout.
bool control_is_valid(const RingControl* c);
// Destroys the pthread objects of a block nobody else can reach any more.
void destroy_control(RingControl* c);

// Takes the ring lock. A lock whose previous owner died is made consistent
// (logged) and taken. False only when the lock cannot be had at all.
bool lock_ring(RingControl* c);
void unlock_ring(RingControl* c);
// Waits on `cv` (lock held) until `deadline_ns` on CLOCK_MONOTONIC. Returns
// false on time-out (or a failure, logged). A dead owner found on wake-up
// is handled as above. The lock is held again on return either way.
bool wait_ring(RingControl* c, pthread_cond_t* cv, int64_t deadline_ns);
int64_t monotonic_ns();

// Moves a wake-up counter and broadcasts its condition (lock held).
void wake_clients_locked(RingControl* c);
void wake_server_locked(RingControl* c);

// Maps a whole shared-memory object read-write. nullptr (logged with the
// errno text, `what` naming it) on failure.
void* map_object(int fd, size_t bytes, const char* what);

// "<errno>(<text>)" for log lines.
std::string errno_text(int err);

}  // namespace lssm_detail
