// The checking side of the image stream benchmarks: a WebSocket parser that
// checks each frame of "mv-liveview-protocol" or "mv-download-protocol" as
// the bytes arrive, without assembling it. Every frame is a 12-byte frame
// header message (binary, final: "MOvr", frame length, frame number) and
// then one data message, possibly fragmented: the simulated camera's image
// header and its pixels, compared with the simulator's pattern.
//
// What order the frames must come in, which rows are compared and what is
// counted is the stream's: a subclass says it in the hooks below.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim_image.h"

namespace benchstream {

// The length of a WebSocket frame header at `p` (2, 4 or 10 bytes), with
// its payload length in `len`; 0 while fewer bytes than the header are in.
inline size_t ws_frame_header_size(const uint8_t* p, size_t n, uint64_t& len) {
  if (n < 2) return 0;
  len = p[1] & 0x7F;
  if (len == 126) {
    if (n < 4) return 0;
    len = static_cast<uint64_t>(p[2]) << 8 | p[3];
    return 4;
  }
  if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (size_t i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
    return 10;
  }
  return 2;
}

class StreamChecker {
 public:
  StreamChecker(uint32_t width, uint32_t height)
      : width_(width), height_(height),
        frame_length_(cssim::SIM_IMAGE_HEADER_SIZE + cssim::sim_image_bytes(width, height)) {
    // ramp_[k] = k mod 256: every row of every image is a slice of it.
    ramp_.resize(256 + width);
    for (size_t k = 0; k < ramp_.size(); ++k) ramp_[k] = static_cast<uint8_t>(k);
  }
  virtual ~StreamChecker() = default;

  // Consumes whole WebSocket frame headers and any payload bytes; returns
  // the bytes used (the rest is an incomplete frame header). Stops at the
  // first fault and once finished().
  size_t feed(const uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n && error_.empty() && !finished()) {
      if (payload_left_ == 0) {
        const size_t hl = frame_header(p + at, n - at);
        if (hl == 0) break;
        at += hl;
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(payload_left_, n - at));
      take(p + at, k);
      at += k;
      payload_left_ -= k;
      if (payload_left_ == 0) end_fragment();
    }
    return at;
  }

  // The first fault seen; empty while the stream is as it should be.
  const std::string& error() const { return error_; }
  // Time spent comparing pixels.
  double verify_s() const { return verify_s_; }
  uint64_t frame_length() const { return frame_length_; }

 protected:
  // A frame header message arrived for frame `number` (its length is
  // already checked); false after fail() when the frame may not come now.
  virtual bool frame_begins(uint32_t number) = 0;
  // The image header of the current frame; false after fail() when wrong.
  virtual bool image_begins(const cssim::SimImageHeader& header) = 0;
  // The current frame's last byte arrived and it was whole.
  virtual void frame_done(const cssim::SimImageHeader& header) = 0;
  // True once no more frames are wanted.
  virtual bool finished() const { return false; }

  bool fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    return false;
  }

  const uint32_t width_, height_;
  // Rows compared in the current frame: every row when whole_image_, else
  // one in sample_rows_. Set by frame_begins.
  bool whole_image_ = true;
  uint32_t sample_rows_ = 1;

 private:
  // Parses one WebSocket frame header; 0 when incomplete or wrong.
  size_t frame_header(const uint8_t* p, size_t n) {
    uint64_t len = 0;
    const size_t hl = ws_frame_header_size(p, n, len);
    if (hl == 0) return 0;
    if ((p[1] & 0x80) != 0) return fail("masked frame from the server"), 0;
    opcode_ = p[0] & 0x0F;
    fin_ = (p[0] & 0x80) != 0;
    payload_left_ = len;
    if (!begin_fragment()) return 0;
    if (len == 0) end_fragment();
    return hl;
  }

  bool begin_fragment() {
    if (opcode_ >= 8) return opcode_ == 8 ? fail("close frame") : true;  // a ping's payload is skipped
    if (!in_data_) {
      // A frame header message: binary, final, 12 bytes.
      if (opcode_ != 2 || !fin_ || payload_left_ != 12) return fail("expected a 12-byte frame header");
      small_.clear();
      return true;
    }
    if (data_started_ ? opcode_ != 0 : opcode_ != 2) return fail("bad fragment opcode");
    data_started_ = true;
    return true;
  }

  void take(const uint8_t* p, size_t k) {
    if (opcode_ >= 8) return;
    if (!in_data_) {
      small_.insert(small_.end(), p, p + k);
      return;
    }
    // Image header bytes first, then pixels checked against the pattern.
    while (k > 0 && received_ < cssim::SIM_IMAGE_HEADER_SIZE) {
      small_.push_back(*p++);
      --k;
      if (++received_ == cssim::SIM_IMAGE_HEADER_SIZE && !check_image_header()) return;
    }
    if (k == 0) return;
    if (received_ + k > frame_length_) {
      fail("more data than the frame length");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    check_pixels(received_ - cssim::SIM_IMAGE_HEADER_SIZE, p, k);
    verify_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    received_ += k;
  }

  bool check_image_header() {
    if (!cssim::decode_sim_header(small_.data(), small_.size(), image_) || image_.width != width_ ||
        image_.height != height_ || image_.pixel_format != cssim::SIM_PIXEL_GREY8)
      return fail("bad image header in frame " + std::to_string(number_));
    return image_begins(image_);
  }

  void check_pixels(size_t offset, const uint8_t* p, size_t k) {
    while (k > 0) {
      const size_t x = offset % width_, y = offset / width_;
      const size_t run = std::min<size_t>(k, width_ - x);
      const size_t phase = (x + y + 3ull * image_.sequence) % 256;
      if ((whole_image_ || y % sample_rows_ == 0) && std::memcmp(p, ramp_.data() + phase, run) != 0) {
        fail("pixel mismatch in image " + std::to_string(image_.sequence) + " row " + std::to_string(y));
        return;
      }
      p += run;
      k -= run;
      offset += run;
    }
  }

  void end_fragment() {
    if (opcode_ >= 8) return;
    if (!in_data_) {
      if (std::memcmp(small_.data(), "MOvr", 4) != 0) {
        fail("bad frame magic");
        return;
      }
      uint32_t length = 0, number = 0;
      for (size_t i = 0; i < 4; ++i) {
        length = length << 8 | small_[4 + i];
        number = number << 8 | small_[8 + i];
      }
      if (length != frame_length_) {
        fail("frame length " + std::to_string(length));
        return;
      }
      if (!frame_begins(number)) return;
      number_ = number;
      in_data_ = true;
      data_started_ = false;
      received_ = 0;
      small_.clear();
      return;
    }
    if (!fin_) return;
    if (received_ != frame_length_) {
      fail("frame shorter than its length");
      return;
    }
    in_data_ = false;
    frame_done(image_);
  }

  const uint64_t frame_length_;
  std::vector<uint8_t> ramp_;
  std::string error_;
  double verify_s_ = 0;
  uint64_t payload_left_ = 0;
  int opcode_ = 0;
  bool fin_ = false;
  bool in_data_ = false;  // between a frame header message and the end of its data message
  bool data_started_ = false;
  std::vector<uint8_t> small_;  // frame header / image header bytes
  uint64_t received_ = 0;       // data bytes of the current frame
  uint32_t number_ = 0;         // frame number of the current frame
  cssim::SimImageHeader image_;
};

}  // namespace benchstream
