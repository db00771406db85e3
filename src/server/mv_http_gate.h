// The "http" protocol entry: lws's own file serving behind the server's
// door checks.
//
// Every WebSocket upgrade (all five sub-protocols) passes the origin check
// and, when a credentials file is configured, the credentials check; plain
// HTTP requests get the credentials check through lws's Basic
// authentication of the mount, whose verdict this callback gives. A refused
// upgrade is answered 403 (origin) or 401 (credentials) and logged once.
//
// Threads: the callback runs on the main thread; the
// settings are installed before the lws context exists.
#pragma once

#include <libwebsockets.h>

#include "mv_config.h"
#include "mv_credentials.h"

// Installs the settings the checks use. `credentials` may be null (no
// authentication); it must outlive the lws context.
void http_gate_configure(const ServerConfig& config, Credentials* credentials);

// The callback of table entry 0.
int callback_http_gate(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
