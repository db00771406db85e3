// What a live view client asks for with "ON": the frames as they are
// (encoding "raw", the default) or JPEG of a quality and scale
// (encoding "jpeg"):
//   {"liveview":"ON","encoding":"jpeg","quality":75,"scale":2}
// quality and scale are whole JSON numbers (not strings, no sign, fraction
// or exponent) and belong to jpeg only. A client that names none of the
// keys asks for raw frames, as every client did before they existed.
#pragma once

#include <optional>
#include <string>

#include "mv_jpeg_settings.h"

struct JsonDoc;

struct LiveRequest {
  bool jpeg = false;
  JpegSettings settings;  // jpeg only

  friend bool operator==(const LiveRequest&, const LiveRequest&) = default;
};

// Reads the keys from the parsed request into `out` (defaults for keys
// not given; attribute names match exactly). Null when the request is
// good; else the short reason the client is told.
std::optional<std::string> parse_live_request(const JsonDoc& doc, LiveRequest& out);

// The one text message the protocol sends: {"error":"<reason>"}.
std::string live_error_message(const std::string& reason);
