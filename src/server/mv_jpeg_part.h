// What an HTTP compressed viewer is sent: the MJPEG part around each
// encoded frame, the headers both endpoints share, and the writer that
// sends one part (or one snapshot body) chunk after chunk.
//
// An encoded frame is shared by every viewer of its variant and is
// read-only: each chunk is copied into the writer's own buffer, which has
// room in front for lws, so nothing of the frame is ever written over.
//
// Threads: service thread only.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mv_jpeg_frames.h"

inline constexpr const char* MJPEG_CONTENT_TYPE = "multipart/x-mixed-replace;boundary=mvframe";
inline constexpr const char* JPEG_CONTENT_TYPE = "image/jpeg";
// Closes a part's JPEG; the next part's boundary line follows.
inline constexpr std::string_view MJPEG_PART_TAIL = "\r\n";

// A capture time as seconds since the epoch with 6 decimals
// ("1767225600.123456"); "0.000000" when the camera gave none.
std::string jpeg_timestamp_text(uint64_t capture_ns);

// The head of `f`'s part: the boundary line, Content-Type, Content-Length,
// X-Frame-Number and X-Timestamp, and the blank line before the JPEG.
std::string mjpeg_part_head(const EncodedFrame& f);

// Adds Cache-Control: no-store, X-Frame-Number and X-Timestamp of `f` (f
// may be null: then only Cache-Control) to headers being built; false when
// they do not fit.
bool add_jpeg_headers(lws* wsi, const EncodedFrame* f, unsigned char** p, unsigned char* end);

class PartWriter {
 public:
  // Bytes per write: one TLS record (and one HTTP/2 DATA frame of the
  // default size), which lws hands to the socket in one call; lws keeps
  // what the socket did not take of it and sends that before anything
  // else of the connection.
  static constexpr size_t CHUNK = 16384;

  enum class Result { DONE, CHOKED, FAILED };

  // The part to write: `head`, the JPEG of `frame`, `tail`.
  void start(EncodedPtr frame, std::string head, std::string_view tail);
  void reset();
  bool active() const { return frame_ != nullptr; }
  size_t size() const { return head_.size() + (frame_ ? frame_->jpeg_size() : 0) + tail_.size(); }

  // Writes chunks until the part is out (DONE), the connection cannot take
  // more now (CHOKED: go on at the next writable callback) or a write
  // failed (FAILED: hang up). With `final_write` the last chunk ends the
  // answer (a snapshot's body).
  Result write(lws* wsi, bool final_write);

 private:
  // Copies the next bytes (at most `room`) to `out`; how many.
  size_t copy_next(uint8_t* out, size_t room) const;

  EncodedPtr frame_;
  std::string head_;
  std::string_view tail_;
  size_t sent_ = 0;
};
