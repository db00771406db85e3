// The /metrics page: the operating figures as a Prometheus text page,
// written by the "http" protocol entry's callback (the page is made on
// each request, not served from a file).
//
// The HTTP door routes requests for the page here once their credentials
// (when they are on) have passed; the origin check concerns only
// WebSocket upgrades.
//
// Threads: main thread only (lws callbacks and start-up).
#pragma once

#include <libwebsockets.h>

// The URL of the page.
inline constexpr const char* METRICS_PATH = "/metrics";

// Starts the answer to a request for the page (`method` as
// lws_http_get_uri_and_method gives it: GET only); the result is the
// callback's.
int metrics_page(lws* wsi, int method);

// The "http" callback's share of the page's events after metrics_page:
// LWS_CALLBACK_HTTP_WRITEABLE writes the answer on,
// LWS_CALLBACK_CLOSED_HTTP forgets a connection gone before it finished.
// `handled` is false for events of other requests (file serving), which the
// caller passes on; otherwise the result is the callback's.
int metrics_http_event(lws* wsi, lws_callback_reasons reason, bool& handled);
