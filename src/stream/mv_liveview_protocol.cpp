#include "mv_liveview_protocol.h"

#include <libwebsockets.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_json.h"
#include "mv_service_wake.h"
#include "mv_log_levels.h"
#include "mvr_log.h"

namespace {

constexpr int LOCALSTREAM_LIVE = 4;
constexpr int LOCALSTREAM_OFF = 0;

}  // namespace

mvWSSLiveViewProtocol::mvWSSLiveViewProtocol(lws_protocols* entry) : NewestFrameStream(entry) {
  entry->name = NAME;
  counted_as = mv_metrics::LIVE_VIEW;
  entry->rx_buffer_size = RX_BUFFER_SIZE;
  entry->tx_packet_size = TX_PACKET_SIZE;
}

void mvWSSLiveViewProtocol::register_events() { cs_register_callback(on_liveview_event, this); }

void mvWSSLiveViewProtocol::unregister_events() { cs_unregister_callback(on_liveview_event, this); }

// ---------------------------------------------------------------------------
// Camera state and local streaming

void mvWSSLiveViewProtocol::on_liveview_event(void* handler, int reg, int value) {
  auto* self = static_cast<mvWSSLiveViewProtocol*>(handler);
  if (reg != GIGE_REG_CAMERA_STATE && reg != CS_EVENT_RESYNC) return;
  if (reg == CS_EVENT_RESYNC) {
    // A restarted Camera Server no longer streams for us.
    self->resync_pending.store(true);
    service_wake();
    return;
  }
  std::lock_guard<std::mutex> lock(self->state_mutex);
  ++self->camera_state_events;
  self->camera_state_known = true;
  self->publish_camera_state(value);
}

mvWSSLiveViewProtocol::LiveAvailability mvWSSLiveViewProtocol::live_availability() const {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (!camera_state_known) return LiveAvailability::UNKNOWN;
  return cs_is_liveview_update.load() ? LiveAvailability::ALLOWED : LiveAvailability::NOT_ALLOWED;
}

int mvWSSLiveViewProtocol::all_viewers() const {
  return active_listeners() + jpeg_.viewers(JpegViewerKind::MJPEG) + jpeg_.viewers(JpegViewerKind::SNAPSHOT);
}

void mvWSSLiveViewProtocol::first_viewer_arrived() {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    camera_state_known = false;
  }
  had_viewers = true;
  read_camera_state();
}

void mvWSSLiveViewProtocol::publish_camera_state(int value) {
  const bool allowed = value == 1 || value == 2 || value == 4;
  if (cs_is_liveview_update.exchange(allowed) != allowed) service_wake();
}

namespace {

// Runs `job` on the Camera Server worker, in order with every other
// Camera Server request the service thread made; here when no worker runs.
void on_worker(std::function<void()> job) {
  if (!cs_post_job(job)) job();
}

}  // namespace

void mvWSSLiveViewProtocol::read_camera_state() {
  on_worker([this] { read_camera_state_now(); });
}

// An event that comes while the read is under way carries a value at
// least as new as the one read, so the read value is then dropped.
void mvWSSLiveViewProtocol::read_camera_state_now() {
  uint64_t events_before = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    events_before = camera_state_events;
  }
  int value = 0;
  if (!CameraServerLink::instance()->get_reg_l(GIGE_REG_CAMERA_STATE, &value)) {
    logMsg(mv_log::ERR, fmtToString("%s: cs_get_reg_l(GIGE_REG_CAMERA_STATE) failed during state initialization",
                                "void mvWSSLiveViewProtocol::read_camera_state()"));
    value = 0;
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  if (camera_state_events == events_before) publish_camera_state(value);
  camera_state_known = true;
}

