/*
 * Runs the producer side of the shared-memory image ring: it creates the control block and data
 * object, fills slots and hands them to clients. A slot goes from free to writing in acquire(),
 * then to filled in commit(), after which a client may hold it. Slot states change only under the
 * ring lock, while image bytes are copied without it because a writing slot is reserved. One
 * condition variable serves both a producer waiting for a slot and one waiting for a client's
 * signal. Inodes saved at creation tell the destructor whether the shared names still refer to its
 * own objects.
 */
#include "lssm_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "lssm_shared.h"
#include "mvr_log.h"

using namespace lssm_detail;

namespace {

// Linux shows POSIX shared-memory objects as files under /dev/shm, so stat() finds the object the
// name refers to now. Returns 0 when there is none.
uint64_t shm_inode(const std::string& name) {
  struct stat st {};
  return stat(("/dev/shm" + name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

uint64_t fd_inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The caller holds the ring lock. Held and writing slots are left alone, since a client or the
// producer may be using their bytes without the lock.
void drop_filled_locked(RingControl* c) {
  for (auto& s : c->slots)
    if (s.state == SLOT_FILLED) {
      s.state = SLOT_FREE;
      s.order = 0;
    }
}

// Marks a ring closed: its clients see mode 0 and no images, and their next
// wait looks for the ring that replaces it.
void close_ring(RingControl* c) {
  if (!lock_ring(c)) return;
  c->closed = 1;
  store_relaxed(c->mode, LSSM_MODE_NONE);
  drop_filled_locked(c);
  wake_clients_locked(c);
  wake_server_locked(c);
  unlock_ring(c);
}

// A ring left under the name by an earlier producer (one that crashed, or
// one still running that is being replaced) is closed for its clients and
// unlinked, so the name can be created afresh.
void retire_old_ring(const std::string& name) {
  // Opened without O_CREAT, so the usual case of no earlier ring ends here quietly.
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat st {};
  // The size is checked before mapping because touching pages past the end of an object raises
  // SIGBUS. A producer that died before ftruncate() leaves an object of size 0, which is only
  // unlinked.
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= control_bytes()) {
    if (void* p = map_object(fd, control_bytes(), "previous image ring")) {
      auto* c = static_cast<RingControl*>(p);
      if (control_is_valid(c)) {
        close_ring(c);
        logMsg(6, "lssm: closed the image ring a previous producer left at '" + name + "'");
      }
      munmap(p, control_bytes());
    }
  }
  close(fd);
  // Unlinking removes just the name; processes that still have the old block mapped keep their
  // memory.
  shm_unlink(name.c_str());
}

// Creates the control object: zero-filled, initialised, not yet published.
RingControl* create_control(const std::string& name, uint64_t slot_bytes, uint64_t& inode) {
  retire_old_ring(name);
  // The old name has just been unlinked, so with O_EXCL a name that exists again means another
  // producer got in between, and creation fails instead of sharing its block.
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    logMsg(3, "lssm: cannot create the image ring '" + name + "': " + errno_text(errno));
    return nullptr;
  }
  void* p = nullptr;
  // A new object has size 0; ftruncate() extends it with zero bytes and has to come before the
  // mapping is used.
  if (ftruncate(fd, static_cast<off_t>(control_bytes())) != 0)
    logMsg(3, "lssm: sizing the image ring '" + name + "' failed: " + errno_text(errno));
  else
    p = map_object(fd, control_bytes(), "image ring control block");
  inode = fd_inode(fd);
  close(fd);
  if (p && init_control(static_cast<RingControl*>(p), slot_bytes)) return static_cast<RingControl*>(p);
  if (p) munmap(p, control_bytes());
  shm_unlink(name.c_str());
  return nullptr;
}

// Opens (or creates) the data object and grows it to `bytes`. It never
// shrinks: a client may still be reading an image of a ring this one
// replaces, and must not map past the end of the object.
uint8_t* open_data(const std::string& name, uint64_t bytes, uint64_t& inode) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    logMsg(3, "lssm: cannot open the image data object '" + name + "': " + errno_text(errno));
    return nullptr;
  }
  struct stat st {};
  void* p = nullptr;
  // ftruncate() runs only when the object is too small. If it holds 8 MiB and 4 MiB are needed, it
  // stays at 8 MiB and just the first 4 are mapped.
  if (fstat(fd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < bytes && ftruncate(fd, static_cast<off_t>(bytes)) != 0))
    logMsg(3, fmtToString("lssm: sizing the image data object '%s' to %llu bytes failed: %s", name.c_str(),
                          static_cast<unsigned long long>(bytes), errno_text(errno).c_str()));
  else
    p = map_object(fd, static_cast<size_t>(bytes), "image data object");
  inode = fd_inode(fd);
  close(fd);
  return static_cast<uint8_t*>(p);
}

