/*
 * Hands image Buffers from the consumer queue to the streaming sessions and supplies what a sender
 * needs to write them. process_consumer looks at one filled read Buffer at a time, lets the state
 * of each session decide whether it goes on the queue's tx list, and takes up the next Buffer only
 * when that list is empty. Sessions join and leave at image boundaries, so none starts in the
 * middle of an image. The helpers at the end build the frame header, test for a choked socket and
 * map Buffer flags to WebSocket write types.
 */
#include "mv_streaming_protocol.h"

#include <libwebsockets.h>

#include <atomic>

#include "lssm.h"
#include "mvr_log.h"

namespace {
constexpr int LOG_ERR_LEVEL = 3;
constexpr const char* STATE_NAMES[] = {"NONE", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ"};
}  // namespace

// The state value indexes STATE_NAMES, so the table must keep the order of the enum. An unknown
// state gives an empty string, which lets process_consumer log it.
const char* state_name(int state) {
  if (state < 0 || state > StreamingSession::OFF_REQ) return "";
  return STATE_NAMES[state];
}

// ---------------------------------------------------------------------------
// StreamingSession

namespace {
int g_stall_timeout_s = 5;  // main thread
}

// Setting the timeout again replaces the earlier one, so each request gives the client a full
// g_stall_timeout_s seconds. If neither this nor stop_stall_timer is called in that time,
// libwebsockets closes the connection.
void StreamingSession::request_writable() {
  lws_callback_on_writable(wsi());
  lws_set_timeout(wsi(), PENDING_TIMEOUT_USER_OK, g_stall_timeout_s);
}

void StreamingSession::stop_stall_timer() { lws_set_timeout(wsi(), NO_PENDING_TIMEOUT, 0); }

void StreamingSession::set_stall_timeout_s(int s) { g_stall_timeout_s = s; }

int StreamingSession::stall_timeout_s() { return g_stall_timeout_s; }

const char* StreamingSession::state_name() const { return ::state_name(state_); }

// ---------------------------------------------------------------------------
// StreamingProtocol

StreamingProtocol::StreamingProtocol(lws_protocols* entry) : WssProtocol(entry) {
  entry->per_session_data_size = sizeof(WssSession*);
  sessions.clear();
}

void StreamingProtocol::process_consumer() {
  // A fault discards what is queued, and the sessions are shut down with it, since they may have
  // had part of an image.
  if (queue.fault_pending()) {
    queue.set_fault_pending(false);
    flush_consumer_queue();
    return;
  }
  for (;;) {
    if (!queue.read_buffer_filled()) return;
    // The read Buffer is still being written to someone.
    if (!queue.tx_empty()) return;
    if (sessions.empty()) {
      flush_consumer_queue();
      continue;
    }
    const bool starts_frame = (queue.read_flags() & Buffer::START_OF_FRAME) != 0;
    for (WssSession* s : sessions) {
      auto* session = static_cast<StreamingSession*>(s);
      switch (session->state()) {
        case StreamingSession::OFF: break;
        case StreamingSession::ON_REQ:
          // Joins only where an image begins.
          if (starts_frame) {
            session->set_state(StreamingSession::ON_FRAME);
            queue.tx_enqueue(session);
          }
          break;
        case StreamingSession::ON_FRAME:
        case StreamingSession::ON_IDLE:
          queue.tx_enqueue(session);
          session->set_state(StreamingSession::ON_FRAME);
          break;
        case StreamingSession::OFF_REQ:
          // A new image begins: the one it was finishing is complete.
          if (starts_frame) {
            // The session is not queued for the new image, and it counts as an active listener
            // until this point, not just until it asked to stop.
            session->set_state(StreamingSession::OFF);
            --active_listeners;
          } else {
            // Still inside the image being sent, so the session gets the rest of it.
            queue.tx_enqueue(session);
          }
          break;
        default:
          logMsg(LOG_ERR_LEVEL, fmtToString("%s: Found session %p in state %d (%s) (ignoring)",
                                            __PRETTY_FUNCTION__, static_cast<void*>(session),
                                            session->state(), session->state_name()));
          break;
      }
    }
    // Nobody wanted this Buffer: drop it and look at the next one.
    if (queue.tx_empty()) queue.release_one();
  }
}

// Sessions leave the tx list before the Buffers are released, so none stays queued for a Buffer
// that has been given back.
void StreamingProtocol::flush_consumer_queue() {
  for (WssSession* s : sessions) {
    s->shutdown_connection();
    queue.tx_remove(static_cast<StreamingSession*>(s));
  }
  if (!queue.tx_empty())
    logMsg(LOG_ERR_LEVEL, fmtToString("%s: Tx queue should be empty here; flushing anyway", __PRETTY_FUNCTION__));
  queue.release_all();
}

// A negative buf_id means no slot is held. Resetting it to -1 under the ring lock makes a second
// call return early instead of releasing the slot twice.
void StreamingProtocol::release_ring_slot(void* client) {
  if (queue.buf_id < 0) return;
  auto* ring = static_cast<lssm_client*>(client);
  lssm_lock(ring);
  lssm_release_buffer_l(ring, queue.buf_id);
  lssm_server_signal_l(ring);
  queue.buf_id = -1;
  lssm_unlock(ring);
}

// ---------------------------------------------------------------------------
// Frame transfer format

void build_frame_header(uint8_t* out, uint32_t frame_length, uint32_t frame_number) {
  out[0] = 'M';
  out[1] = 'O';
  out[2] = 'v';
  out[3] = 'r';
  // Both numbers go out most significant byte first: a length of 70000 (0x00011170) becomes 00 01
  // 11 70 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(frame_length >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(frame_number >> (24 - 8 * i));
  }
}

namespace {
std::atomic<pipe_choked_fn> g_pipe_choked_hook{nullptr};
}

bool pipe_choked(lws* wsi) {
  pipe_choked_fn hook = g_pipe_choked_hook.load(std::memory_order_relaxed);
  return (hook != nullptr ? hook(wsi) : lws_send_pipe_choked(wsi)) != 0;
}

void set_pipe_choked_hook(pipe_choked_fn fn) { g_pipe_choked_hook.store(fn); }

// An image in three Buffers is written as BINARY without FIN, CONTINUATION without FIN, then
// CONTINUATION. One Buffer with both flags is a plain BINARY message.
int content_write_type(int flags) {
  const bool first = (flags & Buffer::START_OF_FRAME) != 0;
  const bool last = (flags & Buffer::END_OF_FRAME) != 0;
  int type = first ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION;
  if (!last) type |= LWS_WRITE_NO_FIN;
  return type;
}
