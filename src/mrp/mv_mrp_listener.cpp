// "mv-mrp-listener-protocol": subscriptions, event recording and
// notifications.
#include "mv_mrp_listener.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "mv_cs_client.h"
#include "mv_cs_regs.h"
#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "mv_service_wake.h"
#include "mv_metrics.h"
#include "mv_mrp_work.h"
#include "mv_slot_rule.h"
#include "mvr_log.h"

MrpListenerSession* all_mrp_listeners[MRP_LISTENER_SLOTS];

namespace {

// The listener mutex: see the header for what it guards and its lock order.
std::mutex g_listener_mutex;
bool g_setup = false;  // listener mutex

// Bit k set: the session in slot k has a changed field or a pending ring
// entry. Written under the listener mutex; read lock-free by the service
// loop, which only needs a hint: a bit that a reporting thread sets after
// the loop looked is followed by its service_wake.
std::atomic<uint32_t> g_pending_slots{0};

// Registers whose changes never reach the listeners: 0xC0A4 and 0xC0A8
// change all the time, and the control-channel privilege is taken and given
// back by every store of the register protocol. A resync is no register.
bool is_ignored(int reg) {
  return reg == CS_EVENT_RESYNC || reg == CS_REG_IGNORED_C0A4 || reg == CS_REG_IGNORED_C0A8 || reg == GIGE_REG_MOVREL_CCP;
}

const char kCallbackSignature[] =
    "int callback_mrp_listener(lws*, lws_callback_reasons, void*, void*, size_t)";

// Slot of session in the table, or -1. Listener mutex.
int find_slot(const MrpListenerSession* session) {
  for (int k = 0; k < MRP_LISTENER_SLOTS; ++k)
    if (all_mrp_listeners[k] == session) return k;
  return -1;
}

bool has_changed_field(const MrpPackage& p) {
  for (int i = 0; i < p.nfields; ++i)
    if (p.fields[i]->changed) return true;
  return false;
}

bool has_pending_event(const MrpListenerSession& s) {
  for (const MrpEvent& e : s.ring)
    if (e.state == MRP_EVENT_PENDING) return true;
  return false;
}

bool has_something_to_send(const MrpListenerSession& s) {
  return s.all_mode ? has_pending_event(s) : has_changed_field(s.package);
}

// Returns whether the bit was set before.
bool set_pending_bit(int slot, bool pending) {
  const uint32_t bit = 1u << slot;
  uint32_t before = pending ? g_pending_slots.fetch_or(bit, std::memory_order_acq_rel)
                            : g_pending_slots.fetch_and(~bit, std::memory_order_acq_rel);
  return (before & bit) != 0;
}

// Brings the session's pending bit in line with what it holds. Listener mutex.
void refresh_pending(const MrpListenerSession* session) {
  int slot = find_slot(session);
  if (slot >= 0) set_pending_bit(slot, session->active && has_something_to_send(*session));
}

// Records one event in one active session. True when it recorded
// something (ALL mode always; per-field mode when a field names reg).
bool record_event(MrpListenerSession* s, uint32_t reg, uint32_t value) {
  if (s->all_mode) {
    if (s->ring[s->ring_index].state == MRP_EVENT_PENDING) mv_metrics::listener_event_overwritten();
    s->ring[s->ring_index] = MrpEvent{MRP_EVENT_PENDING, reg, value};
    s->ring_index = static_cast<uint8_t>((s->ring_index + 1) % MRP_EVENT_RING_SIZE);
    return true;
  }
  MrpPackage& p = s->package;
  for (int i = 0; i < p.nfields; ++i) {
    MrpField* f = p.fields[i];
    if (f->reg != reg) continue;
    f->value = value;
    f->changed = 1;
    p.pkgstatus = MRP_STATUS_COMPLETE;
    return true;
  }
  return false;
}

}  // namespace

void mrp_listener_lock() { g_listener_mutex.lock(); }
void mrp_listener_unlock() { g_listener_mutex.unlock(); }

bool mrp_listeners_setup() {
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  if (g_setup) return false;
  for (auto& slot : all_mrp_listeners) slot = nullptr;
  g_pending_slots.store(0);
  g_setup = true;
  return true;
}

