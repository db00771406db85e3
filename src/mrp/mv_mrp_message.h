// One WebSocket message of the register protocols, assembled from the
// receive pieces lws hands over.
//
// lws calls the receive callback for whatever part of a frame its read
// brought in (a TCP segment, or as much as the protocol's receive buffer
// holds) and once per frame of a fragmented message. A request is the
// whole message, so the pieces are collected here until the message's last
// one, and only then parsed. A message longer than the protocol takes is
// never parsed in part: it is reported once, when it grows past the limit,
// and the rest of it is dropped as it arrives.
//
// The record lives in the connection's session (lws per-connection data,
// zero-filled before the first callback, so the all-zero record is an
// empty one). Its buffer is taken when a message's first byte arrives and
// kept until the next call after the message was reported, or until
// mrp_message_free (which the protocols call as soon as they have read a
// message, and when the connection closes). Service thread only.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

enum MrpMessageState : uint8_t {
  MRP_MESSAGE_COLLECTING = 0,  // taking pieces (or empty)
  MRP_MESSAGE_SKIPPING = 1,    // the message went past the limit; the rest of it is dropped
  MRP_MESSAGE_REPORTED = 2,    // the message was reported whole or too long; the next call starts anew
};

struct MrpMessage {
  char* data;     // the pieces so far, NUL-terminated; null while nothing waits
  uint32_t len;   // bytes in data
  uint8_t state;  // MrpMessageState
};

enum MrpPieceKind : uint8_t {
  MRP_PIECE_MORE = 0,      // nothing to do yet
  MRP_PIECE_WHOLE = 1,     // text holds the whole message
  MRP_PIECE_TOO_LONG = 2,  // the message is longer than the limit (reported once per message)
};

// What a piece gave. `text` stays valid until the next call or
// mrp_message_free.
struct MrpPiece {
  MrpPieceKind kind;
  // MRP_PIECE_WHOLE: the message, NUL-terminated (a NUL inside it ends the
  // text a parser reads). MRP_PIECE_TOO_LONG: the head of the message, not
  // terminated, for a log line.
  const char* text;
  size_t len;
};

// Adds one receive piece of `len` bytes. `first`: the piece opens a message
// (whatever waited is dropped); `last`: it ends the message. `limit`: the
// longest message taken (bytes). A message in one piece is still copied,
// so the text is terminated whatever lws's buffer holds after it.
MrpPiece mrp_message_add(MrpMessage* m, const void* in, size_t len, bool first, bool last, size_t limit);

// Drops whatever waits and frees the buffer; the record is empty again.
void mrp_message_free(MrpMessage* m);

// The receive callback's piece added with lws's word on where it lies in
// its message: first when lws says so, last once the final fragment has
// no payload left. Without a connection (a direct call) the piece is a
// whole message.
inline MrpPiece mrp_message_receive(MrpMessage* m, lws* wsi, const void* in, size_t len, size_t limit) {
  const bool first = wsi == nullptr || lws_is_first_fragment(wsi) != 0;
  const bool last = wsi == nullptr || (lws_is_final_fragment(wsi) != 0 && lws_remaining_packet_payload(wsi) == 0);
  return mrp_message_add(m, in, len, first, last, limit);
}
