// The server's operating figures: counters, gauges and one histogram that
// the subsystems update where their events happen, read by the /metrics
// page (mv_metrics_text.h).
//
// Every figure is a relaxed atomic: updating one costs a single atomic add
// and takes no lock, so the send paths count every frame and byte. Readers
// see each value on its own; figures read in one scrape are not a snapshot
// of one instant (a frame may be counted in frames but not yet in bytes).
//
// Threads: any thread may update or read any figure. The figures live in
// one object with static storage (constant-initialised, so counting works
// before main and during static destruction).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mv_metrics {

// The connection kinds figures are kept for, in table order.
enum Protocol : int { MRP = 0, LISTENER = 1, LIVE_VIEW = 2, PLAYBACK = 3, DOWNLOAD = 4, PROTOCOL_COUNT = 5 };
// The sub-protocol name of `p` ("mv-mrp-protocol", ...).
const char* protocol_name(Protocol p);
// The ways a compressed (JPEG) viewer is connected: the live view
// WebSocket protocol, /stream.mjpeg, /snapshot.jpg.
enum JpegEndpoint : int { JPEG_WEBSOCKET = 0, JPEG_MJPEG = 1, JPEG_SNAPSHOT = 2, JPEG_ENDPOINT_COUNT = 3 };
// Its label value ("websocket", "mjpeg", "snapshot").
const char* jpeg_endpoint_name(JpegEndpoint e);

