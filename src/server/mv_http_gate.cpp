#include "mv_http_gate.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mv_auth_door.h"
#include "mv_file_server.h"
#include "mv_host_check.h"
#include "mv_jpeg_http.h"
#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "mv_metrics_http.h"
#include "mv_origin.h"
#include "mv_peer_limits.h"
#include "mv_service_wake.h"
#include "mv_transport.h"
#include "mv_request_text.h"
#include "mvr_log.h"

namespace {

using mv_request::header;
using mv_request::peer_address;

// Main thread only; the settings are set before the context exists.
ServerConfig g_config;
Credentials* g_credentials = nullptr;
std::unique_ptr<AuthDoor> g_door;

constexpr const char* REALM = "Basic realm=\"mv_wss\", charset=\"UTF-8\"";
// Seconds a client is asked to wait before it tries again after a 503.
constexpr const char* RETRY_AFTER = "1";
// A request waiting for its verdict is closed after this long should none
// come (the worker answers every job it takes, so this is a last resort).
constexpr int PENDING_VERDICT_SECONDS = 30;
// The test seam that makes every hash slower (milliseconds): tests show
// with it that the service loop goes on while a hash runs. The program
// never sets it.
constexpr const char* TEST_DELAY_ENV = "MV_WSS_TEST_AUTH_DELAY_MS";
constexpr long MAX_TEST_DELAY_MS = 60000;

// ---------------------------------------------------------------------------
// Request headers and answers

// The decoded Basic pair of the request, "" when it carries none (or
// anything but well-formed Basic credentials).
std::string basic_pair(lws* wsi) {
  const std::optional<std::string> auth = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION, 1024);
  return auth ? Credentials::decode_basic(*auth) : std::string();
}

bool add_header(lws* wsi, lws_token_indexes token, const char* value, unsigned char** p, unsigned char* end) {
  return lws_add_http_header_by_token(wsi, token, reinterpret_cast<const unsigned char*>(value),
                                      static_cast<int>(std::strlen(value)), p, end) == 0;
}

// Writes a body-less answer: the status, the challenge with 401, the
// retry hint with 503. False when it could not be written.
bool write_status(lws* wsi, unsigned int status) {
  unsigned char buf[LWS_PRE + 512];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  if (lws_add_http_header_status(wsi, status, &p, end) != 0) return false;
  if (status == HTTP_STATUS_UNAUTHORIZED && !add_header(wsi, WSI_TOKEN_HTTP_WWW_AUTHENTICATE, REALM, &p, end))
    return false;
  if (status == HTTP_STATUS_SERVICE_UNAVAILABLE && !add_header(wsi, WSI_TOKEN_HTTP_RETRY_AFTER, RETRY_AFTER, &p, end))
    return false;
  if (status == HTTP_STATUS_METHOD_NOT_ALLOWED && !add_header(wsi, WSI_TOKEN_HTTP_ALLOW, "GET, HEAD", &p, end))
    return false;
  if (lws_add_http_header_content_length(wsi, 0, &p, end) != 0) return false;
  if (lws_finalize_http_header(wsi, &p, end) != 0) return false;
  // No body follows: over HTTP/2 the headers end the stream (the flag
  // means nothing to HTTP/1.1).
  const auto kind = static_cast<lws_write_protocol>(LWS_WRITE_HTTP_HEADERS | LWS_WRITE_H2_STREAM_END);
  return lws_write(wsi, start, static_cast<size_t>(p - start), kind) >= 0;
}

// Answers an upgrade request itself; lws then closes the connection.
int refuse_upgrade(lws* wsi, unsigned int status) { return write_status(wsi, status) ? 1 : -1; }

