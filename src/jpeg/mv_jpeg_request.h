// A compressed viewer's request as a URL query gives it
// (/stream.mjpeg?quality=75&scale=2&fps=10, /snapshot.jpg?quality=90):
// what to encode and, for a stream, at most how many frames a second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mv_jpeg_settings.h"

inline constexpr int JPEG_FPS_MAX = 1000;          // a cap above any camera's rate means none
inline constexpr size_t JPEG_QUERY_MAX_BYTES = 512;  // longer queries are refused unread

struct JpegRequest {
  JpegSettings settings;
  int max_fps = 0;  // 0: every frame the viewer keeps up with
};

// Reads `query` (the part after '?', without it; may be empty) into `out`,
// which keeps its defaults for keys not given. Keys: quality (1-100),
// scale (1, 2, 4), fps (1-1000), each a whole decimal number given at most
// once. Keys it does not know are ignored, so a page may add its own (a
// snapshot URL's cache-busting "?t=..."). Null on success; else the short
// reason for a 400 answer.
std::optional<std::string> parse_jpeg_query(std::string_view query, JpegRequest& out);
