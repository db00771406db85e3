#include "mv_text_answer.h"

#include <cstring>
#include <string_view>

namespace {

// Before lws has looked at the request line (an upgrade being confirmed)
// it writes "HTTP/1.0" whatever the request said; the answer to an
// HTTP/1.1 request says HTTP/1.1.
void match_request_version(lws* wsi, unsigned char* start, size_t len) {
  char version[16] = "";
  if (lws_hdr_copy(wsi, version, sizeof version, WSI_TOKEN_HTTP) <= 0 || std::strcmp(version, "HTTP/1.1") != 0) return;
  constexpr char OLD[] = "HTTP/1.0 ";
  if (len >= sizeof OLD - 1 && std::memcmp(start, OLD, sizeof OLD - 1) == 0) start[7] = '1';
}

// lws knows no reason phrase for 421 and leaves it empty ("HTTP/1.1 421
// \r\n"); the phrase is put in, moving the rest up.
void name_misdirected(unsigned char* start, unsigned char*& p, unsigned char* end) {
  constexpr std::string_view EMPTY = " 421 \r\n";
  constexpr std::string_view PHRASE = "Misdirected Request";
  const std::string_view answer(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  const size_t at = answer.find(EMPTY);
  if (at != 8 || static_cast<size_t>(end - p) < PHRASE.size()) return;
  unsigned char* gap = start + at + EMPTY.size() - 2;
  std::memmove(gap + PHRASE.size(), gap, static_cast<size_t>(p - gap));
  std::memcpy(gap, PHRASE.data(), PHRASE.size());
  p += PHRASE.size();
}

}  // namespace

int write_text_answer(lws* wsi, unsigned int status, std::string_view text) {
  return write_text_answer(wsi, status, text, WSI_TOKEN_COUNT, {});
}

int write_text_answer(lws* wsi, unsigned int status, std::string_view text, lws_token_indexes token,
                      std::string_view value) {
  unsigned char buf[LWS_PRE + 2048];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  static constexpr unsigned char TYPE[] = "text/plain; charset=utf-8";
  if (lws_add_http_header_status(wsi, status, &p, end) != 0 ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE, TYPE, sizeof TYPE - 1, &p, end) != 0 ||
      lws_add_http_header_content_length(wsi, text.size(), &p, end) != 0)
    return -1;
  if (token != WSI_TOKEN_COUNT &&
      lws_add_http_header_by_token(wsi, token, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), &p, end) != 0)
    return -1;
  if (lws_finalize_http_header(wsi, &p, end) != 0) return -1;
  if (static_cast<size_t>(end - p) < text.size()) return -1;
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  match_request_version(wsi, start, static_cast<size_t>(p - start));
  name_misdirected(start, p, end);
  if (lws_write(wsi, start, static_cast<size_t>(p - start), LWS_WRITE_HTTP_HEADERS) < 0) return -1;
  return 1;
}
