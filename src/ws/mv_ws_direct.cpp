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

int write_frames(lws* wsi, const DataFrame* frames, int count) {
  if (count < 1 || count > MAX_FRAMES) return -1;
  uint8_t headers[MAX_FRAMES][MAX_FRAME_HEADER];
  iovec iov[MAX_FRAMES * (MAX_PIECES + 1)];
  int first_iov[MAX_FRAMES + 1];
  uint64_t frame_bytes[MAX_FRAMES];
  int n = 0;
  for (int f = 0; f < count; ++f) {
    const DataFrame& d = frames[f];
    if (d.count < 0 || d.count > MAX_PIECES) return -1;
    uint64_t length = 0;
    for (int i = 0; i < d.count; ++i) length += d.pieces[i].len;
    const size_t header_len = frame_header(headers[f], d.type, length);
    if (header_len == 0) return -1;
    first_iov[f] = n;
    iov[n++] = {headers[f], header_len};
    for (int i = 0; i < d.count; ++i)
      if (d.pieces[i].len > 0) iov[n++] = {const_cast<uint8_t*>(d.pieces[i].data), d.pieces[i].len};
    frame_bytes[f] = header_len + length;
  }
  first_iov[count] = n;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  // MSG_NOSIGNAL: a peer gone must be an error here, not SIGPIPE.
  ssize_t result = sendmsg(lws_get_socket_fd(wsi), &msg, MSG_NOSIGNAL);
  if (result < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    result = 0;
  }
  auto sent = static_cast<uint64_t>(result);
  int whole = 0;
  while (whole < count && sent >= frame_bytes[whole]) sent -= frame_bytes[whole++];
  // All of them, or the socket stopped exactly after a frame.
  if (whole == count || (sent == 0 && whole > 0)) return whole;
  // This frame went out in part (or, the first, not at all): lws sends the
  // rest before anything else.
  if (!hand_rest_to_lws(wsi, iov + first_iov[whole], first_iov[whole + 1] - first_iov[whole], static_cast<size_t>(sent)))
    return -1;
  return whole + 1;
}

}  // namespace mv_ws
