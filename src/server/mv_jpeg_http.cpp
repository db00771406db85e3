#include "mv_jpeg_http.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "mv_jpeg_frames.h"
#include "mv_jpeg_part.h"
#include "mv_jpeg_request.h"
#include "mv_liveview_protocol.h"
#include "mv_log_levels.h"
#include "mv_metrics.h"
#include "mv_peer_watch.h"
#include "mv_request_text.h"
#include "mv_socket_tuning.h"
#include "mv_streaming_protocol.h"
#include "mv_text_answer.h"
#include "mv_time.h"
#include "mvr_log.h"

namespace {

using Availability = mvWSSLiveViewProtocol::LiveAvailability;

// The snapshot's wait for a frame, and its test seam.
constexpr int SNAPSHOT_WAIT_MS = 3000;
constexpr const char* SNAPSHOT_WAIT_ENV = "MV_WSS_TEST_SNAPSHOT_WAIT_MS";
constexpr long MAX_SNAPSHOT_WAIT_MS = 60000;
// Seconds a client is asked to wait before it tries again after a 503.
constexpr const char* RETRY_AFTER = "1";

struct HttpViewer;

// An lws timer of one viewer: the snapshot's deadline, or the moment the
// stream's frame-rate cap lets it start its next part.
struct ViewerTimer {
  lws_sorted_usec_list_t sul{};  // first member: the timer callback finds the viewer from it
  HttpViewer* owner = nullptr;
  bool scheduled = false;
};

struct HttpViewer {
  lws* wsi = nullptr;
  JpegViewerKind kind = JpegViewerKind::MJPEG;
  JpegFrames::Viewer* place = nullptr;  // its place in its variant; null once it left
  int max_fps = 0;
  // Has nothing to write until a new frame is published (the per-pass
  // step then asks for its writable callback).
  bool waiting = false;
  bool timed_out = false;     // a snapshot whose wait is over
  bool passed_stale = false;  // a stale frame was passed over for the next part
  uint64_t next_part_us = 0;  // the frame-rate cap: the earliest start of the next part
  PartWriter part;
  ViewerTimer timer;
  mv_ws::PeerWatch watch;  // a client that left while lws holds bytes for it is dropped
};

// Main thread only.
mvWSSLiveViewProtocol* g_live = nullptr;
int g_snapshot_wait_ms = SNAPSHOT_WAIT_MS;
uint64_t g_seen_published = 0;
std::unordered_map<lws*, std::unique_ptr<HttpViewer>> g_viewers;

Availability availability() { return g_live != nullptr ? g_live->live_availability() : Availability::NOT_ALLOWED; }

// ---------------------------------------------------------------------------
// Timers and the stall time

void on_timer(lws_sorted_usec_list_t* sul) {
  auto* t = reinterpret_cast<ViewerTimer*>(sul);
  t->scheduled = false;
  HttpViewer& v = *t->owner;
  if (v.kind == JpegViewerKind::SNAPSHOT) v.timed_out = true;
  v.waiting = false;
  lws_callback_on_writable(v.wsi);
}

void schedule(HttpViewer& v, uint64_t after_us) {
  if (v.timer.scheduled) lws_sul_cancel(&v.timer.sul);
  v.timer.owner = &v;
  v.timer.scheduled = true;
  lws_sul_schedule(lws_get_context(v.wsi), 0, &v.timer.sul, on_timer, static_cast<lws_usec_t>(after_us));
}

void cancel_timer(HttpViewer& v) {
  if (v.timer.scheduled) lws_sul_cancel(&v.timer.sul);
  v.timer.scheduled = false;
}

// A viewer with bytes to write that gets no writable callback for the
// stall time has a client that stopped reading; lws then closes it. Each
// writable callback is progress and starts the time again.
void await_progress(lws* wsi) {
  lws_callback_on_writable(wsi);
  lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, StreamingSession::stall_timeout_s());
}

void nothing_to_write(lws* wsi) { lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0); }

// ---------------------------------------------------------------------------
// Joining and leaving

void leave_frames(HttpViewer& v) {
  if (v.place == nullptr || g_live == nullptr) return;
  g_live->jpeg_frames().leave(v.place);
  v.place = nullptr;
}

