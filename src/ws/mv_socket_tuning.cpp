/*
 * Halves a frame's size into a limit for the kernel's unsent queue, and sets such a limit on a
 * connection's socket.
 */
#include "mv_socket_tuning.h"

#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mv_ws {

int unsent_bound_for_frame(size_t frame_bytes) {
  const size_t half = frame_bytes / 2;
  if (half <= static_cast<size_t>(MIN_UNSENT_BYTES)) return MIN_UNSENT_BYTES;
  // A frame of exactly 8 MiB halves to MAX_UNSENT_BYTES and already gets 0, so the cast below
  // cannot overflow.
  if (half >= static_cast<size_t>(MAX_UNSENT_BYTES)) return 0;
  return static_cast<int>(half);
}

UnsentBound bound_unsent_bytes(lws* wsi, int bytes) {
  if (lws_get_network_wsi(wsi) != wsi) return UnsentBound::SHARED;
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0 || bytes < 0) return UnsentBound::FAILED;
  const unsigned int lowat = static_cast<unsigned int>(bytes);
  if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) return UnsentBound::FAILED;
  return UnsentBound::SET;
}

}  // namespace mv_ws
