// "mv-mrp-protocol" connections: four request slots each, one response per
// writable callback. Everything here runs on the service thread.
#include "mv_mrp_protocol.h"

#include <cstring>
#include <string>

#include "mv_metrics.h"
#include "mv_mrp.h"
#include "mv_mrp_response.h"

namespace {

constexpr int kSlots = 4;
constexpr size_t kRxBufferSize = 4096;

struct MrpSession {
  MrpPackage packages[kSlots];  // parsed 1: a request waiting for its response
};

// Parsed requests of all connections still waiting for their response; the
// service loop asks for writable callbacks only while there are any.
int g_waiting = 0;

void mrp_session_init(MrpSession* s) {
  for (auto& p : s->packages) p = MrpPackage{};
}

void mrp_session_free(MrpSession* s) {
  for (auto& p : s->packages) {
    if (p.parsed) --g_waiting;
    mrp_release_package(&p);
  }
}

// Highest-numbered free slot, or null when four requests wait.
MrpPackage* mrp_take_free_package(MrpSession* s) {
  for (int i = kSlots - 1; i >= 0; --i)
    if (!s->packages[i].parsed) return &s->packages[i];
  return nullptr;
}

// Lowest-numbered waiting request, or null.
MrpPackage* mrp_next_ready_package(MrpSession* s) {
  for (auto& p : s->packages)
    if (p.parsed) return &p;
  return nullptr;
}

// Every received piece (at most one receive buffer) is one request text.
int on_receive(MrpSession* s, const void* in, size_t len) {
  std::string text(static_cast<const char*>(in), len);  // NUL-terminated copy
  MrpPackage* package = mrp_take_free_package(s);
  // Null package: a fifth request while four wait; the parser logs it and
  // the connection closes.
  if (!mrp_parse_request(package, text.c_str(), true)) return -1;
  ++g_waiting;
  return 0;
}

int on_writable(lws* wsi, MrpSession* s) {
  MrpPackage* package = mrp_next_ready_package(s);
  if (!package) return 0;
  unsigned char buf[LWS_PRE + MRP_RESPONSE_SIZE];
  char* text = reinterpret_cast<char*>(buf + LWS_PRE);
  int n = mrp_build_response(package, text, MRP_RESPONSE_SIZE);
  int result = 0;
  if (n > 0 && lws_write(wsi, buf + LWS_PRE, static_cast<size_t>(n), LWS_WRITE_TEXT) < n) {
    lwsl_err("ERROR %d writing to di socket\n", n);
    result = -1;
  }
  mrp_release_package(package);
  --g_waiting;
  return result;
}

}  // namespace

int callback_mrp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* session = static_cast<MrpSession*>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      if (session) mrp_session_init(session);
      mv_metrics::client_joined(mv_metrics::MRP);
      return 0;
    case LWS_CALLBACK_CLOSED:
      if (session) mrp_session_free(session);
      mv_metrics::client_left(mv_metrics::MRP);
      return 0;
    case LWS_CALLBACK_RECEIVE:
      return session ? on_receive(session, in, len) : -1;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return session ? on_writable(wsi, session) : -1;
    default:
      return 0;
  }
}

bool mrp_protocol_entry(lws_protocols* entry) {
  if (!entry) return false;
  *entry = lws_protocols{};
  entry->name = "mv-mrp-protocol";
  entry->callback = callback_mrp;
  entry->per_session_data_size = sizeof(MrpSession);
  entry->rx_buffer_size = kRxBufferSize;
  return true;
}

bool mrp_responses_waiting() { return g_waiting > 0; }
