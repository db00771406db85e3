// The header the image ring carries in front of each image, and what it
// says about the pixels behind it.
//
// Its layout belongs to the camera platform, not to the ring: a port to
// another device changes this file and nothing else. The layout here is
// the one this repository's camera (the Camera Server simulator) writes:
// 32 bytes, little-endian:
//   offset size field
//        0    4 magic, the ASCII bytes "SIMG"
//        4    2 header version, 1
//        6    2 header size in bytes, 32
//        8    4 width in pixels
//       12    4 height in pixels
//       16    4 pixel format: 1 = 8-bit grey, one byte per pixel, rows top
//               to bottom, no padding between rows
//       20    4 sequence number of the image
//       24    8 capture time, nanoseconds since 1970 (CLOCK_REALTIME)
// Header-only: the camera side (encode) and the reading side (decode,
// geometry) share this one description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t LSSM_IMAGE_HEADER_SIZE = 32;
inline constexpr uint16_t LSSM_IMAGE_HEADER_VERSION = 1;
inline constexpr char LSSM_IMAGE_MAGIC[4] = {'S', 'I', 'M', 'G'};
inline constexpr uint32_t LSSM_PIXEL_CODE_GREY8 = 1;  // the header's code for 8-bit grey

// The header's fields as the camera writes them.
struct lssm_image_header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = LSSM_PIXEL_CODE_GREY8;
  uint32_t sequence = 0;
  uint64_t timestamp_ns = 0;
};

// Pixel layouts a consumer can interpret. UNKNOWN: the header names a
// format this build does not know; the bytes can still be passed on as
// they are, but nothing may be computed from them.
enum class lssm_pixel_format { UNKNOWN, GREY8 };

// Where the pixels are: row y starts at y * stride bytes behind the
// header; each row holds width pixels of bytes_per_pixel bytes.
struct lssm_image_geometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t bytes_per_pixel = 0;
  lssm_pixel_format format = lssm_pixel_format::UNKNOWN;
  // Bytes the pixels span: 0 for an unknown format.
  uint64_t pixel_bytes() const { return static_cast<uint64_t>(stride) * height; }
};

namespace lssm_image_detail {
inline void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace lssm_image_detail

// Writes the LSSM_IMAGE_HEADER_SIZE header bytes to `out` (the camera's side).
inline void lssm_encode_image_header(const lssm_image_header& h, uint8_t* out) {
  using lssm_image_detail::put_le;
  std::memcpy(out, LSSM_IMAGE_MAGIC, 4);
  put_le(out + 4, LSSM_IMAGE_HEADER_VERSION, 2);
  put_le(out + 6, LSSM_IMAGE_HEADER_SIZE, 2);
  put_le(out + 8, h.width, 4);
  put_le(out + 12, h.height, 4);
  put_le(out + 16, h.pixel_format, 4);
  put_le(out + 20, h.sequence, 4);
  put_le(out + 24, h.timestamp_ns, 8);
}

// Reads a header; false when `len` is too short or the magic, version or
// size is not this platform's.
inline bool lssm_decode_image_header(const uint8_t* p, size_t len, lssm_image_header& out) {
  using lssm_image_detail::get_le;
  if (p == nullptr || len < LSSM_IMAGE_HEADER_SIZE || std::memcmp(p, LSSM_IMAGE_MAGIC, 4) != 0 ||
      get_le(p + 4, 2) != LSSM_IMAGE_HEADER_VERSION || get_le(p + 6, 2) != LSSM_IMAGE_HEADER_SIZE)
    return false;
  out.width = static_cast<uint32_t>(get_le(p + 8, 4));
  out.height = static_cast<uint32_t>(get_le(p + 12, 4));
  out.pixel_format = static_cast<uint32_t>(get_le(p + 16, 4));
  out.sequence = static_cast<uint32_t>(get_le(p + 20, 4));
  out.timestamp_ns = get_le(p + 24, 8);
  return true;
}

// The geometry a header gives. False when it is not a header or names an
// empty image; true with format UNKNOWN (stride and bytes_per_pixel 0)
// for a pixel format this build cannot interpret. The caller checks that
// pixel_bytes() fits the image the ring says it holds.
inline bool lssm_image_geometry_of(const uint8_t* p, size_t len, lssm_image_geometry& out) {
  lssm_image_header h;
  if (!lssm_decode_image_header(p, len, h) || h.width == 0 || h.height == 0) return false;
  out = lssm_image_geometry{};
  out.width = h.width;
  out.height = h.height;
  if (h.pixel_format == LSSM_PIXEL_CODE_GREY8) {
    out.format = lssm_pixel_format::GREY8;
    out.bytes_per_pixel = 1;
    out.stride = h.width;
  }
  return true;
}
