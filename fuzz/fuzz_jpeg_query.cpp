// The query of /stream.mjpeg and /snapshot.jpg: any bytes as the query
// (what lws hands over after the '?', percent-decoded). A query it takes
// gives settings the encoder can use (quality 1-100, scale 1, 2 or 4, a
// frame-rate cap of 0 or 1-1000), the same ones again when read a second
// time from their own normal form; one it refuses gives a short reason and
// leaves the defaults it was given for the keys it had not read yet;
// nothing past the length bound is ever accepted; never a crash.
//
// Input: the query, as it stands.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mv_jpeg_request.h"

namespace {

void fail(const char* what, std::string_view query) {
  std::fprintf(stderr, "fuzz_jpeg_query: %s for \"%.*s\"\n", what, static_cast<int>(query.size()), query.data());
  std::abort();
}

bool usable(const JpegRequest& r) {
  return r.settings.quality >= JPEG_QUALITY_MIN && r.settings.quality <= JPEG_QUALITY_MAX &&
         (r.settings.scale == 1 || r.settings.scale == 2 || r.settings.scale == 4) && r.max_fps >= 0 &&
         r.max_fps <= JPEG_FPS_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  JpegRequest r;
  const std::optional<std::string> reason = parse_jpeg_query(query, r);
  if (reason) {
    if (reason->empty() || reason->size() > 64) fail("a reason that is no short text", query);
    if (!usable(r)) fail("a refused query left settings unusable", query);
    return 0;
  }
  if (size > JPEG_QUERY_MAX_BYTES) fail("a query longer than the bound taken", query);
  if (!usable(r)) fail("settings out of range taken", query);
  // Its normal form reads back the same.
  std::string normal = "quality=" + std::to_string(r.settings.quality) + "&scale=" + std::to_string(r.settings.scale);
  if (r.max_fps > 0) normal += "&fps=" + std::to_string(r.max_fps);
  JpegRequest again;
  if (parse_jpeg_query(normal, again) || again.settings != r.settings || again.max_fps != r.max_fps)
    fail("the normal form reads back otherwise", query);
  return 0;
}
