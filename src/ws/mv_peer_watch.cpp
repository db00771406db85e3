#include "mv_peer_watch.h"

#include <libwebsockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "mv_time.h"

namespace mv_ws {

namespace {

// Our own reason bit of lws's reading hold, beside lws's.
constexpr int HOLD_REASON = 1 << 1;

enum class Peer { QUIET, SENT, GONE };

// What waits on the socket, without taking it: input, the peer's end of
// stream (or a failed connection), or nothing yet.
Peer look(lws* wsi) {
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0) return Peer::GONE;
  char byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::SENT;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::QUIET;
  return Peer::GONE;
}

// Whether the socket takes more now.
bool socket_writable(lws* wsi) {
  pollfd p{lws_get_socket_fd(wsi), POLLOUT, 0};
  return p.fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void hold_reading(lws* wsi, PeerWatch& w, bool hold) {
  const int change = hold ? LWS_RXFLOW_REASON_APPLIES_DISABLE : LWS_RXFLOW_REASON_APPLIES_ENABLE;
  lws_rx_flow_control(wsi, change | HOLD_REASON | LWS_RXFLOW_REASON_FLAG_PROCESS_NOW);
  w.reading_held = hold;
}

// Both ways shut: poll reports a hang-up, which lws, not reading the
// connection, takes as a dead socket and closes without sending more.
void drop(lws* wsi) {
  const int fd = lws_get_socket_fd(wsi);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool may_write(lws* wsi, PeerWatch& w) {
  if (!w.reading_held) return true;
  switch (look(lws_get_network_wsi(wsi))) {
    case Peer::QUIET: return true;
    case Peer::GONE: drop(lws_get_network_wsi(wsi)); return false;
    case Peer::SENT: break;
  }
  hold_reading(wsi, w, false);
  lws_callback_on_writable(wsi);
  return false;
}

void after_writes(lws* wsi, PeerWatch& w) {
  if (w.reading_held || lws_partial_buffered(lws_get_network_wsi(wsi)) == 0) return;
  hold_reading(wsi, w, true);
  w.next_look_us = mv_time::monotonic_us() + LOOK_INTERVAL_MS * 1000u;
}

bool watch_peer(lws* wsi, PeerWatch& w) {
  lws* network = lws_get_network_wsi(wsi);
  const bool held_by_lws = lws_partial_buffered(network) != 0;
  if (w.only_while_full && held_by_lws) {
    const bool full = !socket_writable(network);
    if (full != w.reading_held) hold_reading(wsi, w, full);
  } else if (w.reading_held && !held_by_lws) {
    hold_reading(wsi, w, false);
  }
  if (!held_by_lws) return false;
  const uint64_t now = mv_time::monotonic_us();
  if (now < w.next_look_us) return false;
  w.next_look_us = now + LOOK_INTERVAL_MS * 1000u;
  if (look(network) != Peer::GONE) return false;
  drop(network);
  return true;
}

}  // namespace mv_ws
