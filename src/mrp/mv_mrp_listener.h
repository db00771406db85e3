// "mv-mrp-listener-protocol": browser clients subscribe to camera registers
// (or to all of them) and are sent a JSON notification when they change.
//
// Two sides meet here. Reporting threads (the Camera Server event thread and
// the status update thread) call mrp_on_register_event, which records the
// value in every active subscription; the service thread later sends what
// was recorded from the connection's writable callback. all_mrp_listeners[]
// and the listener mutex connect the two.
//
// Threads and locks:
//   - the listener mutex (mrp_listener_lock) guards all_mrp_listeners[], and
//     in every listed session: active, all_mode, ring, ring_index, the
//     package's pkgstatus and its fields' value and changed flags. The
//     service thread holds it for the whole of each listener callback (reply
//     building and the socket write included); reporting threads hold it for
//     one scan of the table. Lock order: it is a leaf; nothing else is taken
//     while it is held except the logger's own lock. No Camera Server call is
//     ever made under it.
//
// Sessions are the per-connection data lws allocates (one MrpListenerSession
// each); they are created and freed on the service thread only, and are
// reached by other threads only through all_mrp_listeners[] under the
// listener mutex.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "mv_mrp.h"
#include "mv_mrp_message.h"
#include "mv_mrp_peer.h"

inline constexpr int MRP_LISTENER_SLOTS = 16;    // subscribed connections at most
inline constexpr int MRP_EVENT_RING_SIZE = 32;   // ALL-mode events kept between two sends
inline constexpr size_t MRP_LISTENER_RX_SIZE = 1024;

// MrpEvent::state
enum : uint8_t {
  MRP_EVENT_EMPTY = 0,
  MRP_EVENT_PENDING = 1,  // recorded, not yet sent
  MRP_EVENT_SENT = 2,
};

struct MrpEvent {
  uint8_t state;
  uint32_t reg;
  uint32_t value;
};

// Per-connection data of the listener protocol.
struct MrpListenerSession {
  uint8_t active;      // 1 once the subscription is in place; only active sessions get events
  uint8_t all_mode;    // 1: the first field's name begins with "ALL"
  MrpEvent ring[MRP_EVENT_RING_SIZE];  // ALL mode: events, overwritten when more than 32 wait
  uint8_t ring_index;  // next ring entry to write, 0 to 31
  MrpPackage package;  // the subscription (kind MRP_NOTIFY); per-field mode keeps
                       // each field's latest value and changed flag here
  // Service thread only (not guarded by the listener mutex, though it is
  // held whenever they are touched):
  MrpMessage message;        // the pieces of a subscription message not yet whole
  char peer[MRP_PEER_SIZE];  // the client's address, for the lines it causes
};

// Subscribed sessions, null for a free slot. Listener mutex.
extern MrpListenerSession* all_mrp_listeners[MRP_LISTENER_SLOTS];

void mrp_listener_lock();
void mrp_listener_unlock();

// Runs once, while the protocol's table entry is made: clears the table.
// It waits for nothing: the program registers mrp_on_register_event with
// the Camera Server client once the protocol table is built. False when
// already set up.
bool mrp_listeners_setup();

// Records a register change in every active subscription: per-field mode
// updates the first field naming reg (latest value wins), ALL mode writes
// the next ring entry. Registers 0xC0A4, 0xC0A8 and 0xC58C are ignored.
// When it records something for a session that had nothing waiting, it
// wakes the service loop (service_wake); while a session has something
// waiting, the loop has already been woken for it and keeps asking for
// writable callbacks until it is sent. Any thread; takes the listener
// mutex, so the caller must not hold it. A Camera Server event callback
// (cs_event_callback); `context` is not used.
void mrp_on_register_event(void* context, int reg, int value);

// Session operations; all are called with the listener mutex held.
void mrp_init_listener(MrpListenerSession* session);
void mrp_reset_listener(MrpListenerSession* session);
bool mrp_is_listed(MrpListenerSession* session);
bool mrp_add_listener(MrpListenerSession* session);
bool mrp_listener_cleanup(MrpListenerSession* session);
// The ALL-mode notification of every pending ring entry (in slot order),
// which become sent. Takes the next mrp_sn. Returns the text's length; out is
// zero-filled first. A full ring always fits in MRP_NOTIFICATION_SIZE.
int mrp_build_event_notification(MrpListenerSession* session, char* out, size_t size);

// The lws callback of the protocol: 0 to carry on, -1 to close the
// connection. Service thread only.
int callback_mrp_listener(lws* wsi, lws_callback_reasons reason, void* session, void* in, size_t len);

// Fills `entry` with the protocol's table entry (name, callback, session
// size, 1024-byte receive buffer) and runs mrp_listeners_setup. Returns the
// entry's ready flag: true only when the set-up succeeded (false for a null
// entry, which is left alone, and on every call after the first).
bool mrp_listener_protocol_entry(lws_protocols* entry);

// True while some subscribed session has something to send (a changed field
// or a pending ring entry): only then does the service loop need to ask for
// writable callbacks on the protocol's connections. Lock-free; any thread.
bool mrp_listener_writable_wanted();

// Test seam: back to the state before mrp_listeners_setup (table cleared,
// not set up), so one process can set up again after its Camera
// Server client was restarted. No session may be open. The program never
// calls it.
void mrp_listeners_reset_for_test();
