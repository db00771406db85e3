/*
 * Decides whether a request's Host names this machine and answers those whose Host does not. The
 * header's text goes through host_name_of, which cuts off the port and normalises the name, and
 * check_host then compares the result with the policy and the machine's own names. Both lists are
 * filled by host_check_configure; until it has run, only IP literals and "localhost" pass.
 * host_refuse keeps nothing from host_allowed but judges the same headers again to choose between
 * 400 and 421.
 */
#include "mv_host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "mv_config.h"
#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "mv_text_answer.h"
#include "mv_request_text.h"
#include "mvr_log.h"

namespace {

using mv_request::header;
using mv_request::peer_address;

// A Host longer than this is no name of the camera's (253 for the name,
// ":65535" for the port; a bracketed IPv6 literal with a zone is shorter).
constexpr size_t HOST_MAX_LENGTH = 260;

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// An empty port ("name:") is allowed by the URI syntax but sent by no
// client; refused with everything else that is not 0-65535.
bool port_valid(std::string_view port) {
  // The order keeps std::stoi from throwing: it sees one to five digits, at most 99999, which fits
  // an int. "65536" gets that far and fails the last test.
  return all_digits(port) && port.size() <= 5 && std::stoi(std::string(port)) <= 65535;
}

// "[v6]" or "[v6%zone]" (the zone as browsers write it, "%25" escaped or
// not); the text between the brackets.
bool ipv6_literal_valid(std::string_view inside) {
  std::string_view addr = inside;
  const size_t pct = inside.find('%');
  if (pct != std::string_view::npos) {
    addr = inside.substr(0, pct);
    std::string_view zone = inside.substr(pct + 1);
    // "fe80::1%25eth0" and "fe80::1%eth0" both give the zone "eth0"; a bare "%25" leaves it empty
    // and is refused.
    if (zone.substr(0, 2) == "25") zone.remove_prefix(2);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](unsigned char c) {
          return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
        }))
      return false;
  }
  in6_addr a{};
  // inet_pton takes no zone and needs a terminated string, hence the cut above and the copy here.
  return inet_pton(AF_INET6, std::string(addr).c_str(), &a) == 1;
}

// Only the full four-part form counts; a short one such as "127.1" stays an ordinary name and must
// be listed to pass.
bool ipv4_literal(const std::string& name) {
  in_addr a{};
  return inet_pton(AF_INET, name.c_str(), &a) == 1;
}

}  // namespace

bool host_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (unsigned char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (std::isalnum(c) == 0 && c != '-' && c != '_') return false;
    ++label;
  }
  return label != 0;
}

std::optional<std::string> host_name_of(std::string_view host, bool& is_ip) {
  // Set first, so that it is false on every nullopt return.
  is_ip = false;
  if (host.empty() || host.size() > HOST_MAX_LENGTH) return std::nullopt;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only a port may follow the bracket: "[::1]:8080" gives "[::1]", while "[::1]x" is refused.
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !port_valid(rest.substr(1)))) return std::nullopt;
    if (!ipv6_literal_valid(host.substr(1, close - 1))) return std::nullopt;
    is_ip = true;
    return lower(host.substr(0, close + 1));
  }
  std::string_view name = host;
  // An IPv6 address without brackets fails here: "fe80::1" is split at its first colon, and ":1"
  // is no port.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!port_valid(host.substr(colon + 1))) return std::nullopt;
    name = host.substr(0, colon);
  }
  // The port is gone by now, so "cam.local.:8080" becomes "cam.local". A second trailing dot stays
  // and makes the name invalid.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!host_name_valid(name)) return std::nullopt;
  std::string n = lower(name);
  is_ip = ipv4_literal(n);
  return n;
}