// Wakes a producer thread waiting in acquire() to look at the slots again,
// without counting as a client's signal for wait_signal().
void recheck_slots_locked(RingControl* c) { pthread_cond_broadcast(&c->server_cv); }

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists under
// another user, so only ESRCH counts as dead. The pid must be above 0 because kill() treats 0 and
// negative values as process groups.
bool holder_is_dead(const RingSlot& s) { return s.holder_pid > 0 && kill(s.holder_pid, 0) != 0 && errno == ESRCH; }

}  // namespace

uint32_t LssmServer::max_header_bytes() { return MAX_HEADER_BYTES; }
int LssmServer::slot_count() { return RING_SLOTS; }

std::unique_ptr<LssmServer> LssmServer::create(const LssmServerConfig& config) {
  if (config.max_image_bytes == 0 || config.names.control.empty() || config.names.data.empty()) {
    logMsg(3, "lssm: an image ring needs names and a maximum image size above 0");
    return nullptr;
  }
  // With 4096-byte pages, a maximum of 5000 bytes gives slots of 8192. Later size checks use this
  // rounded value, so an image of 6000 bytes would still be accepted.
  const uint64_t slot_bytes = round_to_pages(config.max_image_bytes);
  uint64_t control_inode = 0, data_inode = 0;
  RingControl* ctl = create_control(config.names.control, slot_bytes, control_inode);
  if (!ctl) return nullptr;
  uint8_t* data = open_data(config.names.data, ctl->data_bytes, data_inode);
  if (!data) {
    destroy_control(ctl);
    munmap(ctl, control_bytes());
    shm_unlink(config.names.control.c_str());
    return nullptr;
  }
  // Published last, so the data object already has its full size when the ring is announced.
  publish_control(ctl);
  logMsg(6, fmtToString("lssm: image ring '%s' created: %d slots of %llu bytes in '%s'", config.names.control.c_str(),
                        RING_SLOTS, static_cast<unsigned long long>(slot_bytes), config.names.data.c_str()));
  return std::unique_ptr<LssmServer>(
      new LssmServer(config, ctl, data, static_cast<size_t>(slot_bytes), control_inode, data_inode));
}

LssmServer::LssmServer(LssmServerConfig config, RingControl* ctl, uint8_t* data, size_t slot_bytes,
                       uint64_t control_inode, uint64_t data_inode)
    : config_(std::move(config)),
      ctl_(ctl),
      data_(data),
      slot_bytes_(slot_bytes),
      control_inode_(control_inode),
      data_inode_(data_inode) {}

// The control block's lock and conditions are left alone: clients keep the
// block mapped (and may lock it) until they move to another ring.
LssmServer::~LssmServer() {
  close_ring(ctl_);
  // The length is read from the control block, so the data must be unmapped before the block is.
  munmap(data_, static_cast<size_t>(ctl_->data_bytes));
  munmap(ctl_, control_bytes());
  // A producer that has replaced this one reuses the data object, so both
  // objects are only ours to remove while the control object still is.
  if (shm_inode(config_.names.control) != control_inode_) return;
  shm_unlink(config_.names.control.c_str());
  if (!config_.keep_data_object && shm_inode(config_.names.data) == data_inode_)
    shm_unlink(config_.names.data.c_str());
}

// Setting the current mode again changes nothing and keeps the waiting images. A real change drops
// them, so clients do not take images filled under the old mode.
void LssmServer::set_mode(int mode) {
  if (!lock_ring(ctl_)) return;
  if (ctl_->mode != mode) {
    drop_filled_locked(ctl_);
    store_relaxed(ctl_->mode, mode);
    wake_clients_locked(ctl_);
    recheck_slots_locked(ctl_);
  }
  unlock_ring(ctl_);
}

