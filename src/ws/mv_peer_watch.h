// Letting go of a client that left while lws still holds bytes for it.
//
// When the socket does not take all of a write, lws keeps the rest and
// sends it before anything else of the connection. Should lws then read
// the peer's end of stream (a client that closed its side without reading
// on), it starts a close that waits for those bytes to drain, which they
// never do; every poll reports the end of stream again, and lws reads it
// again without end, inside one lws_service call: the service thread
// spins and serves nobody else.
//
// So while lws holds bytes of a connection, lws does not read it
// (lws_rx_flow_control); once lws has sent them, it reads again. Meanwhile
// the connection's peer is looked at directly (a peek at the socket, at
// most every LOOK_INTERVAL_MS, so a slow client that is still there costs
// next to nothing): a peer that has closed its side is dropped at once,
// its socket shut both ways, and lws kills the connection without trying
// to send the rest. What a client that has not closed receives is
// unchanged; input it sends while lws holds bytes is read once they are
// out, or at the next writable callback, which lets it in first. Used by
// the streaming sessions (through the dispatcher, mv_wss_protocol.h) and
// the HTTP live pictures (mv_jpeg_http.cpp, PeerWatch::only_while_full).
//
// Service thread only, like every write on the connection.
#pragma once

#include <cstdint>

struct lws;

namespace mv_ws {

// How often a connection whose bytes lws holds is looked at.
inline constexpr int LOOK_INTERVAL_MS = 50;

// One connection's watch; a member of whatever owns the connection.
struct PeerWatch {
  bool reading_held = false;  // lws does not read the connection (we asked it not to)
  uint64_t next_look_us = 0;  // when to look at the peer next (monotonic clock)
  // An HTTP connection: lws sends nothing of it while its reading is held,
  // so each pass holds its reading only while lws holds bytes and the
  // socket is full, and lets it read (and lws send) as soon as the socket
  // takes more.
  bool only_while_full = false;
};

// At the start of a writable callback: false when the callback must not
// write now: the peer has left (the connection is being dropped), or it
// has sent something, which lws is now let to read first (a writable
// callback is asked again).
bool may_write(lws* wsi, PeerWatch& w);
// Right after a writable callback's writes: holds lws's reading while it
// holds bytes of the connection.
void after_writes(lws* wsi, PeerWatch& w);
// Once per service-loop pass for each watched connection: lets lws read
// again once it has sent what it held; while lws holds bytes, at most
// every LOOK_INTERVAL_MS, drops the connection if its peer has closed its
// side. True when it dropped it (its closed event follows from lws).
bool watch_peer(lws* wsi, PeerWatch& w);

}  // namespace mv_ws
