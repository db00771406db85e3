/*
 * Holds the limits on JPEG settings and the strict number parser that feeds them.
 */
#include "mv_jpeg_settings.h"

#include <fmt/format.h>

std::optional<std::string> jpeg_quality_error(long long quality) {
  if (quality >= JPEG_QUALITY_MIN && quality <= JPEG_QUALITY_MAX) return std::nullopt;
  return fmt::format("quality must be {} to {}", JPEG_QUALITY_MIN, JPEG_QUALITY_MAX);
}

std::optional<std::string> jpeg_scale_error(long long scale) {
  if (scale == 1 || scale == 2 || scale == 4) return std::nullopt;
  return std::string("scale must be 1, 2 or 4");
}

std::optional<long long> jpeg_parse_whole(std::string_view text) {
  // Nine digits at most keep the result within 999999999, so it cannot overflow. Leading zeros
  // count towards the nine: "075" gives 75.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}
