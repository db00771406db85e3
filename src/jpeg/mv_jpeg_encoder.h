// One JPEG encoder: grey pixels in, a JPEG file out, through libjpeg-turbo's
// TurboJPEG API. An object keeps its TurboJPEG handle and its scratch
// memory between images, so encoding allocates nothing once the sizes are
// known. Not thread-safe: one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lssm_image.h"
#include "mv_jpeg_settings.h"

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // False when libjpeg-turbo could not be set up (then encode fails too).
  bool ready() const { return handle_ != nullptr; }

  // Encodes the image whose pixels start at `pixels` and lie as `geometry`
  // says, scaled down by settings.scale (a box average of scale x scale
  // pixels; a partial block at the right or bottom edge averages the
  // pixels it has, so the output is ceil(width / scale) x ceil(height /
  // scale)). The JPEG replaces `out`'s contents. False, with the reason in
  // `error`, for a pixel format other than 8-bit grey, settings out of
  // range or a failure of the library; `out` is then empty.
  bool encode(const uint8_t* pixels, const lssm_image_geometry& geometry, const JpegSettings& settings,
              std::vector<uint8_t>& out, std::string& error);

 private:
  void* handle_ = nullptr;  // tjhandle
  std::vector<uint8_t> scaled_;
  // The library's output room, sized for the worst case of the largest
  // image so far and never initialised: a vector would write megabytes of
  // zeros before every image for a JPEG a tenth of that size.
  std::unique_ptr<unsigned char[]> room_;
  size_t room_size_ = 0;
};

// The box average of `scale` x `scale` blocks of a grey image (rows `stride`
// bytes apart) into `out` (resized to out_width * out_height, rows packed).
void jpeg_downscale_grey(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, int scale,
                         std::vector<uint8_t>& out, uint32_t& out_width, uint32_t& out_height);
