#include "mv_protocol_set.h"

#include <exception>

#include "mv_download_protocol.h"
#include "mv_http_gate.h"
#include "mv_liveview_protocol.h"
#include "mv_mrp_listener.h"
#include "mv_mrp_protocol.h"
#include "mv_playback_protocol.h"
#include "mv_service_wake.h"
#include "mv_wss_protocol.h"

namespace {

// Table entries by index; lws reads the table up to the first entry without
// a name, so entries are filled from 0 upwards without gaps.
enum : size_t {
  ENTRY_HTTP = 0,
  ENTRY_MRP = 1,
  ENTRY_MRP_LISTENER = 2,
  ENTRY_LIVE_VIEW = 3,
  ENTRY_PLAYBACK = 4,
  ENTRY_DOWNLOAD = 5,
  ENTRY_WAKE = 6,
  ENTRY_TERMINATOR = 7,
  TABLE_SIZE = 8,
};

// The lws protocol table: zero (all terminators) until ProtocolSet::create
// fills it; lws keeps pointers into it for the life of the context, so it
// lives for the whole process.
lws_protocols g_table[TABLE_SIZE];

constinit ProtocolSet g_protocol_set;

}  // namespace

ProtocolSet::HttpRegistration::HttpRegistration(lws_protocols* entry) {
  if (entry == nullptr) return;
  *entry = lws_protocols{};
  entry->name = "http";
  entry->callback = callback_http_gate;
  ready = true;
}

ProtocolSet::MrpRegistration::MrpRegistration(lws_protocols* entry)
    : ready(mrp_protocol_entry(entry)) {}

ProtocolSet::ListenerRegistration::ListenerRegistration(lws_protocols* entry)
    : ready(mrp_listener_protocol_entry(entry)) {}

ProtocolSet* ProtocolSet::instance() { return &g_protocol_set; }

int ProtocolSet::create() {
  if (state_ == NOT_CREATED) register_table_entries();
  // The streaming handlers are created here, whatever the state, in the
  // order playback (entry 4), download (entry 5), live view (entry 3); a
  // std::exception from any of them sets CREATION_FAILED and skips the rest.
  try {
    if (playback_ == nullptr) playback_ = new mvWSSPlaybackProtocol(&g_table[ENTRY_PLAYBACK]);
    if (download_ == nullptr) download_ = new mvWSSDownloadProtocol(&g_table[ENTRY_DOWNLOAD]);
    if (live_view_ == nullptr) live_view_ = new mvWSSLiveViewProtocol(&g_table[ENTRY_LIVE_VIEW]);
  } catch (const std::exception&) {
    state_ = CREATION_FAILED;
  }
  if (state_ == CREATION_FAILED) return CREATION_FAILED;
  state_ = CREATED;
  return CREATED;
}

void ProtocolSet::register_table_entries() {
  // The wake-up watch's entry comes after every entry a client may name,
  // whose indexes stay as they were.
  service_wake_entry(&g_table[ENTRY_WAKE]);
  http_.emplace(&g_table[ENTRY_HTTP]);
  if (!http_->ready) state_ = CREATION_FAILED;
  mrp_.emplace(&g_table[ENTRY_MRP]);
  if (!mrp_->ready) {
    state_ = CREATION_FAILED;
  } else if (state_ == NOT_CREATED) {
    listener_.emplace(&g_table[ENTRY_MRP_LISTENER]);
    if (!listener_->ready) state_ = CREATION_FAILED;
  }
}

void ProtocolSet::attach(lws_context_creation_info* info) const {
  if (info != nullptr) info->protocols = g_table;
}

void ProtocolSet::kick_writable(lws_context* ctx) const {
  // lws answers a writable request as soon as the socket can take data, so
  // asking on every pass would turn the loop into a busy poll for as long
  // as any register client stays connected. Asking only while a response
  // waits still sends one response per writable callback and connection, in
  // the same order; the receive that fills a slot runs on this thread, so
  // the next pass sees it.
  if (mrp_ && mrp_->ready && mrp_responses_waiting())
    lws_callback_on_writable_all_protocol(ctx, &g_table[ENTRY_MRP]);
  // The same for the listener: only while a subscriber has something to
  // send (its events wake the loop when they record something).
  if (listener_ && listener_->ready && mrp_listener_writable_wanted())
    lws_callback_on_writable_all_protocol(ctx, &g_table[ENTRY_MRP_LISTENER]);
  // The door's requests waiting for the password worker: its verdicts wake
  // the loop, and the next pass hands them over here.
  http_gate_deliver_verdicts();
}
