#include "mv_playback_protocol.h"

#include <libwebsockets.h>

#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_log_levels.h"
#include "mv_service_wake.h"
#include "mvr_log.h"

namespace {

constexpr int CAMERA_STATE_PLAYBACK = 8;
constexpr int PART_STATE_PLAYBACK = 3;
constexpr int LOCALSTREAM_OFF = 0;
constexpr int LOCALSTREAM_PLAYBACK = 1;  // + bit 0 of PB control

}  // namespace

mvWSSPlaybackProtocol::mvWSSPlaybackProtocol(lws_protocols* entry) : NewestFrameStream(entry) {
  entry->name = NAME;
  counted_as = mv_metrics::PLAYBACK;
  entry->rx_buffer_size = RX_BUFFER_SIZE;
  entry->tx_packet_size = TX_PACKET_SIZE;
}

void mvWSSPlaybackProtocol::register_events() { cs_register_callback(on_playback_event, this); }

void mvWSSPlaybackProtocol::unregister_events() { cs_unregister_callback(on_playback_event, this); }

// ---------------------------------------------------------------------------
// Playback registers and local streaming

void mvWSSPlaybackProtocol::on_playback_event(void* handler, int reg, int value) {
  auto* self = static_cast<mvWSSPlaybackProtocol*>(handler);
  if (reg != GIGE_REG_CAMERA_STATE && reg != GIGE_REG_PB_CONTROL && reg != GIGE_REG_PART_STATE &&
      reg != CS_EVENT_RESYNC)
    return;
  std::lock_guard<std::mutex> lock(self->pb_mutex);
  if (reg == CS_EVENT_RESYNC) {
    self->pb_resync = true;
    service_wake();
    return;
  }
  // The first read takes the three registers one after the other, so an
  // event can land between one register's read and the end of the read
  // and would be lost: it asks for the read to be made again instead.
  if (self->pb_eval_state == EVAL_UNREAD) {
    self->pb_event_while_reading = true;
    service_wake();
    return;
  }
  bool stored = false;
  if (reg == GIGE_REG_CAMERA_STATE && value != self->pb_camera_state) {
    self->pb_camera_state = value;
    stored = true;
  } else if (reg == GIGE_REG_PB_CONTROL && ((value ^ self->pb_control) & 1) != 0) {
    // Only bit 0 (the playback mode) matters; other bits alone are ignored.
    self->pb_control = value;
    stored = true;
  } else if (reg == GIGE_REG_PART_STATE && value != self->pb_part_state) {
    self->pb_part_state = value;
    stored = true;
  }
  if (stored) self->pb_eval_state = EVAL_PENDING;
  if (self->pb_eval_state == EVAL_PENDING) service_wake();
}

namespace {

// Runs `job` on the Camera Server worker, in order with every other
// Camera Server request the service thread made; here when no worker runs.
void on_worker(std::function<void()> job) {
  if (!cs_post_job(job)) job();
}

}  // namespace

void mvWSSPlaybackProtocol::read_registers() {
  bool posted = false;
  {
    std::lock_guard<std::mutex> lock(pb_mutex);
    posted = std::exchange(pb_reading, true);
  }
  if (!posted) on_worker([this] { read_registers_now(); });
}

// The first evaluation's reads, made without the lock (they are Camera
// Server requests); a failed read keeps the previous value. The service
// loop is woken to evaluate what was read.
void mvWSSPlaybackProtocol::read_registers_now() {
  static constexpr const char* kName = "void mvWSSPlaybackProtocol::read_registers()";
  int camera_state = 0;
  int control = 0;
  int part_state = 0;
  {
    std::lock_guard<std::mutex> lock(pb_mutex);
    camera_state = pb_camera_state;
    control = pb_control;
    part_state = pb_part_state;
    pb_event_while_reading = false;
  }
  if (!CameraServerLink::instance()->get_reg_l(GIGE_REG_CAMERA_STATE, &camera_state))
    logMsg(mv_log::ERR, fmtToString("%s: cs_get_reg_l(GIGE_REG_CAMERA_STATE) failed during state initialization",
                                kName));
  if (!CameraServerLink::instance()->get_reg_l(GIGE_REG_PB_CONTROL, &control))
    logMsg(mv_log::ERR, fmtToString("%s: cs_get_reg_l(GIGE_REG_PB_CONTROL) failed during state initialization",
                                kName));
  if (!CameraServerLink::instance()->get_reg_l(GIGE_REG_PART_STATE, &part_state))
    logMsg(mv_log::ERR, fmtToString("%s: cs_get_reg_l(GIGE_REG_PART_STATE) failed during state initialization",
                                kName));
  {
    std::lock_guard<std::mutex> lock(pb_mutex);
    pb_camera_state = camera_state;
    pb_control = control;
    pb_part_state = part_state;
    pb_reading = false;
    // An event during the read may be newer than what was read: the next
    // pass (the event woke the loop) reads again.
    if (!pb_event_while_reading) pb_eval_state = EVAL_READ;
  }
  service_wake();
}

