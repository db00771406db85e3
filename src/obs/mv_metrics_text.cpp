#include "mv_metrics_text.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "mv_metrics.h"

namespace mv_metrics {

namespace {

// The register and listener protocols are left out, so the per-protocol streaming families have
// three samples each.
constexpr Protocol STREAMING[] = {LIVE_VIEW, PLAYBACK, DOWNLOAD};

// Appends to a string owned by the caller, which must outlive the Page. Names, labels and help
// texts are written as given, without escaping, so callers must pass text that needs none.
class Page {
 public:
  explicit Page(std::string& out) : out_(out) {}

  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    line(name, labels, buf);
  }
  // Gauges hold signed values, so they need their own format; sent through sample, a negative one
  // would print as a huge positive number.
  void sample_signed(std::string_view name, std::string_view labels, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
    line(name, labels, buf);
  }
  void sample_seconds(std::string_view name, std::string_view labels, double v) {
    char buf[48];
    // Six decimals keep the microsecond resolution of the figures: 1500 microseconds, passed as
    // 0.0015, prints as 0.001500.
    std::snprintf(buf, sizeof buf, "%.6f", v);
    line(name, labels, buf);
  }

 private:
  // Empty labels leave out the braces altogether. With the label status="3" and the value 12 the
  // line ends in {status="3"} 12.
  void line(std::string_view name, std::string_view labels, const char* value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  std::string& out_;
};

std::string protocol_label(Protocol p) { return std::string("protocol=\"") + protocol_name(p) + "\""; }

// Announces the family once and then writes one sample per streaming protocol. The array is
// indexed by the Protocol value, not by the position in STREAMING.
void per_streaming_protocol(Page& page, std::string_view name, std::string_view help,
                            const std::array<Counter, PROTOCOL_COUNT>& counters) {
  page.family(name, "counter", help);
  for (Protocol p : STREAMING) page.sample(name, protocol_label(p), counters[p].get());
}

void process_figures(Page& page) {
  page.family("process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.");
  page.sample_seconds("process_start_time_seconds", "", start_time_s());
  page.family("mv_wss_uptime_seconds", "gauge", "Seconds since the process started, by the server's own clock.");
  // Both readings come from the monotonic clock, so setting the system time does not disturb the
  // uptime, whereas the start time above is wall-clock time.
  page.sample_seconds("mv_wss_uptime_seconds", "", static_cast<double>(now_us() - start_us()) / 1e6);
}

void client_figures(Page& page, const Registry& r) {
  page.family("mv_wss_clients", "gauge", "Connected WebSocket clients per protocol.");
  // Unlike the streaming families, this one covers every protocol, and a protocol without clients
  // still gets a sample of 0.
  for (int p = 0; p < PROTOCOL_COUNT; ++p)
    page.sample_signed("mv_wss_clients", protocol_label(static_cast<Protocol>(p)), r.clients[p].get());
}

void streaming_figures(Page& page, const Registry& r) {
  per_streaming_protocol(page, "mv_wss_frames_sent_total", "Frames written whole to clients.", r.frames_sent);
  per_streaming_protocol(page, "mv_wss_bytes_sent_total", "Frame bytes written to clients, frame headers included.",
                         r.bytes_sent);
  per_streaming_protocol(page, "mv_wss_frames_skipped_total",
                         "Camera images the stream passed over while its clients were busy with an earlier one.",
                         r.frames_skipped);
  per_streaming_protocol(page, "mv_wss_viewer_frames_skipped_total",
                         "Frames viewers passed over to take the newest one, summed over the viewers.",
                         r.viewer_frames_skipped);
  per_streaming_protocol(page, "mv_wss_clients_dropped_stalled_total",
                         "Clients disconnected because they stopped reading their stream.", r.stalled_dropped);
}

void register_figures(Page& page, const Registry& r) {
  constexpr std::string_view name = "mv_wss_register_requests_total";
  page.family(name, "counter", "Register protocol replies by status code.");
  // Starts at 1, so slot 0 of the array is not printed. The sample for 15 also holds the replies
  // with higher codes, which register_reply clamps to it.
  for (int code = 1; code <= REGISTER_STATUS_MAX; ++code)
    page.sample(name, "status=\"" + std::to_string(code) + "\"", r.register_replies[static_cast<size_t>(code)].get());
  page.family("mv_wss_listener_notifications_total", "counter", "Listener notifications sent.");
  page.sample("mv_wss_listener_notifications_total", "", r.listener_notifications.get());
  page.family("mv_wss_listener_events_overwritten_total", "counter",
              "Listener events overwritten in a subscriber's ring before they were sent.");
  page.sample("mv_wss_listener_events_overwritten_total", "", r.listener_overwritten.get());
}

void seconds_histogram(Page& page, std::string_view name, std::string_view help, const Histogram& h) {
  page.family(name, "histogram", help);
  uint64_t cumulative = 0;
  char le[48];
  for (size_t i = 0; i < Histogram::BOUNDS_US.size(); ++i) {
    cumulative += h.bucket(i);
    std::snprintf(le, sizeof le, "le=\"%g\"", static_cast<double>(Histogram::BOUNDS_US[i]) / 1e6);
    page.sample(std::string(name) + "_bucket", le, cumulative);
  }
  cumulative += h.bucket(Histogram::BOUNDS_US.size());
  page.sample(std::string(name) + "_bucket", "le=\"+Inf\"", cumulative);
  page.sample_seconds(std::string(name) + "_sum", "", static_cast<double>(h.sum_us()) / 1e6);
  page.sample(std::string(name) + "_count", "", cumulative);
}

void camera_server_figures(Page& page, const Registry& r) {
  page.family("mv_wss_camera_server_up", "gauge", "1 while the last Camera Server exchange was answered.");
  page.sample_signed("mv_wss_camera_server_up", "", r.cs_link_up.get());
  page.family("mv_wss_camera_server_exchanges_total", "counter", "Requests sent to the Camera Server.");
  page.sample("mv_wss_camera_server_exchanges_total", "", r.cs_exchanges.get());
  page.family("mv_wss_camera_server_resends_total", "counter", "Requests sent again after a reply time-out.");
  page.sample("mv_wss_camera_server_resends_total", "", r.cs_resends.get());
  page.family("mv_wss_camera_server_failures_total", "counter", "Requests that ended without a reply.");
  page.sample("mv_wss_camera_server_failures_total", "", r.cs_failures.get());
  seconds_histogram(page, "mv_wss_camera_server_round_trip_seconds",
                    "Duration of answered Camera Server exchanges, resends included.", r.cs_round_trip);
}

void ring_figures(Page& page, const Registry& r) {
  page.family("mv_wss_image_ring_faults_total", "counter", "Image ring faults by the side that declared them.");
  // Both sides share one family and differ only in the side label, so the family is announced once
  // for the two samples.
  page.sample("mv_wss_image_ring_faults_total", "side=\"client\"", r.ring_client_faults.get());
  page.sample("mv_wss_image_ring_faults_total", "side=\"server\"", r.ring_server_faults.get());
  page.family("mv_wss_download_images_delivered_total", "counter", "Download images a client received whole.");
  page.sample("mv_wss_download_images_delivered_total", "", r.download_delivered.get());
  page.family("mv_wss_download_images_released_total", "counter",
              "Download images given back to the image ring after delivery.");
  page.sample("mv_wss_download_images_released_total", "", r.download_released.get());
  page.family("mv_wss_download_images_abandoned_total", "counter",
              "Undelivered download images handed back to the image ring to be taken again.");
  page.sample("mv_wss_download_images_abandoned_total", "", r.download_abandoned.get());
}

std::string endpoint_label(JpegEndpoint e) { return std::string("endpoint=\"") + jpeg_endpoint_name(e) + "\""; }

void per_jpeg_endpoint(Page& page, std::string_view name, std::string_view help,
                       const std::array<Counter, JPEG_ENDPOINT_COUNT>& counters) {
  page.family(name, "counter", help);
  for (int e = 0; e < JPEG_ENDPOINT_COUNT; ++e)
    page.sample(name, endpoint_label(static_cast<JpegEndpoint>(e)), counters[e].get());
}

void jpeg_figures(Page& page, const Registry& r) {
  page.family("mv_wss_jpeg_viewers", "gauge", "Connected compressed (JPEG) live viewers per endpoint.");
  for (int e = 0; e < JPEG_ENDPOINT_COUNT; ++e)
    page.sample_signed("mv_wss_jpeg_viewers", endpoint_label(static_cast<JpegEndpoint>(e)), r.jpeg_viewers[e].get());
  page.family("mv_wss_jpeg_frames_encoded_total", "counter",
              "Live frames the JPEG encoder ran on (once per frame, whatever the number of viewers).");
  page.sample("mv_wss_jpeg_frames_encoded_total", "", r.jpeg_frames_encoded.get());
  page.family("mv_wss_jpeg_images_encoded_total", "counter",
              "JPEG images made: one per live frame and quality/scale variant in use.");
  page.sample("mv_wss_jpeg_images_encoded_total", "", r.jpeg_images_encoded.get());
  page.family("mv_wss_jpeg_encoded_bytes_total", "counter",
              "Bytes of the JPEG images made (divide by the images for bytes per frame).");
  page.sample("mv_wss_jpeg_encoded_bytes_total", "", r.jpeg_bytes_encoded.get());
  seconds_histogram(page, "mv_wss_jpeg_encode_seconds", "Time to encode one JPEG image, down-scale included.",
                    r.jpeg_encode_time);
  page.family("mv_wss_jpeg_unencodable_images_total", "counter",
              "Live images of a pixel format the encoder does not know (sent to raw viewers only).");
  page.sample("mv_wss_jpeg_unencodable_images_total", "", r.jpeg_unencodable.get());
  per_jpeg_endpoint(page, "mv_wss_jpeg_frames_sent_total", "Encoded frames written whole to compressed viewers.",
                    r.jpeg_frames_sent);
  per_jpeg_endpoint(page, "mv_wss_jpeg_bytes_sent_total",
                    "Bytes written to compressed viewers, frame and part headers included.", r.jpeg_bytes_sent);
  per_jpeg_endpoint(page, "mv_wss_jpeg_viewer_frames_skipped_total",
                    "Encoded frames compressed viewers passed over to take the newest one, summed over the viewers.",
                    r.jpeg_viewer_frames_skipped);
}

}  // namespace

std::string metrics_text() {
  std::string out;
  out.reserve(8192);
  Page page(out);
  const Registry& r = registry();
  process_figures(page);
  client_figures(page, r);
  streaming_figures(page, r);
  register_figures(page, r);
  camera_server_figures(page, r);
  ring_figures(page, r);
  jpeg_figures(page, r);
  return out;
}

}  // namespace mv_metrics
