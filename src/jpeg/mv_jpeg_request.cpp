/*
 * Walks a URL query pair by pair, matching each name against a small table, then checking and
 * storing its value. The first bad pair ends the parse, and values stored before it stay in the
 * result: "quality=90&scale=3" fails but leaves quality at 90.
 */
#include "mv_jpeg_request.h"

#include <fmt/format.h>

namespace {

// The order must match KEY_NAMES, which these values index; KEYS is the count and also means "not
// found".
enum Key { QUALITY, SCALE, FPS, KEYS };
constexpr std::string_view KEY_NAMES[KEYS] = {"quality", "scale", "fps"};

std::optional<std::string> check(Key key, long long v) {
  switch (key) {
    case QUALITY: return jpeg_quality_error(v);
    case SCALE: return jpeg_scale_error(v);
    default:
      if (v >= 1 && v <= JPEG_FPS_MAX) return std::nullopt;
      return fmt::format("fps must be 1 to {}", JPEG_FPS_MAX);
  }
}

void store(Key key, int v, JpegRequest& out) {
  switch (key) {
    case QUALITY: out.settings.quality = v; break;
    case SCALE: out.settings.scale = v; break;
    default: out.max_fps = v; break;
  }
}

}  // namespace

std::optional<std::string> parse_jpeg_query(std::string_view query, JpegRequest& out) {
  if (query.size() > JPEG_QUERY_MAX_BYTES) return fmt::format("query longer than {} bytes", JPEG_QUERY_MAX_BYTES);
  bool seen[KEYS] = {};
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    int key = 0;
    while (key < KEYS && KEY_NAMES[key] != name) ++key;
    // Skipped before the duplicate check, so unknown names may repeat; an empty pair, as in "&&",
    // also ends here.
    if (key == KEYS) continue;
    const auto k = static_cast<Key>(key);
    if (seen[k]) return fmt::format("{} given twice", name);
    seen[k] = true;
    const std::optional<long long> v =
        eq == std::string_view::npos ? std::nullopt : jpeg_parse_whole(pair.substr(eq + 1));
    if (!v) return fmt::format("{} must be a whole number", name);
    if (auto e = check(k, *v)) return e;
    // The cast cannot lose anything: check has limited the value to 1000 at most.
    store(k, static_cast<int>(*v), out);
  }
  return std::nullopt;
}