class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in microseconds, counted into fixed buckets (upper bounds,
// inclusive) and one overflow bucket; each bucket counts only its own
// range, the text form adds them up.
class Histogram {
 public:
  static constexpr std::array<uint64_t, 14> BOUNDS_US = {500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                         100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
  void observe_us(uint64_t us);
  // Observations in bucket i (i == BOUNDS_US.size(): above the last bound).
  uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t sum_us() const { return sum_us_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, BOUNDS_US.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_us_{0};
};

// Status codes of register replies that are counted one by one (1 to 15;
// a higher code is counted as 15, as the reply reports it).
inline constexpr int REGISTER_STATUS_MAX = 15;

struct Registry {
  // Connected clients per protocol.
  std::array<Gauge, PROTOCOL_COUNT> clients;
  // Streaming protocols: whole frames and bytes (frame headers included)
  // written to clients, images passed over while clients were busy, and
  // clients dropped because they stopped reading.
  std::array<Counter, PROTOCOL_COUNT> frames_sent;
  std::array<Counter, PROTOCOL_COUNT> bytes_sent;
  std::array<Counter, PROTOCOL_COUNT> frames_skipped;
  // Frames a viewer passed over to take the newest one, summed over the
  // viewers (a viewer that reads slower than the camera delivers).
  std::array<Counter, PROTOCOL_COUNT> viewer_frames_skipped;
  std::array<Counter, PROTOCOL_COUNT> stalled_dropped;
  // Register protocol replies by status code (index = code).
  std::array<Counter, REGISTER_STATUS_MAX + 1> register_replies;
  // Listener: notifications written, and ALL-mode events overwritten before
  // they were sent.
  Counter listener_notifications;
  Counter listener_overwritten;
  // Camera Server exchanges (one per request posted), resends after a
  // reply time-out, exchanges that ended without a reply, the duration of
  // the answered ones (resends included) and whether the last one was
  // answered.
  Counter cs_exchanges;
  Counter cs_resends;
  Counter cs_failures;
  Histogram cs_round_trip;
  Gauge cs_link_up;
  // Image ring faults declared by this client (a consumer gone mid-image)
  // and by the ring server.
  Counter ring_client_faults;
  Counter ring_server_faults;
  // Download images a client received whole, ring slots given back after
  // delivery, and undelivered images handed back to the ring (a client
  // left or a fault struck) to be taken again.
  Counter download_delivered;
  Counter download_released;
  Counter download_abandoned;
  // Compressed live view: viewers per way of connecting, live frames the
  // encoder ran on (once per frame whatever the viewers) and JPEG images it
  // made (one per variant in use), their time and bytes, images it could
  // not encode (a pixel format it does not know: raw viewers still get
  // them), and per way of connecting the encoded frames written whole,
  // their bytes and the ones viewers passed over to take the newest.
  std::array<Gauge, JPEG_ENDPOINT_COUNT> jpeg_viewers;
  Counter jpeg_frames_encoded;
  Counter jpeg_images_encoded;
  Histogram jpeg_encode_time;
  Counter jpeg_bytes_encoded;
  Counter jpeg_unencodable;
  std::array<Counter, JPEG_ENDPOINT_COUNT> jpeg_frames_sent;
  std::array<Counter, JPEG_ENDPOINT_COUNT> jpeg_bytes_sent;
  std::array<Counter, JPEG_ENDPOINT_COUNT> jpeg_viewer_frames_skipped;
};

// The one registry of the process.
Registry& registry();

// ---- Event points: one call each where the event happens.
inline void client_joined(Protocol p) { registry().clients[p].add(1); }
inline void client_left(Protocol p) { registry().clients[p].add(-1); }
inline void frame_sent(Protocol p) { registry().frames_sent[p].add(); }
inline void bytes_sent(Protocol p, uint64_t n) { registry().bytes_sent[p].add(n); }
inline void client_stalled(Protocol p) { registry().stalled_dropped[p].add(); }
inline void viewer_skipped(Protocol p, uint64_t frames) { registry().viewer_frames_skipped[p].add(frames); }
void register_reply(int status);
inline void listener_notification_sent() { registry().listener_notifications.add(); }
inline void listener_event_overwritten() { registry().listener_overwritten.add(); }
inline void ring_fault(bool server_side) {
  (server_side ? registry().ring_server_faults : registry().ring_client_faults).add();
}
inline void download_delivered() { registry().download_delivered.add(); }
inline void download_released() { registry().download_released.add(); }
inline void download_abandoned(uint64_t images) { registry().download_abandoned.add(images); }
inline void jpeg_viewer_joined(JpegEndpoint e) { registry().jpeg_viewers[e].add(1); }
inline void jpeg_viewer_left(JpegEndpoint e) { registry().jpeg_viewers[e].add(-1); }
inline void jpeg_frame_encoded() { registry().jpeg_frames_encoded.add(); }
inline void jpeg_image_encoded(uint64_t us, uint64_t bytes) {
  registry().jpeg_images_encoded.add();
  registry().jpeg_encode_time.observe_us(us);
  registry().jpeg_bytes_encoded.add(bytes);
}
inline void jpeg_unencodable() { registry().jpeg_unencodable.add(); }
inline void jpeg_frame_sent(JpegEndpoint e, uint64_t bytes) {
  registry().jpeg_frames_sent[e].add();
  registry().jpeg_bytes_sent[e].add(bytes);
}
inline void jpeg_viewer_skipped(JpegEndpoint e, uint64_t frames) {
  registry().jpeg_viewer_frames_skipped[e].add(frames);
}

// The acquisition thread took the image the ring numbered `ring_frame`
// for protocol `p`. A jump in the numbers while clients are connected
// counts the images in between as skipped; a pause of a second or more, or
// numbers going backwards, starts counting afresh (the stream stopped, or
// the camera started over).
void image_taken(Protocol p, int64_t ring_frame);

// Camera Server exchanges: the caller notes the start, then the outcome.
uint64_t cs_exchange_started();
void cs_exchange_finished(uint64_t started, bool answered);
inline void cs_resend() { registry().cs_resends.add(); }
inline void cs_link(bool up) { registry().cs_link_up.set(up ? 1 : 0); }

// Monotonic microseconds (CLOCK_MONOTONIC).
uint64_t now_us();
// When the process started: seconds since the epoch, and monotonic
// microseconds (for the uptime).
double start_time_s();
uint64_t start_us();

}  // namespace mv_metrics
