/*
 * Routes lws events to handler objects through the protocol table. The constructor stores the
 * handler in its entry's `user`, and the dispatcher casts it back when an event arrives. Receive
 * and writable events get the session read from the connection's slot, or null; writable ones also
 * pass the peer watch.
 */
#include "mv_wss_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "mv_log_levels.h"
#include "mvr_log.h"

// ---------------------------------------------------------------------------
// Sessions and handlers

void WssSession::shutdown_connection() {
  const int fd = lws_get_socket_fd(wsi_);
  if (fd < 0) errno = EBADF;  // lws has no socket for it any more
  // The short circuit keeps shutdown() off a negative descriptor, so the EBADF set above is what
  // gets logged.
  if (fd < 0 || shutdown(fd, SHUT_RDWR) != 0)
    lwsl_err("Could not shutdown connection: %s\n", strerror(errno));
}

WssProtocol::WssProtocol(lws_protocols* entry) {
  *entry = lws_protocols{};
  entry->name = "unspecified";
  entry->callback = wss_protocol_dispatch;
  entry->per_session_data_size = sizeof(WssSession*);
  entry->user = this;
}

int WssProtocol::accept(lws* /*wsi*/, WssSession** /*session*/) { return 0; }

int wss_protocol_dispatch(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  const lws_protocols* prot = lws_get_protocol(wsi);
  if (prot == nullptr) {
    logMsg(mv_log::INFO, fmtToString("%s: reason=%d, prot == NULL", __PRETTY_FUNCTION__,
                                       static_cast<int>(reason)));
    return 0;
  }
  auto* handler = static_cast<WssProtocol*>(prot->user);
  if (handler == nullptr) {
    logMsg(mv_log::INFO, fmtToString("%s: reason=%d, prot_instance == NULL", __PRETTY_FUNCTION__,
                                       static_cast<int>(reason)));
    return 0;
  }
  auto* slot = static_cast<WssSession**>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: return handler->established(wsi, slot);
    case LWS_CALLBACK_CLOSED: return handler->closed(wsi, slot);
    case LWS_CALLBACK_RECEIVE:
      return handler->receive(wsi, slot ? *slot : nullptr, static_cast<uint8_t*>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      WssSession* s = slot ? *slot : nullptr;
      // Returning 0 skips the handler for this event but leaves the connection open.
      if (s != nullptr && !mv_ws::may_write(wsi, s->peer_watch())) return 0;
      const int result = handler->writable(wsi, s);
      // A nonzero result makes lws close the connection, so the watch is told only of writes that
      // succeeded.
      if (s != nullptr && result == 0) mv_ws::after_writes(wsi, s->peer_watch());
      return result;
    }
    // The base accept lets every connection in, so handlers that keep it
    // get exactly the lws default.
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: return handler->accept(wsi, slot);
    // `user` itself is passed on as the session here, not dereferenced as a slot.
    case LWS_CALLBACK_PROTOCOL_DESTROY: return handler->destroy(wsi, static_cast<WssSession*>(user));
    default: return 0;
  }
}