void mvWSSLiveViewProtocol::switch_on() {
  static constexpr const char* kName = __PRETTY_FUNCTION__;
  on_worker([] {
    int status = 0;
    if (!CameraServerLink::instance()->set_reg_l(GIGE_REG_LOCALSTREAM_CONTROL, LOCALSTREAM_LIVE, &status))
      logMsg(mv_log::ERR, fmtToString("%s: Could not set GIGE_REG_LOCALSTREAM_CONTROL (%d)", kName, status));
  });
  // Set even when the write fails: the next switch-off reads the register
  // and clears it only if it does hold 4.
  cs_is_liveview = true;
}

void mvWSSLiveViewProtocol::switch_off() {
  static constexpr const char* kName = __PRETTY_FUNCTION__;
  on_worker([] {
    int value = -1;
    if (!CameraServerLink::instance()->get_reg_l(GIGE_REG_LOCALSTREAM_CONTROL, &value))
      logMsg(mv_log::ERR, fmtToString("%s: cs_get_reg_l(GIGE_REG_LOCALSTREAM_CONTROL) failed", kName));
    // Another streaming mode (playback) may own the register now.
    if (value == LOCALSTREAM_LIVE) {
      int status = 0;
      if (!CameraServerLink::instance()->set_reg_l(GIGE_REG_LOCALSTREAM_CONTROL, LOCALSTREAM_OFF, &status))
        logMsg(mv_log::ERR, fmtToString("%s: Could not set GIGE_REG_LOCALSTREAM_CONTROL (%d)", kName, status));
    }
  });
  cs_is_liveview = false;
}

void mvWSSLiveViewProtocol::process_consumer() {
  // The Camera Server came back without what it was told: switch on again
  // (the camera state read with the resync follows).
  if (resync_pending.exchange(false)) cs_is_liveview = false;
  // Sessions that have stopped give up their places among the JPEG
  // viewers; an HTTP viewer that is the first of all has the camera
  // state read.
  for (WssSession* ws : sessions) {
    auto* s = static_cast<LiveViewSession*>(ws);
    if (s->state() == StreamingSession::OFF) leave_jpeg(s);
  }
  const int listeners = all_viewers();
  if (listeners > 0 && !had_viewers) first_viewer_arrived();
  const bool on = cs_is_liveview;
  const bool allowed = cs_is_liveview_update.load();
  if (listeners > 0 && !on && allowed) {
    switch_on();
  } else if (listeners != 0 && on && !allowed) {
    switch_off();
  } else if (listeners == 0 && on) {
    cs_is_liveview_update.store(false);
    switch_off();
  }
  if (listeners == 0 && had_viewers) {
    // The state kept from here on may be the one forced above: unknown
    // until the next viewer's read (or an event) says.
    had_viewers = false;
    std::lock_guard<std::mutex> lock(state_mutex);
    camera_state_known = false;
  }
  jpeg_.pump();
  NewestFrameStream::process_consumer();
}

// ---------------------------------------------------------------------------
// Connections

int mvWSSLiveViewProtocol::established(lws* wsi, WssSession** session) {
  try {
    auto* s = new LiveViewSession(this, wsi);
    add_session(s);
    *session = s;
    keep_frames_fresh(s, __PRETTY_FUNCTION__);
    if (sessions.size() == 1) read_camera_state();
    return 0;
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString("Exception establishing Live View session: %s", e.what()));
    return 1;
  }
}

int mvWSSLiveViewProtocol::receive(lws* /*wsi*/, WssSession* session, uint8_t* data, size_t len) {
  auto* s = static_cast<LiveViewSession*>(session);
  if (s == nullptr) return 0;
  // The reader needs a terminated text; lws hands over the bytes as sent.
  const std::string text(reinterpret_cast<const char*>(data), data != nullptr ? len : 0);
  JsonDoc doc;
  json_init(&doc);
  const int code = json_parse(text.c_str(), &doc);
  if (code != JSON_OK) {
    logMsg(mv_log::INFO, fmtToString("%s: JSON parse: %s", __PRETTY_FUNCTION__, json_error_text(code)));
  } else if (const char* value = json_lookup(&doc, "liveview")) {
    on_request(s, value, doc);
  }
  json_free(&doc);
  return 0;
}

