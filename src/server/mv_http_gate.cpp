#include "mv_http_gate.h"

#include <cstring>
#include <optional>
#include <string>

#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "mv_metrics_http.h"
#include "mv_origin.h"
#include "mv_service_wake.h"
#include "mvr_log.h"

namespace {

// Main thread only, set before the context exists.
ServerConfig g_config;
Credentials* g_credentials = nullptr;
AuthThrottle g_throttle;

constexpr const char* REALM = "Basic realm=\"mv_wss\", charset=\"UTF-8\"";

// A header's value, or nullopt when the request has none. A value longer
// than `max` comes back as `max` + 1 marker bytes, which every check
// refuses, so nothing of unbounded size is copied.
std::optional<std::string> header(lws* wsi, lws_token_indexes token, size_t max) {
  const int len = lws_hdr_total_length(wsi, token);
  if (len <= 0) return std::nullopt;
  if (static_cast<size_t>(len) > max) return std::string(max + 1, '?');
  std::string v(static_cast<size_t>(len) + 1, '\0');
  const int n = lws_hdr_copy(wsi, v.data(), len + 1, token);
  if (n < 0) return std::string(max + 1, '?');
  v.resize(static_cast<size_t>(n));
  return v;
}

// The peer's address as people write it: an IPv4 client of the dual-stack
// listener without its "::ffff:" mapping prefix.
std::string peer_of(lws* wsi) {
  char buf[64] = "";
  if (lws_get_peer_simple(wsi, buf, sizeof buf) == nullptr) return "unknown";
  std::string_view p = buf;
  constexpr std::string_view mapped = "::ffff:";
  if (p.substr(0, mapped.size()) == mapped && p.find('.') != std::string_view::npos) p.remove_prefix(mapped.size());
  return std::string(p);
}

// Answers the upgrade request itself (401 or 403, no body); lws then
// closes the connection.
int refuse(lws* wsi, unsigned int status) {
  unsigned char buf[LWS_PRE + 512];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  if (lws_add_http_header_status(wsi, status, &p, end) != 0) return -1;
  if (status == HTTP_STATUS_UNAUTHORIZED &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_WWW_AUTHENTICATE,
                                   reinterpret_cast<const unsigned char*>(REALM),
                                   static_cast<int>(std::strlen(REALM)), &p, end) != 0)
    return -1;
  if (lws_add_http_header_content_length(wsi, 0, &p, end) != 0) return -1;
  if (lws_finalize_http_header(wsi, &p, end) != 0) return -1;
  if (lws_write(wsi, start, static_cast<size_t>(p - start), LWS_WRITE_HTTP_HEADERS) < 0) return -1;
  return 1;
}

bool origin_ok(lws* wsi) {
  const std::optional<std::string> origin = header(wsi, WSI_TOKEN_ORIGIN, ORIGIN_MAX_LENGTH);
  const std::optional<std::string> host = header(wsi, WSI_TOKEN_HOST, ORIGIN_MAX_LENGTH);
  const char* scheme = lws_is_ssl(wsi) ? "https" : "http";
  const OriginVerdict v = check_origin(origin ? &*origin : nullptr, host ? &*host : nullptr, scheme,
                                       g_config.allowed_origins, g_config.allow_any_origin);
  if (v != OriginVerdict::Refused) return true;
  const std::string protocol = header(wsi, WSI_TOKEN_PROTOCOL, 128).value_or("");
  using mv_log_text::printable;
  const std::string peer = peer_of(wsi);
  mv_log_client::line(mv_log::WARN, "refused origin", peer,
                      fmtToString("%s: refused \"%s\" from %s: origin \"%s\" is not allowed", __func__,
                                  printable(protocol, mv_log_text::Quotes::REPLACE).c_str(), peer.c_str(),
                                  printable(origin.value_or(""), mv_log_text::Quotes::REPLACE).c_str()));
  return false;
}

// The credentials check shared by upgrades and plain requests; logs a
// refusal of given credentials (a request without any is the browser's
// first try and not worth a line).
bool credentials_ok(lws* wsi, const std::string& user_password, bool given) {
  const std::string peer = peer_of(wsi);
  const auto now = AuthThrottle::Clock::now();
  if (g_throttle.blocked(peer, now)) return false;
  if (!given) return false;
  if (g_credentials->verify(user_password)) {
    g_throttle.succeeded(peer);
    return true;
  }
  g_throttle.failed(peer, now);
  logMsg(mv_log::WARN, fmtToString("%s: wrong credentials from %s", __func__, peer.c_str()));
  return false;
}

int confirm_upgrade(lws* wsi) {
  if (!origin_ok(wsi)) return refuse(wsi, HTTP_STATUS_FORBIDDEN);
  if (g_credentials == nullptr) return 0;
  // Anything but well-formed Basic credentials counts as none given: it
  // is no password guess, so it does not make the address wait.
  const std::optional<std::string> auth = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, 1024);
  const std::string pair = auth ? Credentials::decode_basic(*auth) : std::string();
  if (!credentials_ok(wsi, pair, !pair.empty())) return refuse(wsi, HTTP_STATUS_UNAUTHORIZED);
  return 0;
}

}  // namespace

void http_gate_configure(const ServerConfig& config, Credentials* credentials) {
  g_config = config;
  g_credentials = credentials;
  g_throttle = AuthThrottle{};
}

int callback_http_gate(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: return confirm_upgrade(wsi);
    case LWS_CALLBACK_RAW_RX_FILE:  // the service loop's wake-up watch
      service_wake_drain(wsi);
      return 0;
    case LWS_CALLBACK_VERIFY_BASIC_AUTHORIZATION:
      // lws asks only when the mount requires credentials; non-zero lets
      // the request through, 0 answers 401.
      if (g_credentials == nullptr || in == nullptr) return 0;
      return credentials_ok(wsi, std::string(static_cast<const char*>(in), len), true) ? 1 : 0;
    default: {
      bool handled = false;
      const int r = metrics_http_event(wsi, reason, handled);
      return handled ? r : lws_callback_http_dummy(wsi, reason, user, in, len);
    }
  }
}
