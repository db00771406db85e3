// The peer address of a register-protocol connection, kept in its session
// for the log lines the client causes (its socket may be gone by the time
// the connection's close is logged).
#pragma once

#include <libwebsockets.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "mv_request_text.h"

inline constexpr size_t MRP_PEER_SIZE = 48;  // an IPv6 address text and its terminator

// Writes the peer's address into `out`: an IPv4 client of the dual-stack
// listener without its "::ffff:" prefix; "unknown" when lws cannot tell.
inline void mrp_peer_of(lws* wsi, char (&out)[MRP_PEER_SIZE]) {
  const std::string p = mv_request::peer_address(wsi);
  const size_t n = std::min(p.size(), sizeof out - 1);
  std::memcpy(out, p.data(), n);
  out[n] = '\0';
}
