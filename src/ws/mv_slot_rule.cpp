/*
 * Judges idleness by comparing activity times the caller keeps with one shared limit, and closes
 * connections that lose out, first prompting a writable callback in which the close reason can be
 * set.
 */
#include "mv_slot_rule.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mv_slots {

namespace {
int g_idle_limit_s = 30;
}

// Zero or less becomes 1, since a negative limit would turn huge in is_idle's unsigned cast.
void set_idle_limit_s(int seconds) { g_idle_limit_s = seconds > 0 ? seconds : 1; }
int idle_limit_s() { return g_idle_limit_s; }

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A last_us later than now gives false, where the subtraction would wrap. With a limit of 30, an
// age of 30000000 us is already idle.
bool is_idle(uint64_t last_us, uint64_t now) {
  return now >= last_us && now - last_us >= static_cast<uint64_t>(g_idle_limit_s) * 1000000u;
}

int close_with_reason(lws* wsi, const char* reason) {
  lws_close_reason(wsi, static_cast<lws_close_status>(CLOSE_TRY_AGAIN_LATER),
                   reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), std::strlen(reason));
  return -1;
}

void ask_to_close(lws* wsi) {
  constexpr int GRACE_S = 5;
  lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, GRACE_S);
  lws_callback_on_writable(wsi);
}

void TurnedAway::add(const lws* wsi) {
  // Stored once at most, so a single remove forgets the connection.
  if (!contains(wsi)) wsis_.push_back(wsi);
}

bool TurnedAway::contains(const lws* wsi) const { return std::find(wsis_.begin(), wsis_.end(), wsi) != wsis_.end(); }

bool TurnedAway::remove(const lws* wsi) {
  const auto it = std::find(wsis_.begin(), wsis_.end(), wsi);
  if (it == wsis_.end()) return false;
  wsis_.erase(it);
  return true;
}

}  // namespace mv_slots