void mrp_on_register_event(void* /*context*/, int reg, int value) {
  if (is_ignored(reg)) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(g_listener_mutex);
    for (int k = 0; k < MRP_LISTENER_SLOTS; ++k) {
      MrpListenerSession* s = all_mrp_listeners[k];
      if (!s || s->active != 1) continue;
      // A bit already set means the loop was woken for this session
      // before and has not sent its notification yet.
      if (record_event(s, static_cast<uint32_t>(reg), static_cast<uint32_t>(value)) && !set_pending_bit(k, true))
        wake = true;
    }
  }
  if (wake) service_wake();
}

void mrp_init_listener(MrpListenerSession* session) {
  lwsl_notice("%s: Initializing mrp-listener-protocol session data %p", "mrp_init_listener",
              static_cast<void*>(session));
  if (!session) return;
  session->active = 0;
  session->all_mode = 0;
  session->ring_index = 0;
  for (MrpEvent& e : session->ring) e = MrpEvent{};
  session->package = MrpPackage{};
}

void mrp_reset_listener(MrpListenerSession* session) {
  if (session) mrp_release_package(&session->package);
  mrp_init_listener(session);
  refresh_pending(session);
}

bool mrp_is_listed(MrpListenerSession* session) { return g_setup && session && find_slot(session) >= 0; }

bool mrp_add_listener(MrpListenerSession* session) {
  if (!g_setup || !session) return false;
  if (find_slot(session) >= 0) {
    lwsl_notice("%s: PSS %p already in all_mrp_listeners[]; not adding again (but not reporting as an error either)",
                "mrp_add_listener", static_cast<void*>(session));
    return true;
  }
  int free_slot = find_slot(nullptr);
  if (free_slot < 0) {
    mv_log_client::line(mv_log::NOTICE, "no listener slot", session->peer,
                        fmtToString("%s: No space in all_mrp_listeners[] for new pss %p", "mrp_add_listener",
                                    static_cast<void*>(session)));
    return false;
  }
  all_mrp_listeners[free_slot] = session;
  refresh_pending(session);
  return true;
}

bool mrp_listener_cleanup(MrpListenerSession* session) {
  if (!g_setup || !session) return false;
  int k = find_slot(session);
  if (k < 0) {
    // A connection that closes without a subscription: the client's doing.
    mv_log_client::line(mv_log::NOTICE, "closed without subscribing", session->peer,
                        fmtToString("%s: Could not find pss %p in all_mrp_listeners[]", "mrp_listener_cleanup",
                                    static_cast<void*>(session)));
    return false;
  }
  all_mrp_listeners[k] = nullptr;
  set_pending_bit(k, false);
  mrp_release_package(&session->package);
  mrp_init_listener(session);
  lwsl_notice("%s: Removed pss %p and cleared slot %d of all_mrp_listeners[]", "mrp_listener_cleanup",
              static_cast<void*>(session), k);
  return true;
}

namespace {

// The widest ring entry, and what a notification of a full ring of them
// holds around its fields. A session in ALL mode holds a subscription with
// fields, which the reader parsed: its reader code is 0.
constexpr char kWidestEntry[] = "{\"0xFFFFFFFF\":\"4294967295\"}";
constexpr char kWidestHead[] =
    "{\"action\":\"notify\",\"sn\":255,\"pkginfo\":{\"status_code\":\"1\",\"status_info\":\"Complete\","
    "\"json_parser_code\":\"0\"},\"fields\":[]}";
static_assert(sizeof kWidestHead + MRP_EVENT_RING_SIZE * sizeof kWidestEntry <= MRP_NOTIFICATION_SIZE,
              "a full ring must always fit in one notification");  // separators fit in the terminators

}  // namespace

int mrp_build_event_notification(MrpListenerSession* session, char* out, size_t size) {
  if (!session || !out || size == 0) return 0;
  MrpResult events;
  for (MrpEvent& e : session->ring) {
    if (e.state != MRP_EVENT_PENDING) continue;
    events.fields.push_back(MrpFieldResult{fmtToString("0x%X", e.reg), std::to_string(e.value)});
    e.state = MRP_EVENT_SENT;
  }
  // Written as a notify reply of the subscription, whatever it holds.
  MrpPackage notify{};
  notify.kind = MRP_NOTIFY;
  notify.parser_code = session->package.parser_code;
  return mrp_write_reply(notify, events, out, size);
}