void forget(lws* wsi) {
  const auto it = g_viewers.find(wsi);
  if (it == g_viewers.end()) return;
  cancel_timer(*it->second);
  leave_frames(*it->second);
  g_viewers.erase(it);
}

// The query as lws hands it over: each argument percent-decoded in a
// fragment of its own, joined again with '&'. Copies at most one byte more
// than a query may have, so parse_jpeg_query refuses a longer one as too
// long without it ever being read whole.
std::string read_query(lws* wsi) {
  std::string query;
  char fragment[JPEG_QUERY_MAX_BYTES + 2];
  for (int i = 0; query.size() <= JPEG_QUERY_MAX_BYTES; ++i) {
    // -1: no such fragment, or one too long for the buffer.
    const int n = lws_hdr_copy_fragment(wsi, fragment, sizeof fragment, WSI_TOKEN_HTTP_URI_ARGS, i);
    if (n < 0) {
      if (lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_URI_ARGS, i) > 0)
        query.append(JPEG_QUERY_MAX_BYTES + 1, '?');  // too long, whatever it says
      break;
    }
    if (i > 0) query += '&';
    query.append(fragment, static_cast<size_t>(n));
  }
  if (query.size() > JPEG_QUERY_MAX_BYTES + 1) query.resize(JPEG_QUERY_MAX_BYTES + 1);
  return query;
}

// A short text answer (none for an empty reason); the connection goes on
// for the next request.
int answer(lws* wsi, unsigned int status, const std::string& reason) {
  const std::string text = reason.empty() ? reason : reason + "\n";
  int r = 0;
  if (status == HTTP_STATUS_SERVICE_UNAVAILABLE)
    r = write_text_answer(wsi, status, text, WSI_TOKEN_HTTP_RETRY_AFTER, RETRY_AFTER);
  else if (status == HTTP_STATUS_METHOD_NOT_ALLOWED)
    r = write_text_answer(wsi, status, text, WSI_TOKEN_HTTP_ALLOW, "GET");
  else
    r = write_text_answer(wsi, status, text);
  if (r < 0) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

// The stream's response headers; its parts follow as frames come.
bool write_stream_headers(lws* wsi) {
  unsigned char buf[LWS_PRE + 1024];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  return lws_add_http_common_headers(wsi, HTTP_STATUS_OK, MJPEG_CONTENT_TYPE, LWS_ILLEGAL_HTTP_CONTENT_LEN, &p, end) ==
             0 &&
         add_jpeg_headers(wsi, nullptr, &p, end) && lws_finalize_write_http_header(wsi, start, &p, end) == 0;
}

int begin(lws* wsi, int method, JpegViewerKind kind) {
  // A request while this connection's answer is still going out: nothing
  // good can come of it.
  if (g_viewers.count(wsi) != 0) return -1;
  // HEAD among them: its answer carries no body.
  if (method != LWSHUMETH_GET) return answer(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, "");
  JpegRequest request;
  if (const auto reason = parse_jpeg_query(read_query(wsi), request))
    return answer(wsi, HTTP_STATUS_BAD_REQUEST, *reason);
  // Whether live view is available is known once the viewer has joined:
  // live view reads the camera state for the first viewer of any kind.
  if (g_live == nullptr) return answer(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE, JPEG_NOT_AVAILABLE);
  std::string reason;
  JpegFrames::Viewer* place = g_live->jpeg_frames().join(request.settings, kind, reason);
  if (place == nullptr) return answer(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE, reason);
  auto v = std::make_unique<HttpViewer>();
  v->wsi = wsi;
  v->kind = kind;
  v->place = place;
  v->max_fps = kind == JpegViewerKind::MJPEG ? request.max_fps : 0;
  v->waiting = true;
  v->watch.only_while_full = true;
  HttpViewer& viewer = *v;
  g_viewers.emplace(wsi, std::move(v));
  if (kind == JpegViewerKind::MJPEG) {
    if (!write_stream_headers(wsi)) return -1;  // the close lets it go
    // No lws time-out and no header table for the life of the stream
    // (lws closes a connection that holds one for minutes). An HTTP/2
    // stream is also marked as one that lives on, for its connection's
    // time-outs.
    if (lws_get_network_wsi(wsi) != wsi) {
      lws_http_mark_sse(wsi);
    } else {
      lws_http_headers_detach(wsi);
      nothing_to_write(wsi);
    }
    // The kernel keeps little unsent, so a slow viewer skips here, to the
    // newest frame, instead of reading parts that waited in its socket.
    if (mv_ws::bound_unsent_bytes(wsi, mv_ws::MIN_UNSENT_BYTES) == mv_ws::UnsentBound::FAILED)
      logMsg(mv_log::WARN, fmtToString("%s: cannot bound the unsent bytes of the stream to %s: %s", __func__,
                                       mv_request::peer_address(wsi).c_str(), std::strerror(errno)));
    return 0;
  }
  schedule(viewer, static_cast<uint64_t>(g_snapshot_wait_ms) * 1000u);
  // Should the answer never get out, lws closes the connection after this.
  lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, g_snapshot_wait_ms / 1000 + 1 + StreamingSession::stall_timeout_s());
  return 0;
}

