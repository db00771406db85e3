/*
 * Renders the metrics text once per request, sends the headers at once and the body in pieces, one
 * per writable callback. The text waits in g_pending from begin_page until the last piece is
 * written, a write fails or the connection closes. That entry also tells this page's writable
 * events from other requests'.
 */
#include "mv_metrics_http.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mv_metrics_text.h"

namespace {

// Pages being written, by connection; an HTTP/1.1 connection carries one
// request at a time. Main thread only.
struct PendingPage {
  std::string body;
  size_t sent = 0;
};
std::unordered_map<lws*, PendingPage> g_pending;

// lws copies each write into its own send buffer when the socket takes
// less, so pieces are kept to a size it sends at once.
constexpr size_t CHUNK = 4096;

int answer_status(lws* wsi, unsigned int status) {
  if (lws_return_http_status(wsi, status, nullptr) != 0) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int begin_page(lws* wsi, int method) {
  if (method != LWSHUMETH_GET) return answer_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
  PendingPage page{mv_metrics::metrics_text(), 0};
  unsigned char buf[LWS_PRE + 1024];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  static constexpr char NO_STORE[] = "no-store";
  if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, mv_metrics::TEXT_CONTENT_TYPE, page.body.size(), &p, end) !=
          0 ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL, reinterpret_cast<const unsigned char*>(NO_STORE),
                                   static_cast<int>(std::strlen(NO_STORE)), &p, end) != 0 ||
      lws_finalize_write_http_header(wsi, start, &p, end) != 0)
    return -1;
  // Stored only after the headers are written, so a failure above leaves no entry behind.
  g_pending[wsi] = std::move(page);
  lws_callback_on_writable(wsi);
  return 0;
}

// `page` refers into g_pending, so it must not be touched after either erase.
int write_page(lws* wsi, PendingPage& page) {
  unsigned char buf[LWS_PRE + CHUNK];
  // A 10000-byte body goes out as 4096, 4096 and 1808 bytes; at the third, 8192 + 1808 equals the
  // size, which makes it the final write.
  const size_t n = std::min(CHUNK, page.body.size() - page.sent);
  std::memcpy(buf + LWS_PRE, page.body.data() + page.sent, n);
  const bool last = page.sent + n == page.body.size();
  if (lws_write(wsi, buf + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) < static_cast<int>(n)) {
    g_pending.erase(wsi);
    return -1;
  }
  page.sent += n;
  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  g_pending.erase(wsi);
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

}  // namespace

int metrics_page(lws* wsi, int method) { return begin_page(wsi, method); }

int metrics_http_event(lws* wsi, lws_callback_reasons reason, bool& handled) {
  handled = false;
  switch (reason) {
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      auto it = g_pending.find(wsi);
      if (it == g_pending.end()) return 0;
      handled = true;
      return write_page(wsi, it->second);
    }
    // `handled` stays false, and erasing an absent key does nothing. A leftover entry could be
    // matched by a later connection whose lws handle has the same address.
    case LWS_CALLBACK_CLOSED_HTTP: g_pending.erase(wsi); return 0;
    default: return 0;
  }
}
