// The rule for protocols with few slots (the listener's 16 subscriptions,
// the download's one client): a holder that is idle loses its slot when
// another client asks for one, so nobody can hold a slot by connecting and
// doing nothing.
//
// A holder is idle when, for the idle limit, it has neither sent anything
// nor been sent anything (each protocol tells what counts: see
// mv_mrp_listener.cpp and mv_download_protocol.cpp); a client that is being
// sent something is never idle. The client that loses its slot, and one
// refused for want of a slot, is closed with the WebSocket close code 1013
// ("try again later") and a reason text.
//
// Threads: the service thread only; the idle limit is set before the lws
// context exists.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <vector>

namespace mv_slots {

inline constexpr int CLOSE_TRY_AGAIN_LATER = 1013;

// The idle limit in seconds (the settings file's idle_slot_timeout; 30
// until set).
void set_idle_limit_s(int seconds);
int idle_limit_s();

// Microseconds of a monotonic clock, for the protocols' activity times.
uint64_t now_us();
// Whether a holder last active at `last_us` is idle at `now`.
bool is_idle(uint64_t last_us, uint64_t now);

// Sets the close code 1013 and `reason` for `wsi` and returns -1, which its
// callback returns so that lws closes the connection with them.
int close_with_reason(lws* wsi, const char* reason);

// Has lws call back `wsi` (a holder that lost its slot) writable, where the
// protocol closes it with the reason; one whose socket takes nothing more
// is closed without a word after a few seconds.
void ask_to_close(lws* wsi);

// Connections a protocol has turned away (their slot given to another
// client, or refused one) and still has to see closed.
class TurnedAway {
 public:
  void add(const lws* wsi);
  bool contains(const lws* wsi) const;
  // True when it was there.
  bool remove(const lws* wsi);
  void clear() { wsis_.clear(); }

 private:
  std::vector<const lws*> wsis_;
};

}  // namespace mv_slots