// "ON" and "OFF" are prefixes: "ONLINE" asks for frames, "OFFX" stops them.
// What "ON" asks for beside (encoding, quality, scale) is checked first: a
// request that cannot be met changes nothing and is answered with its
// reason.
void mvWSSLiveViewProtocol::on_request(LiveViewSession* s, const char* value, const JsonDoc& doc) {
  if (std::strncmp(value, "ON", 2) == 0) {
    LiveRequest r;
    std::string error;
    if (auto bad = parse_live_request(doc, r)) {
      refuse(s, *bad);
      return;
    }
    if (!apply_request(s, r, error)) {
      refuse(s, error);
      return;
    }
    if (s->state() == StreamingSession::OFF) {
      s->set_state(StreamingSession::ON_REQ);
      if (all_viewers() == 1) {
        first_viewer_arrived();
        if (logLevelOn(mv_log::DEBUG))
          logTagMsg(__FILE__, __LINE__,
                    fmtToString("%s: cs_is_liveview=%d, cs_is_liveview_update=%d", __PRETTY_FUNCTION__,
                                static_cast<int>(cs_is_liveview), static_cast<int>(cs_is_liveview_update.load())));
      }
    } else if (s->state() == StreamingSession::OFF_REQ) {
      // Still finishing its frame and still counted: it simply goes on.
      s->set_state(StreamingSession::ON_FRAME);
    }
  } else if (std::strncmp(value, "OFF", 3) == 0) {
    if (s->state() == StreamingSession::ON_FRAME) {
      s->set_state(StreamingSession::OFF_REQ);
    } else if (s->state() == StreamingSession::ON_REQ || s->state() == StreamingSession::ON_IDLE) {
      s->set_state(StreamingSession::OFF);
      leave_jpeg(s);
    }
  } else {
    logMsg(mv_log::INFO, fmtToString("%s: JSON parse: %s", __PRETTY_FUNCTION__, json_error_text(JSON_OK)));
  }
}

bool mvWSSLiveViewProtocol::apply_request(LiveViewSession* s, const LiveRequest& r, std::string& error) {
  if (s->state() == StreamingSession::OFF) leave_jpeg(s);  // left over from an OFF_REQ that ended
  const bool listening = s->listening();
  if (listening && r == s->asked) return true;
  JpegFrames::Viewer* v = nullptr;
  if (r.jpeg) {
    v = jpeg_.join(r.settings, JpegViewerKind::WEBSOCKET, error);
    if (v == nullptr) return false;
  }
  if (!listening) {
    s->viewer = v;
  } else {
    // Streaming: the change waits for the frame in progress to end.
    jpeg_.leave(s->next_viewer);
    s->next_viewer = v;
    s->switch_pending = true;
  }
  s->asked = r;
  return true;
}

void mvWSSLiveViewProtocol::leave_jpeg(LiveViewSession* s) {
  jpeg_.leave(std::exchange(s->viewer, nullptr));
  jpeg_.leave(std::exchange(s->next_viewer, nullptr));
  s->switch_pending = false;
  s->asked = LiveRequest{};
}

void mvWSSLiveViewProtocol::refuse(LiveViewSession* s, const std::string& reason) {
  logMsg(mv_log::INFO, fmtToString("%s: Live View request refused: %s", __PRETTY_FUNCTION__, reason.c_str()));
  if (s->pending_errors.size() >= LiveViewSession::MAX_PENDING_ERRORS) return;
  s->pending_errors.push_back(live_error_message(reason));
  s->request_writable();
}

// ---------------------------------------------------------------------------
// Compressed sessions: frames from the JPEG encoder

bool mvWSSLiveViewProtocol::takes_other_frames(const StreamingSession* s) const {
  return static_cast<const LiveViewSession*>(s)->viewer != nullptr;
}

Frame* mvWSSLiveViewProtocol::take_other_frame(StreamingSession* session) {
  auto* s = static_cast<LiveViewSession*>(session);
  EncodedPtr e = jpeg_.take(s->viewer);
  if (e == nullptr) return nullptr;
  s->encoded = std::move(e);
  // Read-only on the wire; the room in front of `first` is the socket
  // write's, as for a raw frame.
  return const_cast<Frame*>(&s->encoded->frame);
}

