// The Host check against DNS rebinding.
//
// A web page on a name the attacker controls (evil.example) can have that
// name resolve to the camera's address a moment after the page loaded:
// the browser then sends the page's requests to the camera, same-origin as
// far as it knows, with "Host: evil.example". A request is served only when
// its Host names the camera: an IP literal (v4, or v6 in brackets), with or
// without a port; "localhost"; the machine's own host name, also with
// ".local"; or a name of the settings key `allowed_hosts` ("*": any name).
// Anything else gets 421 Misdirected Request with a page naming the key;
// an HTTP/1.1 request (every WebSocket upgrade is one) without Host gets
// 400.
//
// Threads: configured by the main thread before the lws context exists,
// used by the service thread only.
#pragma once

#include <libwebsockets.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the check allows besides IP literals and "localhost".
struct HostPolicy {
  std::vector<std::string> names;  // lower case, no trailing dot
  bool any = false;                // "*" in allowed_hosts
};

enum class HostVerdict {
  Allowed,
  Missing,  // no Host header where HTTP/1.1 needs one
  Refused,  // a malformed Host, or a name nobody allowed
};

// The name part of a Host value ("name" of "name:port", lower case, one
// trailing dot dropped; an IP literal as written), or nullopt when the
// value is no host[:port] at all. `is_ip` says whether it is an IP literal.
std::optional<std::string> host_name_of(std::string_view host, bool& is_ip);

// True for a name `allowed_hosts` may hold: letters, digits, '-', '_' and
// dots between non-empty labels, at most 253 characters (no port, no IP).
bool host_name_valid(std::string_view name);

// The decision. `host` is the Host header's value (null: none given);
// `required` says whether the request needs one (HTTP/1.1); `own_names`
// are the machine's names (lower case).
HostVerdict check_host(const std::string* host, bool required, const HostPolicy& policy,
                       const std::vector<std::string>& own_names);

// The machine's own names: its host name as gethostname gives it, with and
// without ".local", and its first label alike when the name has dots.
std::vector<std::string> own_host_names();

// ---- The door's side ------------------------------------------------------

// Installs the policy and reads the machine's names.
void host_check_configure(const HostPolicy& policy);

// The check of one request (a plain HTTP request or an upgrade), logged
// when it refuses.
bool host_allowed(lws* wsi);

// Answers a request host_allowed refused: 400 or 421 with a short text
// that says why and names `allowed_hosts`. Returns 1 (answered) or -1 (the
// answer could not be written: hang up).
int host_refuse(lws* wsi);
