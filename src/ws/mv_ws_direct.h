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

// Whether write_frames may be used on the connection now.
bool direct_write_possible(lws* wsi);

// Writes the server-to-client (unmasked) frame header for `type` (lws write
// type: LWS_WRITE_TEXT, _BINARY or _CONTINUATION, with LWS_WRITE_NO_FIN)
// and `length` into `out`; returns its size, or 0 for another type.
size_t frame_header(uint8_t* out, int type, uint64_t length);

// A data frame for write_frames: its type (lws write type: LWS_WRITE_TEXT,
// _BINARY or _CONTINUATION, with LWS_WRITE_NO_FIN), its payload the first
// `count` pieces.
struct DataFrame {
  int type;
  Piece pieces[MAX_PIECES];
  int count;
};
// Most frames one write_frames call takes.
inline constexpr int MAX_FRAMES = 8;

// Writes the frames in order in one sendmsg: fewer system calls, and the
// kernel cuts the stream into full-size segments instead of a full one and
// a few bytes per frame. Returns how many of them are written, at least 1:
// each went out whole, except that lws may hold the rest of the last one.
// The socket took nothing of those after them; they are the caller's to
// write when it takes more (fewer written than given means it is full).
// -1 when the connection failed (errno tells why) or the arguments are
// unusable.
int write_frames(lws* wsi, const DataFrame* frames, int count);

}  // namespace mv_ws