int LssmServer::mode() const { return load_relaxed(ctl_->mode); }

// Slots held by a client process that has died are given back with their
// images, as if the client had cleaned up. Returns how many.
int LssmServer::reclaim_dead_holders_locked() {
  // The slot keeps its order number, so its image returns to its old place: given back with order
  // 7 beside 8 and 9, it is again the oldest.
  int n = 0;
  for (auto& s : ctl_->slots)
    if (s.state == SLOT_HELD && holder_is_dead(s)) {
      s.state = SLOT_FILLED;
      ++n;
    }
  if (n > 0) logMsg(4, fmtToString("lssm: %d image ring slot(s) held by a client that has gone were given back", n));
  return n;
}

int LssmServer::find_slot_locked(LssmWhenFull when_full) {
  for (int i = 0; i < RING_SLOTS; ++i)
    if (ctl_->slots[i].state == SLOT_FREE) return i;
  // Reclaimed slots become filled, not free, so here they help only the overwriting policy; under
  // other policies the search still returns -1, but clients can take those images again.
  reclaim_dead_holders_locked();
  if (when_full != LssmWhenFull::OVERWRITE_OLDEST) return -1;
  int oldest = -1;
  // Picks the filled slot with the lowest order: among 12, 9 and 15 it is the one with 9. The
  // result stays -1 when all slots are held or being written.
  for (int i = 0; i < RING_SLOTS; ++i)
    if (ctl_->slots[i].state == SLOT_FILLED && (oldest < 0 || ctl_->slots[i].order < ctl_->slots[oldest].order))
      oldest = i;
  if (oldest >= 0) ++overwritten_;
  return oldest;
}

std::optional<LssmServer::Slot> LssmServer::acquire(LssmWhenFull when_full, std::chrono::microseconds wait) {
  if (!lock_ring(ctl_)) return std::nullopt;
  // A fixed deadline keeps repeated wake-ups from stretching the total wait.
  const int64_t deadline = monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  int index = -1;
  for (;;) {
    index = find_slot_locked(when_full);
    // The search comes before the time check, so a zero wait still gets one try. The overwriting
    // policy never waits, because it fails only when no slot is free or filled.
    if (index >= 0 || when_full == LssmWhenFull::OVERWRITE_OLDEST || monotonic_ns() >= deadline) break;
    wait_ring(ctl_, &ctl_->server_cv, deadline);
  }
  if (index >= 0) {
    RingSlot& s = ctl_->slots[index];
    s.state = SLOT_WRITING;
    s.order = 0;
  }
  unlock_ring(ctl_);
  if (index < 0) return std::nullopt;
  return Slot{index, data_ + ctl_->slots[index].offset, slot_bytes_};
}

// The caller holds the ring lock. The index range is tested first, as it guards the array access.
bool LssmServer::owns_writing_slot(const Slot& slot) const {
  return slot.index >= 0 && slot.index < RING_SLOTS && ctl_->slots[slot.index].state == SLOT_WRITING;
}

// The image bytes must already be in the slot, since clients may take it once the lock is
// released. A slot that is not being written is left untouched, whereas an oversized header or
// image frees the slot, which must then be acquired again.
LssmPut LssmServer::commit(const Slot& slot, std::span<const uint8_t> header, uint32_t image_size, int frame_num) {
  if (!lock_ring(ctl_)) return LssmPut::BAD_SLOT;
  LssmPut result = LssmPut::STORED;
  if (!owns_writing_slot(slot)) {
    result = LssmPut::BAD_SLOT;
  } else if (header.size() > MAX_HEADER_BYTES || image_size > slot_bytes_) {
    ctl_->slots[slot.index].state = SLOT_FREE;  // given back: the caller's image cannot go in
    recheck_slots_locked(ctl_);
    result = LssmPut::TOO_BIG;
  } else {
    RingSlot& s = ctl_->slots[slot.index];
    if (!header.empty()) std::memcpy(s.header, header.data(), header.size());
    s.header_size = static_cast<uint32_t>(header.size());
    s.image_size = image_size;
    s.frame_num = frame_num;
    // The counter rises with each commit across all slots, so comparing order values gives the age
    // of images whatever their slot index.
    s.order = ++ctl_->fill_order;
    s.holder_pid = 0;
    s.holder_id = 0;
    s.state = SLOT_FILLED;
    wake_clients_locked(ctl_);
  }
  unlock_ring(ctl_);
  // Logged after unlocking, so writing the message does not hold up clients.
  if (result == LssmPut::BAD_SLOT) logMsg(4, fmtToString("lssm: commit of slot %d, which is not being filled", slot.index));
  return result;
}

