// Writing a WebSocket data frame whose payload lies in several places (an
// image header and the camera's image bytes in a ring slot) without first
// copying it behind room for lws's framing.
//
// Only on a plain TCP connection (no TLS, not a stream inside HTTP/2) that
// lws holds no unsent bytes for: the frame header and payload go to the
// socket in one sendmsg. What the socket does not take is handed to lws as
// raw bytes, which it keeps and sends before anything written later on the
// connection (a pong, a close), so a frame is never interleaved with
// another. The bytes on the wire are what lws_write would have sent.
//
// Service thread only, like every other write on the connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct lws;

namespace mv_ws {

struct Piece {
  const uint8_t* data;
  size_t len;
};

// Most pieces one frame's payload may have.
inline constexpr int MAX_PIECES = 4;
// Longest server frame header: opcode, 127, 64-bit length (no mask).
inline constexpr size_t MAX_FRAME_HEADER = 10;

// Whether write_frame may be used on the connection now.
bool direct_write_possible(lws* wsi);

// Writes the server-to-client (unmasked) frame header for `type` (lws write
// type: LWS_WRITE_TEXT, _BINARY or _CONTINUATION, with LWS_WRITE_NO_FIN)
// and `length` into `out`; returns its size, or 0 for another type.
size_t frame_header(uint8_t* out, int type, uint64_t length);

// Writes one data frame of `type` whose payload is the pieces in order.
// Returns the payload length (all of it went out or is held by lws), or
// -1 when the connection failed (errno tells why) or the arguments are
// unusable.
long write_frame(lws* wsi, int type, const Piece* pieces, int count);

}  // namespace mv_ws
