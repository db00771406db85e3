// A scene for the simulated camera that looks like what a real sensor sees,
// beside the test pattern of sim_image.h (a ramp that every compressor
// squeezes to almost nothing, so encoded sizes and encode times measured on
// it mean nothing).
//
// The scene is a fixed picture of width x height that pans to the left by
// SCENE_PAN_STEP pixels per image (wrapping round), with sensor noise on
// top that changes every image:
//   - illumination: a smooth gradient across the picture;
//   - texture: blocky value noise (8x8 cells) and fine static grain;
//   - edges: bars of alternating brightness across the top third, a
//     checkerboard of 16-pixel squares in the lower left;
//   - a disk bright enough to stay at 255 under the noise and a rectangle
//     dark enough to stay at 0, so histograms see both ends saturated;
//   - noise: -NOISE_AMPLITUDE..+NOISE_AMPLITUDE, triangular, a fresh row of
//     it per row and image.
// Everything is integer arithmetic on fixed hashes: the pixel at (x, y) of
// image `seq` is the same on every machine and in every program, so a test
// or a benchmark can say how far a decoded image is from the truth.
// Header-only, like sim_image.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cssim {

// What the simulated camera shows.
enum class SimScene {
  PATTERN,  // the moving ramp of sim_image.h, which checks every byte exactly
  TEXTURE,  // this file's scene
};

// "pattern" or "texture"; false for anything else.
inline bool parse_sim_scene(std::string_view name, SimScene& out) {
  if (name == "pattern") {
    out = SimScene::PATTERN;
  } else if (name == "texture") {
    out = SimScene::TEXTURE;
  } else {
    return false;
  }
  return true;
}

class SimTextureScene {
 public:
  static constexpr uint32_t SCENE_PAN_STEP = 2;
  static constexpr int NOISE_AMPLITUDE = 6;

  SimTextureScene(uint32_t width, uint32_t height) : width_(width), height_(height) {
    base_.resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) base_[static_cast<size_t>(y) * width + x] = base_value(x, y);
    // One noise row is a window of this table; the table is a row longer
    // than the windows' starting range, so no window wraps.
    noise_.resize(NOISE_STARTS + width);
    for (size_t i = 0; i < noise_.size(); ++i) noise_[i] = noise_value(static_cast<uint32_t>(i));
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  uint8_t pixel(uint32_t seq, uint32_t x, uint32_t y) const {
    const uint32_t shift = pan(seq);
    const uint32_t sx = x + shift < width_ ? x + shift : x + shift - width_;
    return clamp(base_[static_cast<size_t>(y) * width_ + sx] + noise_[noise_start(seq, y) + x]);
  }

  // Writes image `seq` (width * height bytes) to `out`.
  void fill(uint32_t seq, uint8_t* out) const {
    const uint32_t shift = pan(seq);
    for (uint32_t y = 0; y < height_; ++y) {
      const int16_t* base = base_.data() + static_cast<size_t>(y) * width_;
      const int16_t* noise = noise_.data() + noise_start(seq, y);
      uint8_t* row = out + static_cast<size_t>(y) * width_;
      // Two straight runs per row (before and after the wrap), so the
      // compiler vectorises the add and the clamp.
      const uint32_t first = width_ - shift;
      for (uint32_t x = 0; x < first; ++x) row[x] = clamp(base[x + shift] + noise[x]);
      for (uint32_t x = first; x < width_; ++x) row[x] = clamp(base[x - first] + noise[x]);
    }
  }

 private:
  static constexpr uint32_t NOISE_STARTS = 1u << 16;

  static uint32_t hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
  }
  static uint8_t clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

  uint32_t pan(uint32_t seq) const {
    return width_ == 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(seq) * SCENE_PAN_STEP) % width_);
  }
  static size_t noise_start(uint32_t seq, uint32_t y) { return hash(seq * 0x9E3779B1U ^ hash(y)) % NOISE_STARTS; }

  static int16_t noise_value(uint32_t i) {
    const uint32_t h = hash(i ^ 0xA5A5A5A5U);
    const int a = static_cast<int>(h & 0xFF) * NOISE_AMPLITUDE / 255;
    const int b = static_cast<int>((h >> 8) & 0xFF) * NOISE_AMPLITUDE / 255;
    return static_cast<int16_t>(a - b);
  }

  int16_t base_value(uint32_t x, uint32_t y) const {
    const int64_t w = width_;
    const int64_t h = height_;
    int v = static_cast<int>(50 + 120 * x / w + 40 * y / h);              // illumination
    v += static_cast<int>(hash((x / 8) * 0x10001U ^ (y / 8) * 0x3001U ^ 0x51ED) % 49) - 24;  // blocks
    v += static_cast<int>(hash(x * 0x2545F491U ^ y * 0x9E3779B9U) % 17) - 8;               // grain
    if (y < h / 3 && (x / 24) % 2 == 0) v += (x / 48) % 2 == 0 ? 60 : -60;                 // bars
    if (y > h * 2 / 3 && x < w / 3) v = ((x / 16) + (y / 16)) % 2 == 0 ? 25 : 225;        // checkerboard
    const int64_t dx = static_cast<int64_t>(x) - w * 3 / 4;
    const int64_t dy = static_cast<int64_t>(y) - h * 3 / 5;
    const int64_t r = h / 8;
    if (dx * dx + dy * dy <= r * r) v = 255 + 2 * NOISE_AMPLITUDE;  // saturated highlight
    if (y > h * 5 / 6 && x > w * 5 / 6) v = -2 * NOISE_AMPLITUDE;   // crushed shadow
    return static_cast<int16_t>(v);
  }

  uint32_t width_;
  uint32_t height_;
  std::vector<int16_t> base_;   // the picture before pan and noise; beyond 0..255 where it must clip
  std::vector<int16_t> noise_;  // NOISE_STARTS + width values
};

}  // namespace cssim
