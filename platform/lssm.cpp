// Image ring client.
//
// A handle always points at a ring: a mapped control object, or, while no
// producer has published one (or after the producer closed it), a private
// placeholder that reads as mode 0 with no images. The wait looks for a
// published ring again, so the program may start before the camera and
// survives a camera restart. A ring once mapped stays mapped until the
// handle is destroyed, so a thread that read the handle's ring pointer may
// always lock it; it then checks that the pointer still holds (lssm_lock).
#include "lssm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "lssm_shared.h"
#include "mvr_log.h"

using namespace lssm_detail;

namespace {

// How often a handle without a live ring looks for one (from its wait).
constexpr int64_t REATTACH_INTERVAL_NS = 200'000'000;

std::mutex names_mutex;  // guards names_storage's value against a concurrent set

lssm_names& names_storage() {
  static lssm_names names;
  return names;
}

lssm_names current_names() {
  std::lock_guard<std::mutex> lock(names_mutex);
  return names_storage();
}

struct Ring {
  RingControl* ctl = nullptr;
  bool mapped = false;       // a shared object (munmap at the end) or the placeholder
  uint32_t holder_id = 0;    // this client's id in this ring
  uint64_t seen_wake = 0;    // ctl->client_wake when the client last looked (ring lock)
  uint64_t inode = 0;        // of the control object; 0 for the placeholder
};

}  // namespace

// Threads: the program's acquisition thread makes every call; other threads
// only lock, signal and unlock. `ring` is read by any thread; it changes only
// in the wait, with the old ring's lock held, so a thread holding a ring's
// lock sees it stay. `rings` changes only there as well (and in init and
// destroy, when nobody else uses the handle). The taken header is written
// by the take calls and read by lssm_copyin_image_header, both on the
// thread that takes images.
struct lssm_client {
  std::atomic<Ring*> ring{nullptr};
  std::vector<std::unique_ptr<Ring>> rings;  // every ring ever used, the placeholder first
  std::unique_ptr<RingControl> placeholder;
  lssm_wake_fn wake_fn = nullptr;  // kept for the caller; the ring's own condition does the waking
  void* wake_arg = nullptr;
  int32_t pid = 0;
  int64_t next_attach_ns = 0;  // ring lock held (in the wait)
  uint32_t header_size = 0;
  std::array<uint8_t, MAX_HEADER_BYTES> header{};
};

namespace {

Ring* current(lssm_client* h) { return h->ring.load(std::memory_order_acquire); }

std::string shm_text(const std::string& name) { return "'" + name + "'"; }

// Maps a published, open ring. nullptr with the reason in `why`. The
// object `current_inode` names is the ring whose lock the caller may hold
// (a closed ring its producer has not removed yet): locking it through a
// second mapping would wait for ourselves.
std::unique_ptr<Ring> attach(const std::string& name, std::string& why, uint64_t current_inode = 0) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    why = "shm_open: " + errno_text(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < control_bytes()) {
    why = "not (yet) an image ring of this version";
    close(fd);
    return nullptr;
  }
  if (current_inode != 0 && static_cast<uint64_t>(st.st_ino) == current_inode) {
    why = "it is still the ring that was closed";
    close(fd);
    return nullptr;
  }
  void* p = map_object(fd, control_bytes(), "image ring control block");
  close(fd);
  if (!p) {
    why = "cannot map it";
    return nullptr;
  }
  auto* c = static_cast<RingControl*>(p);
  if (control_is_valid(c) && c->control_size != sizeof(RingControl)) {
    // Its lock is not where ours would be: taking it would corrupt the ring.
    why = fmtToString("laid out by a process of another word size (a control block of %u bytes, ours has %u)",
                      c->control_size, static_cast<unsigned>(sizeof(RingControl)));
    munmap(p, control_bytes());
    return nullptr;
  }
  if (!control_is_valid(c) || !lock_ring(c)) {
    why = "not (yet) an image ring of this version";
    munmap(p, control_bytes());
    return nullptr;
  }
  auto ring = std::make_unique<Ring>();
  ring->ctl = c;
  ring->mapped = true;
  ring->inode = static_cast<uint64_t>(st.st_ino);
  const bool closed = c->closed != 0;
  ring->holder_id = ++c->next_holder_id;
  ring->seen_wake = c->client_wake;
  unlock_ring(c);
  if (closed) {
    why = "its producer has closed it";
    munmap(p, control_bytes());
    return nullptr;
  }
  return ring;
}

// The data object is what the program opens as its memory device; making
// sure it exists lets the program start before the camera does. The
// producer sizes it and never replaces it while it exists.
void ensure_data_object(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    logMsg(4, fmtToString("lssm: cannot open or create the image data object %s: %s", shm_text(name).c_str(),
                          errno_text(errno).c_str()));
    return;
  }
  close(fd);
}

