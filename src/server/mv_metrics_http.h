// The /metrics page: the operating figures as a Prometheus text page,
// written by the "http" protocol entry's callback (the page is made on
// each request, not served from a file).
//
// The mount that routes /metrics to the callback carries the same
// authentication setting as the file mount, so lws asks for the
// credentials first when they are on; the origin check concerns only
// WebSocket upgrades.
//
// Threads: main thread only (lws callbacks and start-up).
#pragma once

#include <libwebsockets.h>

// The URL of the page.
inline constexpr const char* METRICS_PATH = "/metrics";

// Fills `mount` (zeroed first) to hand METRICS_PATH to the "http" protocol
// entry's callback, with `auth_mask` as the file mount has it, and chains
// `next` behind it. lws keeps the pointer for the context's life.
void metrics_mount(lws_http_mount& mount, const lws_http_mount* next, unsigned int auth_mask);

// The "http" callback's share of the page's events: LWS_CALLBACK_HTTP for
// the mount starts an answer, LWS_CALLBACK_HTTP_WRITEABLE writes it on,
// LWS_CALLBACK_CLOSED_HTTP forgets a connection gone before it finished.
// `handled` is false for events of other requests (file serving), which the
// caller passes on; otherwise the result is the callback's.
int metrics_http_event(lws* wsi, lws_callback_reasons reason, bool& handled);
