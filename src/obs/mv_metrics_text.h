// The registry's figures as a Prometheus text exposition (format 0.0.4):
// one "# HELP" and one "# TYPE" line per family, then its samples, every
// line ending in a newline.
#pragma once

#include <string>

namespace mv_metrics {

// The content type a scrape is answered with.
inline constexpr const char* TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The whole page, read from the registry now. Any thread.
std::string metrics_text();

}  // namespace mv_metrics
