// What a compressed viewer asks for: JPEG quality and an integer
// down-scale. The same checks serve every way of asking (the live view
// request, the MJPEG and snapshot URLs), so every client meets the same
// limits and the same reasons.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr int JPEG_QUALITY_MIN = 1;
inline constexpr int JPEG_QUALITY_MAX = 100;
inline constexpr int JPEG_QUALITY_DEFAULT = 75;

struct JpegSettings {
  int quality = JPEG_QUALITY_DEFAULT;  // JPEG_QUALITY_MIN..JPEG_QUALITY_MAX
  int scale = 1;                       // 1, 2 or 4: each side divided by it

  friend bool operator==(const JpegSettings&, const JpegSettings&) = default;
};

// Null when `quality` is in range, else the short reason a client is told.
std::optional<std::string> jpeg_quality_error(long long quality);
// Null for 1, 2 or 4, else the short reason.
std::optional<std::string> jpeg_scale_error(long long scale);

// A whole decimal number, nothing else (no sign, no spaces, no fraction, at
// most 9 digits): what a URL parameter or a request value must be.
std::optional<long long> jpeg_parse_whole(std::string_view text);
