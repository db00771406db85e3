// What a request says about its sender, read the same way by every check
// of the door and every log line that names a client.
//
// Threads: service thread only (lws calls on a live connection).
#pragma once

#include <libwebsockets.h>

#include <optional>
#include <string>
#include <string_view>

namespace mv_request {

// The peer's address as people write it: an IPv4 client of the dual-stack
// listener without its "::ffff:" mapping prefix; "unknown" when lws cannot
// tell.
inline std::string peer_address(lws* wsi) {
  char buf[64] = "";
  if (wsi == nullptr || lws_get_peer_simple(wsi, buf, sizeof buf) == nullptr) return "unknown";
  std::string_view p = buf;
  constexpr std::string_view mapped = "::ffff:";
  if (p.substr(0, mapped.size()) == mapped && p.find('.') != std::string_view::npos) p.remove_prefix(mapped.size());
  return std::string(p);
}

// A header's value, or nullopt when the request has none. A value longer
// than `max` comes back as `max` + 1 marker bytes, which every check
// refuses, so nothing of unbounded size is copied.
inline std::optional<std::string> header(lws* wsi, lws_token_indexes token, size_t max) {
  const int len = lws_hdr_total_length(wsi, token);
  if (len <= 0) return std::nullopt;
  if (static_cast<size_t>(len) > max) return std::string(max + 1, '?');
  std::string v(static_cast<size_t>(len) + 1, '\0');
  const int n = lws_hdr_copy(wsi, v.data(), len + 1, token);
  if (n < 0) return std::string(max + 1, '?');
  v.resize(static_cast<size_t>(n));
  return v;
}

}  // namespace mv_request
