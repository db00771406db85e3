/*
 * Reads a parsed "ON" request into a LiveRequest and builds the JSON text that tells a client why
 * it was refused. The encoding is settled first, because whether quality and scale are permitted
 * depends on it, and the first problem found ends the parse with its reason.
 */
#include "mv_liveview_request.h"

#include <cstring>
#include <string_view>

#include "mv_json.h"

namespace {

// Scans in document order, so the first of two equal names wins; entries with a null name are
// passed over.
const JsonEntry* find(const JsonDoc& doc, const char* name) {
  for (int i = 0; i < doc.attr_count && i < JSON_MAX_ATTRS; ++i) {
    const JsonEntry& e = doc.attrs[i];
    if (e.name != nullptr && std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

// A whole number written as a JSON number.
std::optional<long long> whole_number(const JsonEntry& e) {
  if (e.quoted) return std::nullopt;
  return jpeg_parse_whole(std::string_view(e.value, e.value_len));
}

}  // namespace

std::optional<std::string> parse_live_request(const JsonDoc& doc, LiveRequest& out) {
  LiveRequest r;
  if (const JsonEntry* e = find(doc, "encoding")) {
    const std::string_view v(e->value, e->value_len);
    if (!e->quoted || (v != "raw" && v != "jpeg")) return std::string("encoding must be raw or jpeg");
    r.jpeg = v == "jpeg";
  }
  const JsonEntry* quality = find(doc, "quality");
  const JsonEntry* scale = find(doc, "scale");
  // Since raw is the default, {"quality":75} without an encoding is refused here too, before its
  // number is looked at.
  if (!r.jpeg && quality != nullptr) return std::string("quality is for jpeg encoding only");
  if (!r.jpeg && scale != nullptr) return std::string("scale is for jpeg encoding only");
  if (quality != nullptr) {
    const std::optional<long long> q = whole_number(*quality);
    if (!q) return std::string("quality must be a whole number");
    if (auto error = jpeg_quality_error(*q)) return error;
    r.settings.quality = static_cast<int>(*q);
  }
  if (scale != nullptr) {
    const std::optional<long long> s = whole_number(*scale);
    if (!s) return std::string("scale must be a whole number");
    if (auto error = jpeg_scale_error(*s)) return error;
    r.settings.scale = static_cast<int>(*s);
  }
  // Written only once every check has passed, so a refused request leaves the caller's `out`
  // untouched.
  out = r;
  return std::nullopt;
}

std::string live_error_message(const std::string& reason) {
  std::string text = "{\"error\":\"";
  for (char c : reason) {
    // A quote or backslash gets a backslash before it; other characters, control characters
    // included, are copied as they are.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"}";
}
