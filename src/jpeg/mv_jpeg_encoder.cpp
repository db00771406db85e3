/*
 * Turns grey pixels into a JPEG with TurboJPEG, optionally shrinking them first by averaging
 * square blocks. encode checks the handle, format, settings and sizes before touching pixels, then
 * passes either the caller's rows or the downscaled copy to the compressor. The handle, scaled
 * pixels and output room stay in the object between calls, so two encodes on one object must not
 * overlap.
 */
#include "mv_jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <new>

// tjInitCompress returns null on failure; the object still exists, and encode then reports the
// missing encoder.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

namespace {

// Adds one input row to the output row's block sums: whole blocks of S
// pixels first (a fixed S lets the compiler unroll and vectorise), then the
// partial block at the right edge.
template <uint32_t S>
void add_row(const uint8_t* row, uint32_t width, uint32_t* sums) {
  const uint32_t whole = width / S;
  for (uint32_t ox = 0; ox < whole; ++ox) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < S; ++k) v += row[ox * S + k];
    sums[ox] += v;
  }
  // Runs only when width is not a multiple of S, which is exactly when the caller's sums has an
  // entry at index whole.
  for (uint32_t x = whole * S; x < width; ++x) sums[whole] += row[x];
}

void add_row(const uint8_t* row, uint32_t width, uint32_t scale, uint32_t* sums) {
  switch (scale) {
    case 2: add_row<2>(row, width, sums); break;
    case 4: add_row<4>(row, width, sums); break;
    default:
      for (uint32_t x = 0; x < width; ++x) sums[x / scale] += row[x];
      break;
  }
}

}  // namespace

void jpeg_downscale_grey(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride, int scale,
                         std::vector<uint8_t>& out, uint32_t& out_width, uint32_t& out_height) {
  const auto s = static_cast<uint32_t>(scale);
  out_width = (width + s - 1) / s;
  out_height = (height + s - 1) / s;
  out.resize(static_cast<size_t>(out_width) * out_height);
  std::vector<uint32_t> sums(out_width);
  for (uint32_t oy = 0; oy < out_height; ++oy) {
    // The last band may be short: height 10 at scale 4 gives bands of 4, 4 and 2 rows.
    const uint32_t rows = std::min(s, height - oy * s);
    std::fill(sums.begin(), sums.end(), 0u);
    for (uint32_t r = 0; r < rows; ++r)
      add_row(pixels + (static_cast<size_t>(oy) * s + r) * stride, width, s, sums.data());
    uint8_t* dst = out.data() + static_cast<size_t>(oy) * out_width;
    const uint32_t full = rows * s;
    for (uint32_t ox = 0; ox < out_width; ++ox) {
      // Divides by the pixels really summed: width 10, scale 4 and four rows give n = 16, 16 and
      // 8.
      const uint32_t n = ox * s + s <= width ? full : rows * (width - ox * s);
      dst[ox] = static_cast<uint8_t>((sums[ox] + n / 2) / n);  // rounded to nearest
    }
  }
}

bool JpegEncoder::encode(const uint8_t* pixels, const lssm_image_geometry& g, const JpegSettings& settings,
                         std::vector<uint8_t>& out, std::string& error) {
  // Cleared before any check and filled only after success, so each failure return leaves it
  // empty.
  out.clear();
  if (handle_ == nullptr) return error = "no JPEG encoder", false;
  if (g.format != lssm_pixel_format::GREY8) return error = "pixel format cannot be encoded", false;
  if (auto e = jpeg_quality_error(settings.quality)) return error = *e, false;
  if (auto e = jpeg_scale_error(settings.scale)) return error = *e, false;
  // TurboJPEG takes int sizes; a JPEG holds at most 65535 per side.
  if (pixels == nullptr || g.width == 0 || g.height == 0 || g.stride < g.width ||
      (g.width + settings.scale - 1) / settings.scale > 65535 ||
      (g.height + settings.scale - 1) / settings.scale > 65535)
    return error = "image size cannot be encoded", false;
  const uint8_t* src = pixels;
  uint32_t w = g.width;
  uint32_t h = g.height;
  uint32_t pitch = g.stride;
  // At scale 1 the caller's pixels are compressed in place with their own stride; downscaled rows
  // are packed, so their pitch equals the new width.
  if (settings.scale > 1) {
    jpeg_downscale_grey(pixels, g.width, g.height, g.stride, settings.scale, scaled_, w, h);
    src = scaled_.data();
    pitch = w;
  }
  const auto iw = static_cast<int>(w);
  const auto ih = static_cast<int>(h);
  // Written into the room the encoder keeps, sized for the worst case, so
  // the library never allocates; only the JPEG's own bytes are copied out.
  const size_t need = tjBufSize(iw, ih, TJSAMP_GRAY);
  if (room_size_ < need) {
    room_.reset(new (std::nothrow) unsigned char[need]);
    // A failed allocation has already released the old room, so the size drops to 0 and the next
    // call tries again.
    room_size_ = room_ != nullptr ? need : 0;
    if (room_ == nullptr) return error = "no memory for the JPEG", false;
  }
  unsigned char* dst = room_.get();
  unsigned long size = room_size_;
  const int rc = tjCompress2(static_cast<tjhandle>(handle_), src, iw, static_cast<int>(pitch), ih, TJPF_GRAY, &dst,
                             &size, TJSAMP_GRAY, settings.quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0 || dst != room_.get()) {
    error = tjGetErrorStr2(static_cast<tjhandle>(handle_));
    return false;
  }
  // tjCompress2 has by now replaced size with the JPEG's actual length.
  out.assign(dst, dst + size);
  return true;
}