// ---------------------------------------------------------------------------
// Writing


// The encoder works one frame ahead of each viewer: once a viewer has
// taken a frame, it encodes the next. A viewer the frame-rate cap holds
// back then finds that frame as old as its wait; one captured more than
// half the viewer's interval ago is passed over (once per part), so the
// part shows the camera as it is now: the encoder is on a newer frame
// already, and the viewer's schedule absorbs the wait.
bool stale(const EncodedFrame& f, uint64_t interval_us) {
  return f.capture_ns != 0 && mv_time::realtime_ns() > f.capture_ns + interval_us * 1000u / 2;
}

// The stream's next part: false when it must wait (for a frame, or for
// the frame-rate cap's timer).
bool start_next_part(HttpViewer& v) {
  const uint64_t now = mv_metrics::now_us();
  if (v.max_fps > 0 && now < v.next_part_us) {
    schedule(v, v.next_part_us - now);
    nothing_to_write(v.wsi);
    return false;
  }
  EncodedPtr f = g_live != nullptr && v.place != nullptr ? g_live->jpeg_frames().take(v.place) : nullptr;
  if (!f) {
    v.waiting = true;
    nothing_to_write(v.wsi);
    return false;
  }
  const uint64_t interval = v.max_fps > 0 ? 1000000u / static_cast<uint64_t>(v.max_fps) : 0;
  if (interval > 0 && !v.passed_stale && stale(*f, interval)) {
    v.passed_stale = true;
    mv_metrics::jpeg_viewer_skipped(mv_metrics::JPEG_MJPEG, 1);
    v.waiting = true;
    nothing_to_write(v.wsi);
    return false;
  }
  v.passed_stale = false;
  // Parts start on a schedule of one per interval, so a short wait for a
  // frame does not lower the rate (two parts never start within half an
  // interval); the first part, and one after a longer wait, start it
  // anew.
  if (interval > 0)
    v.next_part_us = (v.next_part_us != 0 && now <= v.next_part_us + interval / 2 ? v.next_part_us : now) + interval;
  std::string head = mjpeg_part_head(*f);
  v.part.start(std::move(f), std::move(head), MJPEG_PART_TAIL);
  return true;
}

// Writes what the socket takes of the viewer's part: -1 when the
// connection failed, 0 when the rest waits for the socket to drain, 1 once
// the whole part is sent.
int write_part(lws* wsi, HttpViewer& v, bool last) {
  switch (v.part.write(wsi, last)) {
    case PartWriter::Result::FAILED:
      return -1;
    case PartWriter::Result::CHOKED:
      await_progress(wsi);
      return 0;
    case PartWriter::Result::DONE:
      break;
  }
  return 1;
}

int write_stream(lws* wsi, HttpViewer& v) {
  if (!v.part.active() && !start_next_part(v)) return 0;
  if (const int r = write_part(wsi, v, false); r <= 0) return r;
  mv_metrics::jpeg_frame_sent(mv_metrics::JPEG_MJPEG, v.part.size());
  v.part.reset();
  // The next part in a callback of its own, so other connections get
  // their turn in between.
  await_progress(wsi);
  return 0;
}

