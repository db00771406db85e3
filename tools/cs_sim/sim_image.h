// Images of the simulated camera: the small header in front of every image
// and the moving test pattern of its pixels. Header-only, so tests,
// benchmarks and viewers can check every byte they receive without linking
// the simulator.
//
// Header: the image ring's image header (platform/lssm_image.h), in
// front of the pixels; the simulator makes only 8-bit grey.
//
// Pixels: the pixel at column x, row y of image number `seq` is
//   (x + y + 3 * seq) mod 256
// a diagonal ramp that moves 3 pixels per image, so a viewer sees motion
// and two images with different numbers (less than 85 apart) never match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lssm_image.h"

namespace cssim {

inline constexpr size_t SIM_IMAGE_HEADER_SIZE = LSSM_IMAGE_HEADER_SIZE;
inline constexpr uint32_t SIM_PIXEL_GREY8 = LSSM_PIXEL_CODE_GREY8;

using SimImageHeader = lssm_image_header;

// Writes the header bytes to `out`.
inline void encode_sim_header(const SimImageHeader& h, uint8_t* out) { lssm_encode_image_header(h, out); }

// Reads a header; false when `len` is too short or the magic, version or
// size is not the ring's.
inline bool decode_sim_header(const uint8_t* p, size_t len, SimImageHeader& out) {
  return lssm_decode_image_header(p, len, out);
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
