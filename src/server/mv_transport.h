// The ways into the server other than its door checks: which transports
// and HTTP versions the port speaks.
//
// HTTP/1.1 only: a camera has no use for HTTP/2, and every HTTP/2 road
// (ALPN "h2" over TLS, then a WebSocket by extended CONNECT; the "Upgrade:
// h2c" request on a plain port) would be one more road the door's checks
// must follow. So TLS offers only "http/1.1" in ALPN, an "Upgrade: h2c"
// request is answered 400 over HTTP/1.1, and lws answers the HTTP/2
// preface ("PRI * HTTP/2.0") with 403 itself (prior knowledge stays off).
//
// TLS as Mozilla's intermediate profile has it: TLS 1.2 with ECDHE and
// AEAD suites only (AES-GCM, ChaCha20-Poly1305), and TLS 1.3; no TLS 1.0
// or 1.1. Plain HTTP reaching the TLS port gets a short page saying the
// port speaks HTTPS (and one log line per peer and minute, counting the
// rest), unless -a lets plain connections in.
//
// Threads: configured by the main thread before the lws context exists,
// used by the service thread only.
#pragma once

#include <libwebsockets.h>

// The TLS suites of TLS 1.2 (OpenSSL names) and of TLS 1.3.
inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* TLS13_CIPHERS =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Fills the TLS and HTTP-version terms into the context's creation info
// (after the certificate paths and options are set). `tls`: the port
// speaks TLS; `plain_allowed`: -a lets plain connections in as well.
void transport_apply(lws_context_creation_info& info, bool tls, bool plain_allowed);

// True when this request came by a road the server does not serve:
// `upgrade` (the Upgrade header's value, null for a plain request) other
// than "websocket", a WebSocket upgrade without Sec-WebSocket-Version 13 and
// a well-formed Sec-WebSocket-Key, or plain HTTP on the TLS port.
bool transport_refused(lws* wsi, const char* upgrade);

// Answers a request transport_refused refused (400 with a short text);
// 1 when answered, -1 when the answer could not be written (hang up).
int transport_refuse(lws* wsi);
