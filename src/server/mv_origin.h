// Origins and hosts as the WebSocket upgrade check compares them.
//
// Browsers let any page open a WebSocket to any host and name the page's
// origin in the request; the server accepts an upgrade only when that
// origin is the server itself (the scheme it was reached with, the host
// and port of the Host header) or one the settings allow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest Origin or Host header the check looks at; longer ones are refused.
inline constexpr size_t ORIGIN_MAX_LENGTH = 512;

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; IPv6 addresses keep their brackets
  int port = 0;        // explicit, or the scheme's default

  // "scheme://host:port" with the port always written.
  std::string text() const;
  bool operator==(const Origin&) const = default;
};

// "http://camera.local:7681" and the like: scheme http or https, a host
// name or address, an optional port; nothing else (no path, user or
// query). nullopt for anything malformed.
std::optional<Origin> parse_origin(std::string_view text);

// The Host header of a request that reached a server speaking `scheme`.
std::optional<Origin> parse_host(std::string_view host, std::string_view scheme);

enum class OriginVerdict {
  NoOrigin,    // no Origin header: not a browser, accepted
  SameOrigin,  // the server's own page
  Allowed,     // listed in the settings (or all allowed)
  Refused,     // another site, "null", or malformed
};

// The decision for one upgrade. `origin` is null when the request had no
// Origin header; `host` likewise for Host; `scheme` is how the request
// reached the server ("http" or "https"). `allowed` holds normalised
// origin texts (Origin::text()).
OriginVerdict check_origin(const std::string* origin, const std::string* host, std::string_view scheme,
                           const std::vector<std::string>& allowed, bool allow_any);