// Answers a plain request without a body; the connection goes on.
int answer(lws* wsi, unsigned int status) {
  if (!write_status(wsi, status)) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

// `what` names the request in the refusal's log line: an upgrade's
// protocol, a request's path.
bool origin_ok(lws* wsi, const std::string& what) {
  const std::optional<std::string> origin = header(wsi, WSI_TOKEN_ORIGIN, ORIGIN_MAX_LENGTH);
  const std::optional<std::string> host = header(wsi, WSI_TOKEN_HOST, ORIGIN_MAX_LENGTH);
  const char* scheme = lws_is_ssl(wsi) ? "https" : "http";
  const OriginVerdict v = check_origin(origin ? &*origin : nullptr, host ? &*host : nullptr, scheme,
                                       g_config.allowed_origins, g_config.allow_any_origin);
  if (v != OriginVerdict::Refused) return true;
  using mv_log_text::printable;
  const std::string peer = peer_address(wsi);
  mv_log_client::line(mv_log::WARN, "refused origin", peer,
                      fmtToString("%s: refused \"%s\" from %s: origin \"%s\" is not allowed", __func__,
                                  printable(what, mv_log_text::Quotes::REPLACE).c_str(), peer.c_str(),
                                  printable(origin.value_or(""), mv_log_text::Quotes::REPLACE).c_str()));
  return false;
}

// The credentials verdict for a request or upgrade: Pass also when no
// credentials file is configured.
AuthDoor::Decision credentials_decision(lws* wsi) {
  if (g_credentials == nullptr) return {AuthDoor::Verdict::Pass, 0};
  if (!g_door) return {AuthDoor::Verdict::Busy, 0};  // before the worker starts or after it stopped
  return g_door->decide(peer_address(wsi), basic_pair(wsi));
}

// ---------------------------------------------------------------------------
// Routes: what a request that passed the door gets

struct Request {
  int method = -1;  // LWSHUMETH_GET or LWSHUMETH_HEAD; anything else is refused
  std::string path;
};

using RouteFn = int (*)(lws* wsi, const Request& request);

int metrics_route(lws* wsi, const Request& request) { return metrics_page(wsi, request.method); }
int mjpeg_route(lws* wsi, const Request& request) { return jpeg_http_stream(wsi, request.method); }
int snapshot_route(lws* wsi, const Request& request) { return jpeg_http_snapshot(wsi, request.method); }
int file_route(lws* wsi, const Request& request) { return serve_web_file(wsi, request.path); }

struct Route {
  std::string_view path;
  RouteFn answer;
  // Whether a browser's Origin must be the server or an allowed page, as
  // for the WebSocket upgrades: the camera's pictures are no page's to
  // take (a page elsewhere could read them through a canvas or a fetch
  // made with the user's credentials).
  bool checks_origin;
};
// Paths answered by the server itself; every other path is a file.
constexpr Route ROUTES[] = {
    {METRICS_PATH, metrics_route, false},
    {MJPEG_PATH, mjpeg_route, true},
    {SNAPSHOT_PATH, snapshot_route, true},
};

const Route* find_route(const std::string& path) {
  for (const Route& r : ROUTES)
    if (path == r.path) return &r;
  return nullptr;
}

int dispatch(lws* wsi, const Request& request) {
  if (request.method != LWSHUMETH_GET && request.method != LWSHUMETH_HEAD)
    return answer(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
  if (const Route* r = find_route(request.path)) return r->answer(wsi, request);
  return file_route(wsi, request);
}

// The request's method and path (the path percent-decoded by lws, the
// query left off). An HTTP/2 stream names its method in a header.
Request read_request(lws* wsi) {
  Request r;
  char* uri = nullptr;
  int uri_len = 0;
  r.method = lws_http_get_uri_and_method(wsi, &uri, &uri_len);
  if (uri != nullptr && uri_len > 0) r.path.assign(uri, static_cast<size_t>(uri_len));
  if (r.method == LWSHUMETH_COLON_PATH) {
    const std::string m = header(wsi, WSI_TOKEN_HTTP_COLON_METHOD, 16).value_or("");
    r.method = m == "GET" ? LWSHUMETH_GET : m == "HEAD" ? LWSHUMETH_HEAD : -1;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Requests waiting for the worker's verdict, by connection (an HTTP/1.1
// connection carries one request at a time).

enum class Waiting { Verdict, Pass, Refused };
struct PendingRequest {
  uint64_t ticket = 0;
  Waiting state = Waiting::Verdict;
};
std::unordered_map<lws*, PendingRequest> g_pending;

int on_http_request(lws* wsi) {
  const Request request = read_request(wsi);
  // Checks that cost no hash come before the credentials.
  if (const Route* r = find_route(request.path); r != nullptr && r->checks_origin && !origin_ok(wsi, request.path))
    return answer(wsi, HTTP_STATUS_FORBIDDEN);
  const AuthDoor::Decision d = credentials_decision(wsi);
  switch (d.verdict) {
    case AuthDoor::Verdict::Pass: return dispatch(wsi, request);
    case AuthDoor::Verdict::Refused: return answer(wsi, HTTP_STATUS_UNAUTHORIZED);
    case AuthDoor::Verdict::Busy: return answer(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
    case AuthDoor::Verdict::Pending: break;
  }
  g_pending[wsi] = PendingRequest{d.ticket, Waiting::Verdict};
  lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, PENDING_VERDICT_SECONDS);
  return 0;
}

// The writable callback of a request whose verdict came: its answer.
// `handled` false for every other connection.
int on_verdict_writable(lws* wsi, bool& handled) {
  const auto it = g_pending.find(wsi);
  handled = it != g_pending.end();
  if (!handled || it->second.state == Waiting::Verdict) return 0;
  const PendingRequest p = std::move(it->second);
  g_pending.erase(it);
  lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
  // The verdict only names a pair; what is served is decided again on the
  // request this connection holds now, whose pair must be one the door
  // has verified. Nothing is served on a verdict that belonged to another
  // request, whatever way the two met.
  if (p.state != Waiting::Pass || credentials_decision(wsi).verdict != AuthDoor::Verdict::Pass)
    return answer(wsi, HTTP_STATUS_UNAUTHORIZED);
  return dispatch(wsi, read_request(wsi));
}

// The roads and the Host come before origin and credentials: a refusal
// there says what to change, and an h2c upgrade must never pass. Checks
// that cost no hash come before the credentials.
int confirm_upgrade(lws* wsi, const char* upgrade) {
  if (transport_refused(wsi, upgrade)) return transport_refuse(wsi);
  if (!host_allowed(wsi)) return host_refuse(wsi);
  if (!origin_ok(wsi, header(wsi, WSI_TOKEN_PROTOCOL, 128).value_or("")))
    return refuse_upgrade(wsi, HTTP_STATUS_FORBIDDEN);
  switch (credentials_decision(wsi).verdict) {
    case AuthDoor::Verdict::Pass: return 0;
    case AuthDoor::Verdict::Refused: return refuse_upgrade(wsi, HTTP_STATUS_UNAUTHORIZED);
    // lws cannot hold an upgrade open while the worker hashes: the client
    // tries again and finds the verdict remembered.
    case AuthDoor::Verdict::Busy:
    case AuthDoor::Verdict::Pending: return refuse_upgrade(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
  }
  return -1;
}

std::chrono::milliseconds test_delay() {
  const char* v = std::getenv(TEST_DELAY_ENV);
  if (v == nullptr) return std::chrono::milliseconds(0);
  const long ms = std::strtol(v, nullptr, 10);
  return std::chrono::milliseconds(ms > 0 && ms <= MAX_TEST_DELAY_MS ? ms : 0);
}

}  // namespace

void http_gate_configure(const ServerConfig& config, Credentials* credentials) {
  g_config = config;
  g_credentials = credentials;
  host_check_configure(HostPolicy{config.allowed_hosts, config.allow_any_host});
}

void http_gate_start() {
  if (g_credentials == nullptr) return;
  AuthDoor::Limits limits;
  limits.extra_delay = test_delay();
  g_door = std::make_unique<AuthDoor>(*g_credentials, [] { service_wake(); }, limits);
}

void http_gate_stop() { g_door.reset(); }

void http_gate_deliver_verdicts() {
  if (!g_door) return;
  for (const AuthDoor::Outcome& o : g_door->collect()) {
    for (auto& [wsi, p] : g_pending) {
      if (p.ticket != o.ticket || p.state != Waiting::Verdict) continue;
      p.state = o.ok ? Waiting::Pass : Waiting::Refused;
      lws_callback_on_writable(wsi);
    }
  }
}

int callback_http_gate(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  // A connection that goes takes its waiting request with it, whichever
  // close path it went by (lws may reuse its address for the next one).
  if (reason == LWS_CALLBACK_WSI_DESTROY) g_pending.erase(wsi);
  // The compressed viewers leave on every close path too.
  if (reason == LWS_CALLBACK_WSI_DESTROY || reason == LWS_CALLBACK_CLOSED_HTTP) {
    bool ignored = false;
    jpeg_http_event(wsi, reason, ignored);
  }
  // Who may hold connections: the accept, each connection's life, requests with a body.
  if (int r = 0; peer_limits_event(wsi, reason, user, in, r)) return r;
  switch (reason) {
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:  // in: the Upgrade header ("websocket", "h2c")
      return confirm_upgrade(wsi, in != nullptr ? static_cast<const char*>(in) : "");
    case LWS_CALLBACK_FILTER_HTTP_CONNECTION:  // every plain HTTP request, before any mount
      if (transport_refused(wsi, nullptr)) return transport_refuse(wsi);
      return host_allowed(wsi) ? 0 : host_refuse(wsi);
    case LWS_CALLBACK_HTTP: return on_http_request(wsi);
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      bool handled = false;
      int r = on_verdict_writable(wsi, handled);
      if (handled) return r;
      r = jpeg_http_event(wsi, reason, handled);
      if (handled) return r;
      break;
    }
    case LWS_CALLBACK_CLOSED_HTTP: g_pending.erase(wsi); break;
    default: break;
  }
  bool handled = false;
  const int r = metrics_http_event(wsi, reason, handled);
  return handled ? r : lws_callback_http_dummy(wsi, reason, user, in, len);
}
