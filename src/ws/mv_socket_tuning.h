// How much a streaming connection lets the kernel queue for its client.
//
// A viewer wants the newest image, not every image: the sender skips to
// the newest frame whenever it starts one. That only helps if the frames
// it starts reach the client soon. A kernel send buffer grows to several
// MiB, whole frames at 1920x1080 and up; a client that reads slowly then
// gets frames that waited there behind older ones, half a second old or
// more, though the server skipped for it. Keeping the kernel's unsent
// bytes under half a frame (TCP_NOTSENT_LOWAT) makes the socket refuse
// more (and not poll writable) until the client has taken most of them,
// so the frame a viewer is written next is at most that queue behind what
// it reads, never behind whole older frames. What is sent is unchanged; only when it is handed to the kernel.
// Bytes already sent and waiting in the client's own receive buffer are
// the client's to bound.
//
// For every connection whose socket is its own: plain TCP, TLS, HTTP/1.1.
// A stream inside a shared HTTP/2 connection is left alone (the bound
// would hold back every other stream on it); the server offers no HTTP/2,
// so this does not happen today.
//
// Service thread: when a connection is established, and again when the
// size of its frames changes.
#pragma once

#include <cstddef>

struct lws;

namespace mv_ws {

// The bound on a viewer's unsent bytes, for frames of `frame_bytes`: half
// a frame, so the kernel never holds a whole frame that waits behind
// another; at least 256 KiB (four 64 KiB fragments), so one writable
// callback still moves a good part of a fragment batch. 0 (no bound, the
// system's own) from 8 MiB frames up: the send buffer the kernel grows to
// by default, 4 MiB, is then less than half a frame, and a bound that
// large only makes a fast client wait for the writer's wake-ups. The
// kernel wakes the writer when less than half of the bound is left.
// 1280x720: 450 KiB; 1920x1080: 1 MiB; 4096x3000: none.
inline constexpr int MIN_UNSENT_BYTES = 256 * 1024;
inline constexpr int MAX_UNSENT_BYTES = 4 * 1024 * 1024;
int unsent_bound_for_frame(size_t frame_bytes);

enum class UnsentBound {
  SET,     // the socket now keeps at most about that many unsent bytes
  SHARED,  // a stream inside a shared connection: left alone
  FAILED,  // no socket, or the system refused (errno says why); nothing changed
};

// Bounds the unsent bytes the kernel keeps for the connection of `wsi` to
// about `bytes` (TCP_NOTSENT_LOWAT); 0 gives it the system's default
// back (net.ipv4.tcp_notsent_lowat, no bound unless the system sets one).
UnsentBound bound_unsent_bytes(lws* wsi, int bytes);

}  // namespace mv_ws
