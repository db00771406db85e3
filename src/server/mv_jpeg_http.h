// Compressed live view over plain HTTP, for the clients that know no
// WebSocket: GET /stream.mjpeg (a multipart/x-mixed-replace stream of
// JPEGs, one part per live frame at the viewer's own pace) and GET
// /snapshot.jpg (the JPEG of one live frame that comes after the request).
//
// The door (mv_http_gate.cpp) routes the two paths here once the request
// has passed its checks (Host, origin, credentials); the query string gives
// quality, scale and, for the stream, a frame-rate cap (parse_jpeg_query).
// Each viewer joins the live view's encoded frames (JpegFrames) as kind
// MJPEG or SNAPSHOT, so live view counts it as a listener and the camera's
// local streaming follows it, and leaves on whatever path its connection
// closes by.
//
// A stream viewer writes one part (its boundary line, headers, the JPEG)
// whole before it looks at the next frame, chunk after chunk, each as the
// connection takes it, and then takes the newest encoded frame of its
// variant, skipping those it was too slow for; with fps=F it starts a part
// at most every 1/F s. A viewer that stops reading is cut once it has made
// no progress for the streaming sessions' stall time (5 s). The stream is
// exempt from lws's own HTTP time-outs and holds no header table.
//
// A snapshot waits at most a bounded time (3 s) for the JPEG of a live
// frame published after it came; it is answered 503 with Retry-After when
// live view is not available (the camera state) or no frame came in time.
//
// Threads: service thread only (lws callbacks, the per-pass step, lws
// timers).
#pragma once

#include <libwebsockets.h>

class mvWSSLiveViewProtocol;

inline constexpr const char* MJPEG_PATH = "/stream.mjpeg";
inline constexpr const char* SNAPSHOT_PATH = "/snapshot.jpg";

// The reasons of a 503, as the client reads them.
inline constexpr const char* JPEG_NOT_AVAILABLE = "live view is not available";
inline constexpr const char* JPEG_NO_FRAME = "no frame from the camera in time";

// The live view whose encoded frames are served (its jpeg_frames() and
// live_availability()); before it is attached both endpoints answer 503.
// `live_view` must outlive the lws context. Reads the snapshot wait's test
// seam (MV_WSS_TEST_SNAPSHOT_WAIT_MS, milliseconds; the program never sets
// it).
void jpeg_http_attach(mvWSSLiveViewProtocol* live_view);

// The routes' answers (`method` as lws_http_get_uri_and_method gives it,
// GET only; HEAD and the rest get 405); the result is the callback's.
int jpeg_http_stream(lws* wsi, int method);
int jpeg_http_snapshot(lws* wsi, int method);

// Once per service-loop pass, after live view's consumer step (which
// publishes the encoded frames): asks a writable callback for each viewer
// waiting for a frame when new ones were published, and for each waiting
// snapshot once live view is known not to be available.
void jpeg_http_step();

// The "http" callback's share of the viewers' events: the writable
// callback writes on; LWS_CALLBACK_CLOSED_HTTP and LWS_CALLBACK_WSI_DESTROY
// let a viewer go (`handled` stays false for them, the caller goes on with
// the event). `handled` false for every other connection.
int jpeg_http_event(lws* wsi, lws_callback_reasons reason, bool& handled);
