#include "soak.h"

#include <cstdio>

namespace soak {

namespace {
constexpr size_t kKeptErrors = 40;  // enough to see a pattern, not a flood
}

const char* proto_name(Proto p) {
  switch (p) {
    case P_LIVE: return "mv-liveview-protocol";
    case P_PLAYBACK: return "mv-playback-protocol";
    case P_DOWNLOAD: return "mv-download-protocol";
    case P_MRP: return "mv-mrp-protocol";
    case P_LISTENER: return "mv-mrp-listener-protocol";
    case P_HTTP: return "http";
    default: return "?";
  }
}

void Soak::error(Proto p, const std::string& text) {
  ++stats[static_cast<size_t>(p)].errors;
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (errors_.size() < kKeptErrors) {
    errors_.push_back(std::string(proto_name(p)) + ": " + text);
    // At once as well, so a long run shows its first fault when it happens.
    std::fprintf(stderr, "mv_soak: ERROR %s\n", errors_.back().c_str());
  }
}

uint64_t Soak::error_count() const {
  uint64_t n = 0;
  for (const auto& s : stats) n += s.errors.load();
  return n;
}

std::vector<std::string> Soak::error_texts() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return errors_;
}

}  // namespace soak
