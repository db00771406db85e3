// How much a streaming connection lets the kernel queue for its client.
//
// A viewer wants the newest image, not every image: the sender skips to
// the newest frame whenever it starts one. That only helps if the frames
// it starts reach the client soon. A kernel send buffer grows to several
// MiB, whole frames at 1920x1080 and up; a client that reads slowly then
// gets frames that waited there behind older ones, half a second old or
// more, though the server skipped for it. Keeping the kernel's unsent
// bytes to a small bound (TCP_NOTSENT_LOWAT) makes the socket refuse more
// (and not poll writable) until the client has taken most of them, so the
// frame a viewer is written is at most one small queue behind what it
// reads. What is sent is unchanged; only when it is handed to the kernel.
// Bytes already sent and waiting in the client's own receive buffer are
// the client's to bound.
//
// For every connection whose socket is its own: plain TCP, TLS, HTTP/1.1.
// A stream inside a shared HTTP/2 connection is left alone (the bound
// would hold back every other stream on it); the server offers no HTTP/2,
// so this does not happen today.
//
// Service thread, on a connection of its own (established callbacks).
#pragma once

struct lws;

namespace mv_ws {

// The bound on a viewer's unsent bytes: four 64 KiB fragments, well under
// one frame of the sizes viewers watch (1280x720 is 900 KiB), and enough
// that one writable callback moves a good part of a fragment batch. The
// kernel wakes the writer when less than half of it is left.
inline constexpr int VIEWER_UNSENT_BYTES = 256 * 1024;

enum class UnsentBound {
  SET,     // the socket now keeps at most about that many unsent bytes
  SHARED,  // a stream inside a shared connection: left alone
  FAILED,  // no socket, or the system refused (errno says why); nothing changed
};

// Bounds the unsent bytes the kernel keeps for the connection of `wsi` to
// about `bytes` (TCP_NOTSENT_LOWAT).
UnsentBound bound_unsent_bytes(lws* wsi, int bytes = VIEWER_UNSENT_BYTES);

}  // namespace mv_ws