bool mvWSSLiveViewProtocol::release_other_frame(StreamingSession* session, bool whole) {
  auto* s = static_cast<LiveViewSession*>(session);
  if (s->encoded == nullptr) return false;
  if (whole) mv_metrics::jpeg_frame_sent(mv_metrics::JPEG_WEBSOCKET, FRAME_HEADER_SIZE + s->encoded->frame.frame_length);
  s->encoded.reset();
  return true;
}

bool mvWSSLiveViewProtocol::at_frame_boundary(StreamingSession* session) {
  auto* s = static_cast<LiveViewSession*>(session);
  if (!s->pending_errors.empty()) {
    s->request_writable();  // the refusal goes out first
    return false;
  }
  if (s->switch_pending) {
    jpeg_.leave(s->viewer);
    s->viewer = std::exchange(s->next_viewer, nullptr);
    s->switch_pending = false;
    s->clear_wants_from();
  }
  return true;
}

// The encoder takes the channel's frames as one more viewer while anybody
// watches compressed frames.
int mvWSSLiveViewProtocol::other_viewers() const { return jpeg_.viewers() > 0 ? 1 : 0; }

void mvWSSLiveViewProtocol::on_ring_fault() { jpeg_.reset(); }

void mvWSSLiveViewProtocol::session_gone(lws* wsi, StreamingSession* session, const char* fn, bool erased) {
  NewestFrameStream::session_gone(wsi, session, fn, erased);
  leave_jpeg(static_cast<LiveViewSession*>(session));
}

int mvWSSLiveViewProtocol::write_pending_errors(lws* wsi, LiveViewSession* s) {
  if (s->pending_errors.empty()) return 0;
  // Never inside a frame: its header and data message belong together.
  if (s->frame() != nullptr && (s->header_sent() || s->fragment() > 0)) return 1;
  for (bool first = true; !s->pending_errors.empty(); first = false) {
    if (first ? pipe_choked(wsi) : write_backed_up(wsi)) {
      s->request_writable();
      return 1;
    }
    const std::string& text = s->pending_errors.front();
    std::string buf(WRITE_ROOM, '\0');
    buf += text;
    auto* at = reinterpret_cast<unsigned char*>(buf.data()) + WRITE_ROOM;
    const int n = lws_write(wsi, at, text.size(), LWS_WRITE_TEXT);
    if (n < static_cast<int>(text.size())) {
      logMsg(mv_log::ERR, fmtToString("%s: Refusal write failed: 0x%08x", __PRETTY_FUNCTION__, n));
      return -1;
    }
    mv_metrics::bytes_sent(counted_as, text.size());
    s->pending_errors.pop_front();
  }
  s->stop_stall_timer();
  return 0;
}

int mvWSSLiveViewProtocol::closed(lws* wsi, WssSession** slot) {
  static constexpr CloseTexts texts{
      __PRETTY_FUNCTION__, "%s: Closing absent Live View session",
      "%s: Exception shutting down Live View session %p: %s",
      "%s: Close Live View session %p/%d from state %d (now %d active listeners)",
      "%s: Close last Live View session %p/%d from state %d (now %d active listeners)"};
  return close_session(wsi, slot, texts);
}

// ---------------------------------------------------------------------------
// Sending

int mvWSSLiveViewProtocol::writable(lws* wsi, WssSession* session) {
  static constexpr SendTexts texts{__PRETTY_FUNCTION__, "%s: Frame Header write failed: 0x%08x",
                                   "%s: Frame data write failed: 0x%08x"};
  auto* s = static_cast<LiveViewSession*>(session);
  if (s != nullptr) {
    const int e = write_pending_errors(wsi, s);
    if (e < 0) return -1;
    if (e == 0 && s->frame() == nullptr) return 0;
  }
  return send_newest_frame(wsi, session, texts);
}
