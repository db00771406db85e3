// The peer address of a register-protocol connection, kept in its session
// for the log lines the client causes (its socket may be gone by the time
// the connection's close is logged).
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstring>

inline constexpr size_t MRP_PEER_SIZE = 48;  // an IPv6 address text and its terminator

// Writes the peer's address into `out`: an IPv4 client of the dual-stack
// listener without its "::ffff:" prefix; "unknown" when lws cannot tell.
inline void mrp_peer_of(lws* wsi, char (&out)[MRP_PEER_SIZE]) {
  char buf[MRP_PEER_SIZE] = "";
  const char* p = wsi ? lws_get_peer_simple(wsi, buf, sizeof buf) : nullptr;
  if (p == nullptr) p = "unknown";
  constexpr char mapped[] = "::ffff:";
  if (std::strncmp(p, mapped, sizeof mapped - 1) == 0 && std::strchr(p, '.') != nullptr) p += sizeof mapped - 1;
  size_t n = 0;
  for (; p[n] != '\0' && n + 1 < sizeof out; ++n) out[n] = p[n];
  out[n] = '\0';
}
