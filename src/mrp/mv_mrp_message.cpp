// Assembly of one register-protocol message from its receive pieces.
#include "mv_mrp_message.h"

#include <cstdlib>
#include <cstring>

namespace {

// Room for the longest message and its terminator.
bool ensure_buffer(MrpMessage* m, size_t limit) {
  if (m->data) return true;
  m->data = static_cast<char*>(std::malloc(limit + 1));
  m->len = 0;
  return m->data != nullptr;
}

// Never parsed in part: the message is refused as a whole, showing its head.
MrpPiece too_long(MrpMessage* m, const void* in, size_t len, bool last) {
  MrpPiece piece{MRP_PIECE_TOO_LONG, static_cast<const char*>(in), len};
  if (m->data && m->len > 0) {
    piece.text = m->data;
    piece.len = m->len;
  }
  m->state = last ? MRP_MESSAGE_REPORTED : MRP_MESSAGE_SKIPPING;
  return piece;
}

}  // namespace

void mrp_message_free(MrpMessage* m) {
  if (!m) return;
  std::free(m->data);
  *m = MrpMessage{};
}

MrpPiece mrp_message_add(MrpMessage* m, const void* in, size_t len, bool first, bool last, size_t limit) {
  MrpPiece piece{MRP_PIECE_MORE, nullptr, 0};
  if (!m) return piece;
  // A new message: nothing before it can still belong to one.
  if (first || m->state == MRP_MESSAGE_REPORTED) mrp_message_free(m);
  if (m->state == MRP_MESSAGE_SKIPPING) {
    if (last) mrp_message_free(m);
    return piece;
  }
  if (in == nullptr) len = 0;
  if (len > limit - m->len) return too_long(m, in, len, last);
  // No memory for it: the same answer as a message too long to take.
  if (!ensure_buffer(m, limit)) return too_long(m, in, 0, last);
  if (len > 0) std::memcpy(m->data + m->len, in, len);
  m->len += static_cast<uint32_t>(len);
  m->data[m->len] = '\0';
  if (!last) return piece;
  m->state = MRP_MESSAGE_REPORTED;
  piece.kind = MRP_PIECE_WHOLE;
  piece.text = m->data;
  piece.len = m->len;
  return piece;
}