// Gives back an acquired slot without storing an image. Once the slot has been committed it is no
// longer in the writing state, and the call changes nothing.
void LssmServer::abandon(const Slot& slot) {
  if (!lock_ring(ctl_)) return;
  if (owns_writing_slot(slot)) {
    ctl_->slots[slot.index].state = SLOT_FREE;
    recheck_slots_locked(ctl_);
  }
  unlock_ring(ctl_);
}

LssmPut LssmServer::put_image(std::span<const uint8_t> header, std::span<const uint8_t> image, int frame_num,
                              LssmWhenFull when_full, std::chrono::microseconds wait) {
  // Checked before acquire(), so an image that cannot fit neither waits nor costs an older image
  // its slot.
  if (header.size() > MAX_HEADER_BYTES || image.size() > slot_bytes_) return LssmPut::TOO_BIG;
  std::optional<Slot> slot = acquire(when_full, wait);
  // FULL also covers a ring lock that could not be taken, as acquire() returns nothing in both
  // cases.
  if (!slot) return LssmPut::FULL;
  if (!image.empty()) std::memcpy(slot->image, image.data(), image.size());
  return commit(*slot, header, static_cast<uint32_t>(image.size()), frame_num);
}

void LssmServer::drop_images() {
  if (!lock_ring(ctl_)) return;
  drop_filled_locked(ctl_);
  recheck_slots_locked(ctl_);
  unlock_ring(ctl_);
}

void LssmServer::set_fault() {
  if (!lock_ring(ctl_)) return;
  store_relaxed(ctl_->server_fault, 1);
  wake_clients_locked(ctl_);
  unlock_ring(ctl_);
}

void LssmServer::clear_fault() {
  if (!lock_ring(ctl_)) return;
  store_relaxed(ctl_->server_fault, 0);
  wake_clients_locked(ctl_);
  unlock_ring(ctl_);
}

bool LssmServer::server_fault() const { return load_relaxed(ctl_->server_fault) != 0; }
bool LssmServer::client_fault() const { return load_relaxed(ctl_->client_fault) != 0; }

bool LssmServer::wait_signal(std::chrono::microseconds timeout) {
  if (!lock_ring(ctl_)) return false;
  const int64_t deadline = monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // The condition variable is also broadcast when slots are freed, which leaves server_wake
  // unchanged, so the loop goes back to waiting.
  while (ctl_->server_wake == seen_signal_)
    if (!wait_ring(ctl_, &ctl_->server_cv, deadline)) break;
  // Compared again because a signal may arrive just as the time runs out. Signals since the last
  // call merge into one: if 4 was seen and the counter is now 7, this call returns true and the
  // next one waits.
  const bool signalled = ctl_->server_wake != seen_signal_;
  seen_signal_ = ctl_->server_wake;
  unlock_ring(ctl_);
  return signalled;
}

uint64_t LssmServer::released_count() const {
  if (!lock_ring(ctl_)) return 0;
  const uint64_t n = ctl_->released;
  unlock_ring(ctl_);
  return n;
}

// The count lives in this object, not in shared memory, but find_slot_locked() changes it under
// the ring lock, so it is read under the same lock.
uint64_t LssmServer::overwritten_count() const {
  if (!lock_ring(ctl_)) return 0;
  const uint64_t n = overwritten_;
  unlock_ring(ctl_);
  return n;
}

LssmSlotCounts LssmServer::counts() const {
  LssmSlotCounts n;
  if (!lock_ring(ctl_)) return n;
  // All slots are counted under one lock, so the four numbers describe a single moment and add up
  // to RING_SLOTS.
  for (const auto& s : ctl_->slots) switch (s.state) {
      case SLOT_FREE: ++n.free; break;
      case SLOT_WRITING: ++n.writing; break;
      case SLOT_FILLED: ++n.filled; break;
      default: ++n.held; break;
    }
  unlock_ring(ctl_);
  return n;
}
