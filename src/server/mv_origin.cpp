#include "mv_origin.h"

#include <algorithm>
#include <charconv>

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Characters of a registered host name (letters, digits and the unreserved
// and sub-delimiter marks of a URI host). Percent escapes are not taken:
// no browser sends them in an origin.
bool is_name_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_v6_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host[:port]" into `out` (scheme already set). Ports 1-65535, decimal.
bool parse_authority(std::string_view a, Origin& out) {
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = a.substr(0, close + 1);
    if (!std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return is_v6_char(c); })) return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return is_name_char(c); }))
      return false;
  }
  out.host = lower(host);
  out.port = default_port(out.scheme);
  if (!port.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return false;
    out.port = value;
  }
  return true;
}

}  // namespace

std::string Origin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<Origin> parse_origin(std::string_view text) {
  if (text.empty() || text.size() > ORIGIN_MAX_LENGTH) return std::nullopt;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(text.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  if (!parse_authority(text.substr(sep + 3), o)) return std::nullopt;
  return o;
}

std::optional<Origin> parse_host(std::string_view host, std::string_view scheme) {
  if (host.empty() || host.size() > ORIGIN_MAX_LENGTH) return std::nullopt;
  Origin o;
  o.scheme = std::string(scheme);
  if (!parse_authority(host, o)) return std::nullopt;
  return o;
}

OriginVerdict check_origin(const std::string* origin, const std::string* host, std::string_view scheme,
                           const std::vector<std::string>& allowed, bool allow_any) {
  if (origin == nullptr) return OriginVerdict::NoOrigin;
  // "null" (sandboxed frames, file: pages) is no origin anyone can vouch
  // for; like every unparsable value it is refused even when all origins
  // are allowed, since no page of a real site sends it.
  const std::optional<Origin> o = parse_origin(*origin);
  if (!o) return OriginVerdict::Refused;
  if (host != nullptr) {
    const std::optional<Origin> h = parse_host(*host, scheme);
    if (h && *h == *o) return OriginVerdict::SameOrigin;
  }
  if (allow_any) return OriginVerdict::Allowed;
  if (std::find(allowed.begin(), allowed.end(), o->text()) != allowed.end()) return OriginVerdict::Allowed;
  return OriginVerdict::Refused;
}
