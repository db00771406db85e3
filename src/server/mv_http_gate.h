// The "http" protocol entry: the server's door, and behind it every HTTP
// answer (the web page's files, the /metrics page and the live pictures,
// /stream.mjpeg and /snapshot.jpg).
//
// Every WebSocket upgrade (all five sub-protocols) passes the origin check
// and, when a credentials file is configured, the credentials check; so
// does every plain HTTP request, which the one mount ("/", a callback
// mount of this entry) hands to this callback; the live pictures get the
// origin check too (a page elsewhere must not read them with the user's
// credentials). A refused upgrade is
// answered 403 (origin), 401 (credentials) or 503 with Retry-After (its
// credentials are being checked, or too many are); a refused request 401
// or 503 likewise.
//
// The slow password hash runs on the authentication worker
// (mv_auth_door.h): an HTTP request whose credentials need it waits
// without holding the service loop and is answered when the verdict comes
// back; an upgrade cannot wait in lws's callback, so it is answered 503
// with Retry-After while its pair is checked (the page's connections
// retry by themselves; the page, loaded first with the same credentials,
// has them verified already).
//
// Threads: the callback runs on the main thread; the settings are
// installed before the lws context exists, the worker started once it
// exists and stopped before it goes.
#pragma once

#include <libwebsockets.h>

#include "mv_config.h"
#include "mv_credentials.h"

// Installs the settings the checks use. `credentials` may be null (no
// authentication); it must outlive the lws context.
void http_gate_configure(const ServerConfig& config, Credentials* credentials);

// Starts the authentication worker, which wakes the service loop
// (service_wake) with its verdicts; nothing to start without credentials.
void http_gate_start();

// Stops and joins the worker; before the context is destroyed.
void http_gate_stop();

// Once per service-loop pass: takes the worker's verdicts and asks a
// writable callback for each waiting request whose verdict came, which
// answers it there. Takes nothing while no pair is being checked.
void http_gate_deliver_verdicts();

// The callback of table entry 0.
int callback_http_gate(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