namespace {

constexpr char kReceiveError[] = "mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR\n";

// A refused subscription: its two lines (the message made printable and
// cut short, so it can neither forge a line nor flood the log), at notice
// level, as one event of the client's.
void log_refused(const MrpListenerSession* s, int pkgstatus, std::string_view message) {
  if (!mv_log_client::admit("refused subscription", s->peer)) return;
  logMsg(mv_log::NOTICE, fmtToString("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR nfields=%d pkgstatus=%d\n  %s\n",
                                     0, pkgstatus, mv_log_text::printable(message).c_str()));
  logMsg(mv_log::NOTICE, kReceiveError);
}

// A whole "notify" message: the subscription replaces whatever the session
// held. 0, or -1 to close the connection.
int subscribe(MrpListenerSession* s, const char* message, size_t len) {
  bool was_listed = mrp_is_listed(s);
  if (was_listed)
    mrp_reset_listener(s);
  else
    mrp_release_package(&s->package);  // only a package left by a refused subscription
  mrp_parse_request(&s->package, message, false);
  if (s->package.nfields == 0) {
    log_refused(s, s->package.pkgstatus, std::string_view(message, strnlen(message, len)));
    return -1;
  }
  // A subscription cut short by a bad field keeps the fields before it.
  s->all_mode = std::strncmp(s->package.fields[0]->name, "ALL", 3) == 0 ? 1 : 0;
  if (s->all_mode) s->ring_index = 0;
  if (!was_listed && !mrp_add_listener(s)) {
    mv_log_client::line(mv_log::NOTICE, "refused subscription", s->peer, kReceiveError);
    return -1;
  }
  s->active = 1;
  return 0;
}

// Collects the pieces of a message; a whole one is a subscription. A
// message longer than the 1024-byte receive buffer is refused as one that
// cannot be read (status 3), never parsed in part: the connection closes.
int on_receive(lws* wsi, MrpListenerSession* s, const void* in, size_t len) {
  if (!s) {
    lwsl_err("mv-mrp-listener-protocol LWS_CALLBACK_RECEIVE ERROR\n");
    return -1;
  }
  const MrpPiece piece = mrp_message_receive(&s->message, wsi, in, len, MRP_LISTENER_RX_SIZE);
  if (piece.kind == MRP_PIECE_MORE) return 0;
  if (piece.kind == MRP_PIECE_TOO_LONG) {
    log_refused(s, MRP_STATUS_INVALID_JSON, std::string_view(piece.text, piece.len));
    mrp_message_free(&s->message);
    return -1;
  }
  const int result = subscribe(s, piece.text, piece.len);
  mrp_message_free(&s->message);
  return result;
}

// Sends what the session has waiting: the changed fields or the pending
// ring entries, as one text message.
int on_writable(lws* wsi, MrpListenerSession* s) {
  if (!s) {
    lwsl_err("%s: NULL session pointer.", kCallbackSignature);
    return -1;
  }
  unsigned char buf[LWS_PRE + MRP_NOTIFICATION_SIZE];
  char* text = reinterpret_cast<char*>(buf + LWS_PRE);
  int n = 0;
  if (!s->all_mode) {
    if (!has_changed_field(s->package)) return 0;
    n = mrp_build_response(&s->package, text, MRP_NOTIFICATION_SIZE);
  } else {
    if (!has_pending_event(*s)) return 0;
    n = mrp_build_event_notification(s, text, MRP_NOTIFICATION_SIZE);
  }
  refresh_pending(s);
  if (n > 0 && lws_write(wsi, buf + LWS_PRE, static_cast<size_t>(n), LWS_WRITE_TEXT) < n) {
    // The client went away or stopped reading: its doing, not the server's.
    if (mv_log_client::admit("write failed", s->peer)) {
      logMsg(mv_log::NOTICE, fmtToString("ERROR %d writing to di socket\n", n));
      logMsg(mv_log::NOTICE, "Error writing to MRP listener socket (closing session)\n");
    }
    return -1;
  }
  if (n > 0) mv_metrics::listener_notification_sent();
  return 0;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Idle holders (the rule of mv_slot_rule.h): a subscriber whose client has
// sent nothing and been sent no notification for the idle limit gives its
// slot to a new subscriber when all 16 are taken. Service thread, under the
// listener mutex.

// What the holder of slot k did last; valid while `session` is the one in
// all_mrp_listeners[k].
struct SlotHolder {
  const MrpListenerSession* session = nullptr;
  lws* wsi = nullptr;
  uint64_t last_us = 0;
};
SlotHolder g_holders[MRP_LISTENER_SLOTS];
mv_slots::TurnedAway g_displaced;
constexpr const char* DISPLACED_REASON = "listener slot given to another client after idling";

void note_activity(lws* wsi, const MrpListenerSession* s) {
  const int k = s ? find_slot(s) : -1;
  if (k >= 0) g_holders[k] = SlotHolder{s, wsi, mv_slots::now_us()};
}

// The slot of the holder idle the longest, or -1 when none is idle.
int idle_holder_slot(uint64_t now) {
  int pick = -1;
  for (int k = 0; k < MRP_LISTENER_SLOTS; ++k) {
    const SlotHolder& h = g_holders[k];
    if (all_mrp_listeners[k] == nullptr || h.session != all_mrp_listeners[k] || h.wsi == nullptr) continue;
    if (mv_slots::is_idle(h.last_us, now) && (pick < 0 || h.last_us < g_holders[pick].last_us)) pick = k;
  }
  return pick;
}

// A connection without a subscription sends one while every slot is
// taken: the idle holder, if there is one, loses its slot now and its
// connection is closed (with the reason) at its next writable callback.
void make_room_for(const MrpListenerSession* s) {
  if (!g_setup || s == nullptr || find_slot(s) >= 0 || find_slot(nullptr) >= 0) return;
  const int k = idle_holder_slot(mv_slots::now_us());
  if (k < 0) return;
  lws* holder = g_holders[k].wsi;
  lwsl_notice("%s: slot %d given to a new subscriber: its holder was idle for %d s\n", "make_room_for", k,
              mv_slots::idle_limit_s());
  mrp_listener_cleanup(all_mrp_listeners[k]);
  g_holders[k] = SlotHolder{};
  g_displaced.add(holder);
  mv_slots::ask_to_close(holder);
}

}  // namespace

int callback_mrp_listener(lws* wsi, lws_callback_reasons reason, void* session, void* in, size_t len) {
  auto* s = static_cast<MrpListenerSession*>(session);
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  const bool displaced = g_displaced.contains(wsi);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      mrp_init_listener(s);
      if (s) {
        s->message = MrpMessage{};
        mrp_peer_of(wsi, s->peer);
      }
      mv_metrics::client_joined(mv_metrics::LISTENER);
      return 0;
    case LWS_CALLBACK_CLOSED:
      // A connection that never got a slot (or lost it) still owns the
      // package of its refused subscription.
      if ((g_displaced.remove(wsi) || !mrp_listener_cleanup(s)) && s) mrp_release_package(&s->package);
      if (s) mrp_message_free(&s->message);
      mv_metrics::client_left(mv_metrics::LISTENER);
      return 0;
    case LWS_CALLBACK_RECEIVE: {
      if (displaced) return mv_slots::close_with_reason(wsi, DISPLACED_REASON);
      make_room_for(s);
      const int r = on_receive(wsi, s, in, len);
      if (r == 0) note_activity(wsi, s);
      return r;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      if (displaced) return mv_slots::close_with_reason(wsi, DISPLACED_REASON);
      const bool due = s && s->active && has_something_to_send(*s);
      const int r = on_writable(wsi, s);
      if (r == 0 && due) note_activity(wsi, s);
      return r;
    }
    default:
      return 0;
  }
}

bool mrp_listener_protocol_entry(lws_protocols* entry) {
  if (!entry) return false;
  *entry = lws_protocols{};
  entry->name = "mv-mrp-listener-protocol";
  entry->callback = callback_mrp_listener;
  entry->per_session_data_size = sizeof(MrpListenerSession);
  entry->rx_buffer_size = MRP_LISTENER_RX_SIZE;
  return mrp_listeners_setup();
}

bool mrp_listener_writable_wanted() { return g_pending_slots.load(std::memory_order_acquire) != 0; }

void mrp_listeners_reset_for_test() {
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  for (auto& slot : all_mrp_listeners) slot = nullptr;
  for (auto& h : g_holders) h = SlotHolder{};
  g_displaced.clear();
  g_pending_slots.store(0);
  g_setup = false;
}
