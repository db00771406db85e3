#include "mv_metrics.h"

#include <time.h>

#include <algorithm>

namespace mv_metrics {

namespace {

constinit Registry g_registry;

constexpr const char* PROTOCOL_NAMES[PROTOCOL_COUNT] = {
    "mv-mrp-protocol", "mv-mrp-listener-protocol", "mv-liveview-protocol", "mv-playback-protocol",
    "mv-download-protocol"};

double realtime_s() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Taken while the program's static objects are made, before main.
const double g_start_s = realtime_s();
const uint64_t g_start_us = now_us();

// The last image taken per protocol: its ring number and when. Only the
// acquisition thread writes them; atomics so that a test's second
// acquisition object, or a reader, never races.
struct LastImage {
  std::atomic<int64_t> frame{-1};
  std::atomic<uint64_t> at_us{0};
};
std::array<LastImage, PROTOCOL_COUNT> g_last_image;

constexpr uint64_t SKIP_WINDOW_US = 1000000;

}  // namespace

const char* protocol_name(Protocol p) { return p >= 0 && p < PROTOCOL_COUNT ? PROTOCOL_NAMES[p] : ""; }

const char* jpeg_endpoint_name(JpegEndpoint e) {
  static constexpr const char* NAMES[JPEG_ENDPOINT_COUNT] = {"websocket", "mjpeg", "snapshot"};
  return e >= 0 && e < JPEG_ENDPOINT_COUNT ? NAMES[e] : "";
}

Registry& registry() { return g_registry; }

void Histogram::observe_us(uint64_t us) {
  // Finds the first bound not below us: 1000 falls in bucket 1, 1001 in bucket 2, and anything
  // above 10000000 in the overflow bucket 14.
  const auto it = std::lower_bound(BOUNDS_US.begin(), BOUNDS_US.end(), us);
  buckets_[static_cast<size_t>(it - BOUNDS_US.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(us, std::memory_order_relaxed);
}

void register_reply(int status) {
  // A negative status would index outside the table, so it is not counted.
  if (status < 0) return;
  g_registry.register_replies[static_cast<size_t>(std::min(status, REGISTER_STATUS_MAX))].add();
}

void image_taken(Protocol p, int64_t ring_frame) {
  LastImage& last = g_last_image[p];
  const uint64_t now = now_us();
  // The stored number and time are replaced before any early return, so the next image is always
  // compared with this one.
  const int64_t previous = last.frame.exchange(ring_frame, std::memory_order_relaxed);
  const uint64_t previous_at = last.at_us.exchange(now, std::memory_order_relaxed);
  if (previous < 0 || ring_frame <= previous || now - previous_at >= SKIP_WINDOW_US) return;
  if (g_registry.clients[p].get() <= 0) return;
  // Going from ring number 7 to 10 passes over 8 and 9: 10 - 7 - 1 = 2.
  const int64_t skipped = ring_frame - previous - 1;
  if (skipped > 0) g_registry.frames_skipped[p].add(static_cast<uint64_t>(skipped));
}

uint64_t cs_exchange_started() {
  g_registry.cs_exchanges.add();
  return now_us();
}

void cs_exchange_finished(uint64_t started, bool answered) {
  if (answered) {
    g_registry.cs_round_trip.observe_us(now_us() - started);
  } else {
    g_registry.cs_failures.add();
  }
  cs_link(answered);
}

uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

double start_time_s() { return g_start_s; }
uint64_t start_us() { return g_start_us; }

}  // namespace mv_metrics