// The snapshot's headers and JPEG once a frame came, or its 503.
int write_snapshot(lws* wsi, HttpViewer& v) {
  if (!v.part.active()) {
    EncodedPtr f = g_live != nullptr && v.place != nullptr ? g_live->jpeg_frames().take(v.place) : nullptr;
    if (!f) {
      const bool refused = availability() == Availability::NOT_ALLOWED;
      if (!refused && !v.timed_out) {
        v.waiting = true;
        return 0;
      }
      forget(wsi);
      return answer(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE, refused ? JPEG_NOT_AVAILABLE : JPEG_NO_FRAME);
    }
    // It has its frame: no longer a viewer waiting for one.
    cancel_timer(v);
    leave_frames(v);
    unsigned char buf[LWS_PRE + 1024];
    unsigned char* start = buf + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = buf + sizeof buf;
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, JPEG_CONTENT_TYPE, f->jpeg_size(), &p, end) != 0 ||
        !add_jpeg_headers(wsi, f.get(), &p, end) || lws_finalize_write_http_header(wsi, start, &p, end) != 0)
      return -1;
    v.part.start(std::move(f), std::string(), {});
  }
  if (const int r = write_part(wsi, v, true); r <= 0) return r;
  mv_metrics::jpeg_frame_sent(mv_metrics::JPEG_SNAPSHOT, v.part.size());
  forget(wsi);
  nothing_to_write(wsi);
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int snapshot_wait_ms() {
  const char* v = std::getenv(SNAPSHOT_WAIT_ENV);
  if (v == nullptr) return SNAPSHOT_WAIT_MS;
  const long ms = std::strtol(v, nullptr, 10);
  return ms > 0 && ms <= MAX_SNAPSHOT_WAIT_MS ? static_cast<int>(ms) : SNAPSHOT_WAIT_MS;
}

}  // namespace

void jpeg_http_attach(mvWSSLiveViewProtocol* live_view) {
  g_live = live_view;
  g_snapshot_wait_ms = snapshot_wait_ms();
  g_seen_published = live_view != nullptr ? live_view->jpeg_frames().published() : 0;
}

bool jpeg_http_answering(lws* wsi) { return g_viewers.count(wsi) != 0; }

int jpeg_http_stream(lws* wsi, int method) { return begin(wsi, method, JpegViewerKind::MJPEG); }

int jpeg_http_snapshot(lws* wsi, int method) { return begin(wsi, method, JpegViewerKind::SNAPSHOT); }

void jpeg_http_step() {
  if (g_live == nullptr || g_viewers.empty()) return;
  const uint64_t published = g_live->jpeg_frames().published();
  const bool fresh = published != g_seen_published;
  g_seen_published = published;
  const bool refused = availability() == Availability::NOT_ALLOWED;
  for (auto& [wsi, v] : g_viewers) {
    if (mv_ws::watch_peer(wsi, v->watch)) continue;
    if (!v->waiting || !(fresh || (refused && v->kind == JpegViewerKind::SNAPSHOT))) continue;
    v->waiting = false;
    lws_callback_on_writable(wsi);
  }
}

int jpeg_http_event(lws* wsi, lws_callback_reasons reason, bool& handled) {
  handled = false;
  switch (reason) {
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      const auto it = g_viewers.find(wsi);
      if (it == g_viewers.end()) return 0;
      handled = true;
      HttpViewer& v = *it->second;
      if (!mv_ws::may_write(wsi, v.watch)) return 0;
      const int result = v.kind == JpegViewerKind::SNAPSHOT ? write_snapshot(wsi, v) : write_stream(wsi, v);
      // A snapshot written whole has let go of its viewer.
      const auto still = g_viewers.find(wsi);
      if (result == 0 && still != g_viewers.end()) mv_ws::after_writes(wsi, still->second->watch);
      return result;
    }
    case LWS_CALLBACK_CLOSED_HTTP:
    case LWS_CALLBACK_WSI_DESTROY:
      forget(wsi);
      return 0;
    default:
      return 0;
  }
}