HostVerdict check_host(const std::string* host, bool required, const HostPolicy& policy,
                       const std::vector<std::string>& own_names) {
  if (host == nullptr || host->empty()) return required ? HostVerdict::Missing : HostVerdict::Allowed;
  bool is_ip = false;
  const std::optional<std::string> name = host_name_of(*host, is_ip);
  // This comes before the test of `policy.any`, so a malformed Host is refused even when any name
  // is allowed.
  if (!name) return HostVerdict::Refused;
  if (is_ip || policy.any || *name == "localhost") return HostVerdict::Allowed;
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), *name) != names.end();
  };
  return listed(policy.names) || listed(own_names) ? HostVerdict::Allowed : HostVerdict::Refused;
}

std::vector<std::string> own_host_names() {
  char buf[HOST_NAME_MAX + 1] = "";
  if (gethostname(buf, sizeof buf) != 0) return {};
  // POSIX does not promise a terminator when gethostname has to cut the name short.
  buf[HOST_NAME_MAX] = '\0';
  std::string name = lower(buf);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!host_name_valid(name)) return {};
  // A host name "cam.lan" gives "cam.lan", "cam.lan.local", "cam" and "cam.local".
  std::vector<std::string> names = {name, name + ".local"};
  const size_t dot = name.find('.');
  if (dot != std::string::npos && name.substr(dot) != ".local") {
    names.push_back(name.substr(0, dot));
    names.push_back(name.substr(0, dot) + ".local");
  }
  return names;
}

// ---- The door's side ------------------------------------------------------

namespace {

// Main thread only, set before the context exists.
HostPolicy g_policy;
// Read once by host_check_configure, so a host name changed later is not noticed until that runs
// again.
std::vector<std::string> g_own_names;

// HTTP/1.0 needs no Host (no name to rebind: browsers send one anyway);
// every other request, upgrades included, does.
bool host_required(lws* wsi) {
  // An unreadable version counts as needing a Host; only an explicit "HTTP/1.0" is excused.
  const std::optional<std::string> version = header(wsi, WSI_TOKEN_HTTP, 16);
  return !(version && *version == "HTTP/1.0");
}

// Shared by host_allowed and host_refuse so that both judge by the same rule. `host_text` is for
// the log and is empty when there is no header.
HostVerdict verdict(lws* wsi, std::string& host_text) {
  const std::optional<std::string> host = header(wsi, WSI_TOKEN_HOST, HOST_MAX_LENGTH);
  host_text = host.value_or("");
  return check_host(host ? &*host : nullptr, host_required(wsi), g_policy, g_own_names);
}

constexpr const char* MISSING_TEXT = "400 Bad Request: the request has no Host header.\n";

std::string refused_text() {
  return "421 Misdirected Request: this camera does not answer to the host name in the address.\n"
         "Open it by its IP address, or add the name to allowed_hosts in the settings file (" +
         config_path() + ").\n";
}

}  // namespace

void host_check_configure(const HostPolicy& policy) {
  g_policy = policy;
  g_own_names = own_host_names();
}

bool host_allowed(lws* wsi) {
  std::string host;
  const HostVerdict v = verdict(wsi, host);
  if (v == HostVerdict::Allowed) return true;
  const std::string why = v == HostVerdict::Missing ? std::string("no Host header")
                                                    : "host \"" + mv_log_text::printable(host, mv_log_text::Quotes::REPLACE, 64) + "\" is not allowed (allowed_hosts)";
  // A rebinding page may send one request after another: summarised per address.
  const std::string peer = peer_address(wsi);
  mv_log_client::line(mv_log::INFO, "refused host", peer,
                      fmtToString("%s: refused a request from %s: %s", __func__, peer.c_str(), why.c_str()));
  return false;
}

// Call it only after host_allowed returned false: whatever is not Missing gets the 421 text, an
// allowed request included.
int host_refuse(lws* wsi) {
  std::string host;
  const bool missing = verdict(wsi, host) == HostVerdict::Missing;
  const std::string body = missing ? MISSING_TEXT : refused_text();
  const unsigned int status = missing ? HTTP_STATUS_BAD_REQUEST : 421;
  return write_text_answer(wsi, status, body);
}