// With the current (closed) ring's lock held: switches to a newly published
// ring and returns with its lock held instead. False, nothing changed, when
// there is none yet.
bool reattach_locked(lssm_client* h) {
  const int64_t now = monotonic_ns();
  if (now < h->next_attach_ns) return false;
  h->next_attach_ns = now + REATTACH_INTERVAL_NS;
  const lssm_names names = current_names();
  std::string why;
  std::unique_ptr<Ring> fresh = attach(names.control, why, current(h)->inode);
  if (!fresh || !lock_ring(fresh->ctl)) return false;
  Ring* old = current(h);
  Ring* raw = fresh.get();
  h->rings.push_back(std::move(fresh));
  h->ring.store(raw, std::memory_order_release);
  h->header_size = 0;
  unlock_ring(old->ctl);
  logMsg(6, "lssm: attached to the image ring " + shm_text(names.control));
  return true;
}

bool valid_slot(int buf_id, const char* caller) {
  if (buf_id >= 0 && buf_id < RING_SLOTS) return true;
  logMsg(4, fmtToString("%s: no image ring slot %d", caller, buf_id));
  return false;
}

bool held_by(const RingSlot& s, const lssm_client* h, const Ring* r) {
  return s.state == SLOT_HELD && s.holder_pid == h->pid && s.holder_id == r->holder_id;
}

// Gives every slot this client holds back to the ring with its image, so an
// abandoned image is still there for the next taker (ring lock held).
void return_held_locked(lssm_client* h, Ring* r) {
  bool any = false;
  for (auto& s : r->ctl->slots)
    if (held_by(s, h, r)) {
      s.state = SLOT_FILLED;
      any = true;
    }
  if (any) wake_server_locked(r->ctl);
}

// Takes the newest or oldest filled image for the client (ring lock held).
// Taking the newest drops the older untaken ones: a client after the newest
// image would otherwise be handed them next and go back in time.
int take_locked(lssm_client* h, bool newest) {
  Ring* r = current(h);
  RingControl* c = r->ctl;
  if (c->closed) return -1;
  int best = -1;
  for (int i = 0; i < RING_SLOTS; ++i) {
    const RingSlot& s = c->slots[i];
    if (s.state != SLOT_FILLED) continue;
    if (best < 0 || (newest ? s.order > c->slots[best].order : s.order < c->slots[best].order)) best = i;
  }
  if (best < 0) return -1;
  RingSlot& taken = c->slots[best];
  bool dropped = false;
  if (newest)
    for (auto& s : c->slots)
      if (s.state == SLOT_FILLED && s.order < taken.order) {
        s.state = SLOT_FREE;
        s.order = 0;
        dropped = true;
      }
  taken.state = SLOT_HELD;
  taken.holder_pid = h->pid;
  taken.holder_id = r->holder_id;
  h->header_size = std::min(taken.header_size, MAX_HEADER_BYTES);
  std::memcpy(h->header.data(), taken.header, h->header_size);
  if (dropped) wake_server_locked(c);
  return best;
}

}  // namespace

int lssm_client_init(lssm_client** client, lssm_wake_fn wake_fn, void* wake_arg) {
  if (!client) {
    logMsg(3, "lssm_client_init: no place for the handle");
    return -1;
  }
  auto h = std::make_unique<lssm_client>();
  h->wake_fn = wake_fn;
  h->wake_arg = wake_arg;
  h->pid = static_cast<int32_t>(getpid());
  h->placeholder = std::make_unique<RingControl>();
  RingControl* p = h->placeholder.get();
  if (!init_control(p, PAGE_BYTES)) {
    logMsg(3, "lssm_client_init: cannot set up the handle's lock");
    *client = nullptr;
    return -1;
  }
  p->closed = 1;
  auto placeholder_ring = std::make_unique<Ring>();
  placeholder_ring->ctl = p;
  h->ring.store(placeholder_ring.get(), std::memory_order_release);
  h->rings.push_back(std::move(placeholder_ring));

  const lssm_names names = current_names();
  ensure_data_object(names.data);
  std::string why;
  std::unique_ptr<Ring> ring = attach(names.control, why);
  int result = 0;
  if (ring) {
    h->ring.store(ring.get(), std::memory_order_release);
    h->rings.push_back(std::move(ring));
  } else {
    logMsg(3, fmtToString("lssm_client_init: no image ring at %s: %s; looking for it again while waiting",
                          shm_text(names.control).c_str(), why.c_str()));
    result = -1;
  }
  *client = h.release();
  return result;
}

void lssm_client_destroy(lssm_client* h) {
  if (!h) return;
  Ring* r = current(h);
  if (lock_ring(r->ctl)) {
    return_held_locked(h, r);
    unlock_ring(r->ctl);
  }
  for (auto& ring : h->rings)
    if (ring->mapped) munmap(ring->ctl, control_bytes());
  destroy_control(h->placeholder.get());
  delete h;
}

