// Images of the simulated camera: the small header in front of every image
// and the moving test pattern of its pixels. Header-only, so tests,
// benchmarks and viewers can check every byte they receive without linking
// the simulator.
//
// Header: 32 bytes, little-endian, in front of the pixels (it is what the
// image ring gives as the image header):
//   offset size field
//        0    4 magic, the ASCII bytes "SIMG"
//        4    2 header version, 1
//        6    2 header size in bytes, 32
//        8    4 width in pixels
//       12    4 height in pixels
//       16    4 pixel format: 1 = 8-bit grey, one byte per pixel, rows top
//               to bottom, no padding (the only one the simulator makes)
//       20    4 sequence number of the image
//       24    8 capture time, nanoseconds since 1970 (CLOCK_REALTIME)
//
// Pixels: the pixel at column x, row y of image number `seq` is
//   (x + y + 3 * seq) mod 256
// a diagonal ramp that moves 3 pixels per image, so a viewer sees motion
// and two images with different numbers (less than 85 apart) never match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cssim {

inline constexpr size_t SIM_IMAGE_HEADER_SIZE = 32;
inline constexpr uint16_t SIM_IMAGE_HEADER_VERSION = 1;
inline constexpr char SIM_IMAGE_MAGIC[4] = {'S', 'I', 'M', 'G'};
inline constexpr uint32_t SIM_PIXEL_GREY8 = 1;

struct SimImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = SIM_PIXEL_GREY8;
  uint32_t sequence = 0;
  uint64_t timestamp_ns = 0;
};

namespace sim_image_detail {
inline void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace sim_image_detail

// Writes the 32 header bytes to `out`.
inline void encode_sim_header(const SimImageHeader& h, uint8_t* out) {
  using sim_image_detail::put_le;
  std::memcpy(out, SIM_IMAGE_MAGIC, 4);
  put_le(out + 4, SIM_IMAGE_HEADER_VERSION, 2);
  put_le(out + 6, SIM_IMAGE_HEADER_SIZE, 2);
  put_le(out + 8, h.width, 4);
  put_le(out + 12, h.height, 4);
  put_le(out + 16, h.pixel_format, 4);
  put_le(out + 20, h.sequence, 4);
  put_le(out + 24, h.timestamp_ns, 8);
}

// Reads a header; false when `len` is too short or the magic, version or
// size is not this format's.
inline bool decode_sim_header(const uint8_t* p, size_t len, SimImageHeader& out) {
  using sim_image_detail::get_le;
  if (len < SIM_IMAGE_HEADER_SIZE || std::memcmp(p, SIM_IMAGE_MAGIC, 4) != 0 ||
      get_le(p + 4, 2) != SIM_IMAGE_HEADER_VERSION || get_le(p + 6, 2) != SIM_IMAGE_HEADER_SIZE)
    return false;
  out.width = static_cast<uint32_t>(get_le(p + 8, 4));
  out.height = static_cast<uint32_t>(get_le(p + 12, 4));
  out.pixel_format = static_cast<uint32_t>(get_le(p + 16, 4));
  out.sequence = static_cast<uint32_t>(get_le(p + 20, 4));
  out.timestamp_ns = get_le(p + 24, 8);
  return true;
}

inline size_t sim_image_bytes(uint32_t width, uint32_t height) { return static_cast<size_t>(width) * height; }

inline uint8_t sim_pixel(uint32_t seq, uint32_t x, uint32_t y) { return static_cast<uint8_t>(x + y + 3u * seq); }

// Writes the pixels of image `seq` (width * height bytes) to `out`.
inline void fill_sim_pattern(uint32_t seq, uint32_t width, uint32_t height, uint8_t* out) {
  for (uint32_t y = 0; y < height; ++y) {
    const auto start = static_cast<uint8_t>(y + 3u * seq);
    uint8_t* row = out + static_cast<size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(start + x);
  }
}

// Checks `len` pixel bytes that start `offset` bytes into image `seq`.
// Returns the index (from `data`) of the first wrong byte, or `len` when
// all are right. Bytes past the end of the image are wrong.
inline size_t sim_pattern_mismatch(uint32_t seq, uint32_t width, uint32_t height, size_t offset, const uint8_t* data,
                                   size_t len) {
  const size_t total = sim_image_bytes(width, height);
  size_t i = 0;
  while (i < len) {
    const size_t at = offset + i;
    if (width == 0 || at >= total) return i;
    const size_t x = at % width;
    const size_t run = width - x < len - i ? width - x : len - i;  // to the end of the row
    auto want = sim_pixel(seq, static_cast<uint32_t>(x), static_cast<uint32_t>(at / width));
    for (size_t k = 0; k < run; ++k, ++want)
      if (data[i + k] != want) return i + k;
    i += run;
  }
  return len;
}

}  // namespace cssim
