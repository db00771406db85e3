#include "mv_ws_direct.h"

#include <libwebsockets.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace mv_ws {

bool direct_write_possible(lws* wsi) {
  return lws_is_ssl(wsi) == 0 && lws_get_network_wsi(wsi) == wsi && lws_partial_buffered(wsi) == 0 &&
         lws_get_socket_fd(wsi) >= 0;
}

size_t frame_header(uint8_t* out, int type, uint64_t length) {
  uint8_t opcode = 0;
  switch (type & 0xf) {
    case LWS_WRITE_TEXT: opcode = 0x1; break;
    case LWS_WRITE_BINARY: opcode = 0x2; break;
    case LWS_WRITE_CONTINUATION: opcode = 0x0; break;
    default: return 0;
  }
  if ((type & LWS_WRITE_NO_FIN) == 0) opcode |= 0x80;
  out[0] = opcode;
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  out[2] &= 0x7f;  // the most significant bit must be 0
  return 10;
}

namespace {

// Hands lws what the socket did not take, from byte `sent` of the frame
// on. lws sends raw bytes as they are and keeps what the socket refuses in
// its own buffer, ahead of any later write; lws does not write into them.
bool hand_rest_to_lws(lws* wsi, const iovec* iov, int count, size_t sent) {
  for (int i = 0; i < count; ++i) {
    if (sent >= iov[i].iov_len) {
      sent -= iov[i].iov_len;
      continue;
    }
    auto* rest = static_cast<unsigned char*>(iov[i].iov_base) + sent;
    if (lws_write(wsi, rest, iov[i].iov_len - sent, LWS_WRITE_RAW) < 0) return false;
    sent = 0;
  }
  return true;
}

}  // namespace

long write_frame(lws* wsi, int type, const Piece* pieces, int count) {
  if (count < 0 || count > MAX_PIECES) return -1;
  uint64_t length = 0;
  for (int i = 0; i < count; ++i) length += pieces[i].len;
  uint8_t header[MAX_FRAME_HEADER];
  const size_t header_len = frame_header(header, type, length);
  if (header_len == 0) return -1;
  iovec iov[MAX_PIECES + 1];
  iov[0] = {header, header_len};
  int n = 1;
  for (int i = 0; i < count; ++i)
    if (pieces[i].len > 0) iov[n++] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].len};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  // MSG_NOSIGNAL: a peer gone must be an error here, not SIGPIPE.
  ssize_t sent = sendmsg(lws_get_socket_fd(wsi), &msg, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    sent = 0;
  }
  if (static_cast<uint64_t>(sent) < header_len + length && !hand_rest_to_lws(wsi, iov, n, static_cast<size_t>(sent)))
    return -1;
  return static_cast<long>(length);
}

}  // namespace mv_ws