void lssm_lock(lssm_client* h) {
  if (!h) return;
  for (;;) {
    Ring* r = current(h);
    if (!lock_ring(r->ctl)) return;
    if (current(h) == r) return;
    unlock_ring(r->ctl);  // the wait switched rings meanwhile; take the new one
  }
}

void lssm_unlock(lssm_client* h) {
  if (h) unlock_ring(current(h)->ctl);
}

int lssm_get_mode(lssm_client* h) { return h ? load_relaxed(current(h)->ctl->mode) : LSSM_MODE_NONE; }

int lssm_get_server_fault_l(lssm_client* h) { return h ? load_relaxed(current(h)->ctl->server_fault) : 0; }

void lssm_client_set_fault_l(lssm_client* h) {
  if (!h) return;
  RingControl* c = current(h)->ctl;
  store_relaxed(c->client_fault, 1);
  wake_server_locked(c);
}

void lssm_client_clear_fault_l(lssm_client* h) {
  if (!h) return;
  RingControl* c = current(h)->ctl;
  store_relaxed(c->client_fault, 0);
  wake_server_locked(c);
}

void lssm_client_cleanup_l(lssm_client* h) {
  if (!h) return;
  return_held_locked(h, current(h));
  h->header_size = 0;
}

int lssm_get_newest_l(lssm_client* h) { return h ? take_locked(h, true) : -1; }

int lssm_get_oldest_l(lssm_client* h) { return h ? take_locked(h, false) : -1; }

uint32_t lssm_get_processed_size(lssm_client* h, int buf_id) {
  if (!h || !valid_slot(buf_id, "lssm_get_processed_size")) return 0;
  return current(h)->ctl->slots[buf_id].image_size;
}

uint32_t lssm_get_image_header_size(lssm_client* h) { return h ? h->header_size : 0; }

uint64_t lssm_get_image_address(lssm_client* h, int buf_id) {
  if (!h || !valid_slot(buf_id, "lssm_get_image_address")) return 0;
  return current(h)->ctl->slots[buf_id].offset;
}

int lssm_get_frame_num(lssm_client* h, int buf_id) {
  if (!h || !valid_slot(buf_id, "lssm_get_frame_num")) return -1;
  return current(h)->ctl->slots[buf_id].frame_num;
}

int lssm_copyin_image_header(lssm_client* h, void* dst, uint32_t count) {
  if (!h || (!dst && count > 0)) return -1;
  const uint32_t n = std::min(count, h->header_size);
  if (n > 0) std::memcpy(dst, h->header.data(), n);
  return static_cast<int>(n);
}

// A wake-up that came while the client was not waiting has moved
// client_wake past seen_wake, so it ends the next wait at once.
int lssm_client_wait_l(lssm_client* h, uint32_t timeout_us) {
  if (!h) return -1;
  if (current(h)->ctl->closed && reattach_locked(h)) return 0;
  Ring* r = current(h);
  RingControl* c = r->ctl;
  int64_t wait_ns = static_cast<int64_t>(timeout_us) * 1000;
  if (c->closed) wait_ns = std::min(wait_ns, REATTACH_INTERVAL_NS);
  const int64_t deadline = monotonic_ns() + wait_ns;
  while (c->client_wake == r->seen_wake)
    if (!wait_ring(c, &c->client_cv, deadline)) break;
  const bool woken = c->client_wake != r->seen_wake;
  r->seen_wake = c->client_wake;
  return woken ? 0 : 1;
}

void lssm_client_signal_l(lssm_client* h) {
  if (h) wake_clients_locked(current(h)->ctl);
}

void lssm_release_buffer_l(lssm_client* h, int buf_id) {
  if (!h || !valid_slot(buf_id, "lssm_release_buffer_l")) return;
  Ring* r = current(h);
  RingSlot& s = r->ctl->slots[buf_id];
  if (!held_by(s, h, r)) {
    logMsg(4, fmtToString("lssm_release_buffer_l: slot %d is not held by this client", buf_id));
    return;
  }
  s.state = SLOT_FREE;
  s.order = 0;
  ++r->ctl->released;
}

void lssm_server_signal_l(lssm_client* h) {
  if (h) wake_server_locked(current(h)->ctl);
}

void lssm_set_names(const lssm_names& names) {
  std::lock_guard<std::mutex> lock(names_mutex);
  names_storage() = names;
}

const lssm_names& lssm_get_names() { return names_storage(); }

std::string lssm_mem_device_path() {
  const lssm_names& n = current_names();
  return n.mem_device.empty() ? "/dev/shm" + n.data : n.mem_device;
}
