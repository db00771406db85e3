#include "mv_jpeg_part.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mv_streaming_protocol.h"

std::string jpeg_timestamp_text(uint64_t capture_ns) {
  return fmt::format("{}.{:06}", capture_ns / 1000000000u, capture_ns / 1000u % 1000000u);
}

std::string mjpeg_part_head(const EncodedFrame& f) {
  return fmt::format(
      "--mvframe\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\nX-Frame-Number: {}\r\nX-Timestamp: {}\r\n\r\n",
      f.jpeg_size(), f.frame.frame_number, jpeg_timestamp_text(f.capture_ns));
}

namespace {

bool add_custom(lws* wsi, const char* name, const std::string& value, unsigned char** p, unsigned char* end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), p, end) == 0;
}

}  // namespace

bool add_jpeg_headers(lws* wsi, const EncodedFrame* f, unsigned char** p, unsigned char* end) {
  static constexpr char NO_STORE[] = "no-store";
  if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL, reinterpret_cast<const unsigned char*>(NO_STORE),
                                   static_cast<int>(sizeof NO_STORE - 1), p, end) != 0)
    return false;
  if (f == nullptr) return true;
  return add_custom(wsi, "x-frame-number:", std::to_string(f->frame.frame_number), p, end) &&
         add_custom(wsi, "x-timestamp:", jpeg_timestamp_text(f->capture_ns), p, end);
}

void PartWriter::start(EncodedPtr frame, std::string head, std::string_view tail) {
  frame_ = std::move(frame);
  head_ = std::move(head);
  tail_ = tail;
  sent_ = 0;
}

void PartWriter::reset() {
  frame_.reset();
  head_.clear();
  tail_ = {};
  sent_ = 0;
}

size_t PartWriter::copy_next(uint8_t* out, size_t room) const {
  const std::string_view pieces[] = {
      head_, std::string_view(reinterpret_cast<const char*>(frame_->jpeg()), frame_->jpeg_size()), tail_};
  size_t at = sent_;  // offset into the pieces laid end to end
  size_t n = 0;
  for (std::string_view piece : pieces) {
    if (at >= piece.size()) {
      at -= piece.size();
      continue;
    }
    const size_t take = std::min(piece.size() - at, room - n);
    std::memcpy(out + n, piece.data() + at, take);
    n += take;
    at = 0;
    if (n == room) break;
  }
  return n;
}

PartWriter::Result PartWriter::write(lws* wsi, bool final_write) {
  // The service thread writes one connection at a time, and lws copies
  // what the socket does not take before lws_write returns: one buffer
  // serves every connection.
  static uint8_t buffer[LWS_PRE + CHUNK];
  uint8_t* const chunk = buffer + LWS_PRE;
  const size_t total = size();
  // The poll at the start, then only whether the last write left bytes
  // behind: a full socket costs one partial write that lws holds.
  if (pipe_choked(wsi)) return Result::CHOKED;
  while (sent_ < total) {
    const size_t n = copy_next(chunk, CHUNK);
    const bool last = sent_ + n == total;
    const auto kind = last && final_write ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP;
    if (lws_write(wsi, chunk, n, kind) < static_cast<int>(n)) return Result::FAILED;
    sent_ += n;
    if (!last && write_backed_up(wsi)) return Result::CHOKED;
  }
  return Result::DONE;
}