int mvWSSPlaybackProtocol::evaluate_locked() {
  const bool ready = pb_camera_state == CAMERA_STATE_PLAYBACK && pb_part_state == PART_STATE_PLAYBACK;
  const auto bit = static_cast<uint8_t>(pb_control & 1);
  int write = -1;
  if (ready) {
    if (!pb_is_playback || bit != pb_mode) write = LOCALSTREAM_PLAYBACK + bit;
    pb_is_playback = true;
  } else {
    if (pb_is_playback) write = LOCALSTREAM_OFF;
    pb_is_playback = false;
  }
  pb_mode = bit;
  pb_eval_state = EVAL_DONE;
  // Without a listener the flags follow the camera, but the camera is not
  // asked to stream for nobody; the first session switches it on.
  return active_listeners() > 0 ? write : -1;
}

void mvWSSPlaybackProtocol::write_local_stream(int value) {
  static constexpr const char* kName = __PRETTY_FUNCTION__;
  on_worker([value] {
    int status = 0;
    if (!CameraServerLink::instance()->set_reg_l(GIGE_REG_LOCALSTREAM_CONTROL, value, &status))
      logMsg(mv_log::ERR, fmtToString("%s: Could not set GIGE_REG_LOCALSTREAM_CONTROL (%d)", kName, status));
  });
}

void mvWSSPlaybackProtocol::process_consumer() {
  int eval_state = EVAL_UNREAD;
  {
    std::lock_guard<std::mutex> lock(pb_mutex);
    if (pb_resync) {
      // A restarted Camera Server knows nothing of our playback: read the
      // registers again and switch on again if the camera is ready.
      pb_resync = false;
      pb_is_playback = false;
      pb_eval_state = EVAL_UNREAD;
    }
    eval_state = pb_eval_state;
  }
  if (eval_state == EVAL_UNREAD) read_registers();
  int write = -1;
  {
    std::lock_guard<std::mutex> lock(pb_mutex);
    if (pb_eval_state == EVAL_READ || pb_eval_state == EVAL_PENDING) write = evaluate_locked();
  }
  if (write >= 0) write_local_stream(write);
  NewestFrameStream::process_consumer();
}

// ---------------------------------------------------------------------------
// Connections

int mvWSSPlaybackProtocol::established(lws* wsi, WssSession** session) {
  try {
    auto* s = new PlaybackSession(this, wsi);
    s->set_state(StreamingSession::ON_REQ);
    add_session(s);
    *session = s;
    keep_frames_fresh(s, __PRETTY_FUNCTION__);
    if (sessions.size() == 1 && pb_is_playback) write_local_stream(LOCALSTREAM_PLAYBACK + pb_mode);
    return 0;
  } catch (const std::exception& e) {
    logMsg(mv_log::ERR, fmtToString("%s: Exception establishing Playback session: %s", __PRETTY_FUNCTION__, e.what()));
    return 1;
  }
}

int mvWSSPlaybackProtocol::closed(lws* wsi, WssSession** slot) {
  static constexpr CloseTexts texts{
      __PRETTY_FUNCTION__, "%s: Closing absent Playback session",
      "%s: Exception shutting down Playback session: %p: %s",
      "%s: Close Playback session %p/%d from state %d (now %d active listeners)",
      "%s: Close last Playback session %p/%d from state %d (now %d active listeners)"};
  return close_session(wsi, slot, texts);
}

// The camera streams only for listeners; pb_is_playback stays, so the next
// first session switches it on again while the camera is ready.
void mvWSSPlaybackProtocol::session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t) {
  StreamingProtocol::session_leaving(wsi, s, t);
  if (listeners(s) == 0 && pb_is_playback) write_local_stream(LOCALSTREAM_OFF);
}

// ---------------------------------------------------------------------------
// Sending

int mvWSSPlaybackProtocol::writable(lws* wsi, WssSession* session) {
  static constexpr SendTexts texts{__PRETTY_FUNCTION__, "%s: Frame Header write failed: 0x%08X",
                                   "%s: Frame data write failed: 0x%08X"};
  return send_newest_frame(wsi, session, texts);
}
