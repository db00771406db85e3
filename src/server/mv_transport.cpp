#include "mv_transport.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "mv_log_levels.h"
#include "mv_text_answer.h"
#include "mv_request_text.h"
#include "mvr_log.h"

namespace {

using mv_request::peer_address;

// Main thread only, set before the context exists.
bool g_plain_refused = false;  // the port speaks TLS and -a was not given

// The plain-HTTP-on-the-TLS-port log line: at most one a minute, with the
// count of those left out since the last one, so a client (or a scanner)
// that keeps trying cannot flood the log.
using Clock = std::chrono::steady_clock;
constexpr Clock::duration PLAIN_LOG_INTERVAL = std::chrono::minutes(1);
Clock::time_point g_last_plain_line{};
bool g_plain_logged = false;
unsigned long g_plain_unlogged = 0;

constexpr std::string_view WEBSOCKET_HEADERS_TEXT =
    "400 Bad Request: a WebSocket upgrade needs Sec-WebSocket-Version: 13 and a Sec-WebSocket-Key (16 bytes in "
    "base64).\n";
constexpr std::string_view HTTPS_ONLY_TEXT = "400 Bad Request: this port speaks HTTPS; use https:// in the address.\n";
constexpr std::string_view HTTP1_ONLY_TEXT =
    "400 Bad Request: this server speaks HTTP/1.1 and WebSocket only; send the request without its Upgrade "
    "header.\n";

bool plain_on_tls_port(lws* wsi) { return g_plain_refused && lws_is_ssl(wsi) == 0; }

bool is_websocket_upgrade(lws* wsi) {
  char up[16] = "";
  return lws_hdr_copy(wsi, up, sizeof up, WSI_TOKEN_UPGRADE) > 0 && strcasecmp(up, "websocket") == 0;
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// What RFC 6455 asks of a client's opening handshake and every browser
// sends: version 13 and a key of 16 bytes in base64 (24 characters). lws
// checks the key only after it has bound the connection to the protocol,
// and a connection it then drops reaches the protocol's close handling
// without ever having been established; refused here, it never reaches a
// protocol.
bool websocket_headers_ok(lws* wsi) {
  char version[8] = "";
  if (lws_hdr_total_length(wsi, WSI_TOKEN_VERSION) != 2 ||
      lws_hdr_copy(wsi, version, sizeof version, WSI_TOKEN_VERSION) != 2 || std::string_view(version) != "13")
    return false;
  char key[32] = "";
  if (lws_hdr_total_length(wsi, WSI_TOKEN_KEY) != 24 || lws_hdr_copy(wsi, key, sizeof key, WSI_TOKEN_KEY) != 24)
    return false;
  const std::string_view k(key, 24);
  return std::all_of(k.begin(), k.begin() + 22, base64_char) && k.substr(22) == "==";
}

void log_plain_request(lws* wsi) {
  const Clock::time_point now = Clock::now();
  if (g_plain_logged && now - g_last_plain_line < PLAIN_LOG_INTERVAL) {
    ++g_plain_unlogged;
    return;
  }
  std::string more;
  if (g_plain_unlogged > 0) more = fmtToString(" (and %lu more since the last such line)", g_plain_unlogged);
  logMsg(mv_log::INFO, fmtToString("%s: plain HTTP from %s on the TLS port: answered 400%s", __func__,
                                   peer_address(wsi).c_str(), more.c_str()));
  g_plain_logged = true;
  g_last_plain_line = now;
  g_plain_unlogged = 0;
}

}  // namespace

void transport_apply(lws_context_creation_info& info, bool tls, bool plain_allowed) {
  g_plain_refused = tls && !plain_allowed;
  if (!tls) return;
  info.alpn = "http/1.1";
  info.ssl_cipher_list = TLS12_CIPHERS;
  info.tls1_3_plus_cipher_list = TLS13_CIPHERS;
  info.ssl_options_set = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_RENEGOTIATION;
  // Without -a lws would reset a plain connection; with these it reads the
  // request, the "http" entry answers it (transport_refuse), and should
  // anything slip by, lws redirects to https rather than serve it.
  if (g_plain_refused)
    info.options |= LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS;
}

bool transport_refused(lws* wsi, const char* upgrade) {
  if (plain_on_tls_port(wsi)) return true;
  if (upgrade == nullptr) return false;
  return strcasecmp(upgrade, "websocket") != 0 || !websocket_headers_ok(wsi);
}

int transport_refuse(lws* wsi) {
  if (plain_on_tls_port(wsi)) {
    log_plain_request(wsi);
    return write_text_answer(wsi, HTTP_STATUS_BAD_REQUEST, HTTPS_ONLY_TEXT);
  }
  if (!is_websocket_upgrade(wsi)) return write_text_answer(wsi, HTTP_STATUS_BAD_REQUEST, HTTP1_ONLY_TEXT);
  return write_text_answer(wsi, HTTP_STATUS_BAD_REQUEST, WEBSOCKET_HEADERS_TEXT);
}
