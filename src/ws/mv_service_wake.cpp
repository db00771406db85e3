#include "mv_service_wake.h"

#include <libwebsockets.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// One program has one context; tests may run a few side by side.
struct Slot {
  std::atomic<lws_context*> ctx{nullptr};
  std::atomic<int> fd{-1};
};
std::array<Slot, 8> g_slots;

static_assert(std::atomic<lws_context*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler reads the table");

Slot* find(lws_context* ctx) {
  for (auto& s : g_slots)
    if (s.ctx.load(std::memory_order_acquire) == ctx) return &s;
  return nullptr;
}

}  // namespace

bool service_wake_attach(lws_context* ctx, const char* protocol) {
  lws_vhost* vhost = ctx ? lws_get_vhost_by_name(ctx, "default") : nullptr;
  if (vhost == nullptr || find(ctx) != nullptr) return false;
  Slot* slot = nullptr;
  for (auto& s : g_slots) {
    lws_context* expected = nullptr;
    if (s.ctx.compare_exchange_strong(expected, ctx, std::memory_order_acq_rel)) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return false;
  if (protocol == nullptr) return true;
  // lws watches its own descriptor of the eventfd and closes it with the
  // context; writers use ours, valid until detach.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  lws_sock_file_fd_type watched{};
  watched.filefd = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched.filefd >= 0 &&
      lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, watched, protocol, nullptr) != nullptr) {
    slot->fd.store(fd, std::memory_order_release);
    return true;
  }
  // A descriptor lws refused may already be closed by it: rather one
  // descriptor lost on this path, which a working system never takes, than
  // a second close of a number reused meanwhile.
  if (fd >= 0) close(fd);
  slot->ctx.store(nullptr, std::memory_order_release);
  return false;
}

void service_wake_detach(lws_context* ctx) {
  Slot* slot = ctx ? find(ctx) : nullptr;
  if (slot == nullptr) return;
  const int fd = slot->fd.exchange(-1, std::memory_order_acq_rel);
  slot->ctx.store(nullptr, std::memory_order_release);
  if (fd >= 0) close(fd);
}

namespace {

void wake_slot(lws_context* ctx, const Slot* slot) {
  const int fd = slot ? slot->fd.load(std::memory_order_acquire) : -1;
  if (fd >= 0) {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is awake.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  } else {
    lws_cancel_service(ctx);
  }
}

}  // namespace

void service_wake(lws_context* ctx) {
  if (ctx == nullptr) return;
  const int saved_errno = errno;
  wake_slot(ctx, find(ctx));
  errno = saved_errno;
}

void service_wake() {
  const int saved_errno = errno;
  for (const auto& s : g_slots)
    if (lws_context* ctx = s.ctx.load(std::memory_order_acquire)) wake_slot(ctx, &s);
  errno = saved_errno;
}

void service_wake_drain(lws* wsi) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(lws_get_socket_fd(wsi), &count, sizeof count);
}

void service_wake_entry(lws_protocols* entry) {
  *entry = lws_protocols{};
  entry->name = SERVICE_WAKE_PROTOCOL;
  entry->callback = callback_service_wake;
}

int callback_service_wake(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* /*in*/, size_t /*len*/) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE: service_wake_drain(wsi); return 0;
    // lws binds an upgrade to whichever entry the client names first; this
    // one has no WebSocket side, so a client naming it is turned away.
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: return 1;
    default: return 0;
  }
}
