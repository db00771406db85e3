// The operating figures and their /metrics text: the page parses under a
// strict reader of the exposition format, every event point moves its own
// series and nothing else, and the round-trip histogram adds up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mv_metrics.h"
#include "mv_metrics_text.h"
#include "prom_text.h"

namespace {

// Parses the text as it stands at this moment, so every test that reads figures through here also
// checks the format of the whole page. A parse error fails the calling test without stopping it,
// since EXPECT lets the page be returned anyway.
promtext::Page scrape() {
  promtext::Page page = promtext::parse(mv_metrics::metrics_text());
  EXPECT_EQ(page.error, "");
  return page;
}

// A missing series fails the test and reads as -1, a figure no counter can have, so the caller can
// go on comparing without opening an empty optional.
double value_of(const promtext::Page& page, const std::string& name, const promtext::Labels& labels = {}) {
  const auto v = page.value(name, labels);
  EXPECT_TRUE(v.has_value()) << name;
  return v.value_or(-1);
}

// The label text is taken from protocol_name, not spelled out here, so the lookups follow a
// protocol that gets another name.
promtext::Labels proto(mv_metrics::Protocol p) { return {{"protocol", mv_metrics::protocol_name(p)}}; }

TEST(MetricsText, EveryFamilyIsDeclaredWithItsType) {
  const promtext::Page page = scrape();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"process_start_time_seconds", "gauge"},
      {"mv_wss_uptime_seconds", "gauge"},
      {"mv_wss_clients", "gauge"},
      {"mv_wss_frames_sent_total", "counter"},
      {"mv_wss_bytes_sent_total", "counter"},
      {"mv_wss_frames_skipped_total", "counter"},
      {"mv_wss_viewer_frames_skipped_total", "counter"},
      {"mv_wss_clients_dropped_stalled_total", "counter"},
      {"mv_wss_register_requests_total", "counter"},
      {"mv_wss_listener_notifications_total", "counter"},
      {"mv_wss_listener_events_overwritten_total", "counter"},
      {"mv_wss_camera_server_up", "gauge"},
      {"mv_wss_camera_server_exchanges_total", "counter"},
      {"mv_wss_camera_server_resends_total", "counter"},
      {"mv_wss_camera_server_failures_total", "counter"},
      {"mv_wss_camera_server_round_trip_seconds", "histogram"},
      {"mv_wss_image_ring_faults_total", "counter"},
      {"mv_wss_download_images_delivered_total", "counter"},
      {"mv_wss_download_images_released_total", "counter"},
      {"mv_wss_download_images_abandoned_total", "counter"},
      {"mv_wss_jpeg_viewers", "gauge"},
      {"mv_wss_jpeg_frames_encoded_total", "counter"},
      {"mv_wss_jpeg_images_encoded_total", "counter"},
      {"mv_wss_jpeg_encoded_bytes_total", "counter"},
      {"mv_wss_jpeg_encode_seconds", "histogram"},
      {"mv_wss_jpeg_unencodable_images_total", "counter"},
      {"mv_wss_jpeg_frames_sent_total", "counter"},
      {"mv_wss_jpeg_bytes_sent_total", "counter"},
      {"mv_wss_jpeg_viewer_frames_skipped_total", "counter"},
  };
  for (const auto& [name, type] : expected) {
    auto it = page.families.find(name);
    ASSERT_NE(it, page.families.end()) << name;
    EXPECT_EQ(it->second.type, type) << name;
    EXPECT_TRUE(it->second.has_help) << name;
    EXPECT_FALSE(it->second.samples.empty()) << name;
  }
  EXPECT_EQ(page.families.size(), expected.size());
  // Every protocol has its client count; every status code its series.
  for (int p = 0; p < mv_metrics::PROTOCOL_COUNT; ++p)
    EXPECT_TRUE(page.value("mv_wss_clients", proto(static_cast<mv_metrics::Protocol>(p))).has_value());
  for (int code = 1; code <= 15; ++code)
    EXPECT_TRUE(page.value("mv_wss_register_requests_total", {{"status", std::to_string(code)}}).has_value());
}

TEST(MetricsText, StartTimeAndUptimeAreThisProcesss) {
  const promtext::Page page = scrape();
  const double start = value_of(page, "process_start_time_seconds");
  // The two bounds also settle the unit: the same date in milliseconds would be about 1.6e12 and
  // fail the upper one.
  EXPECT_GT(start, 1.6e9);  // a real date, in seconds
  // time() gives whole seconds while the start may carry a fraction: a start of 100.7 read at time
  // 100 still passes with the extra second.
  EXPECT_LE(start, static_cast<double>(time(nullptr)) + 1);
  EXPECT_GE(value_of(page, "mv_wss_uptime_seconds"), 0.0);
  EXPECT_LT(value_of(page, "mv_wss_uptime_seconds"), 3600.0);
}

// Each event point moves exactly its own series by the amount given.
struct EventCase {
  const char* what;
  // Held as a function so that it runs between the two readings and not while the table is built.
  std::function<void()> event;
  std::string sample;
  promtext::Labels labels;
  // Signed, because a gauge can fall: a client leaving gives -1.
  double delta;
  // Compared by name alone, so it suits a series without labels.
  std::string also_plus_one = "";  // a second series the event raises by one
};

TEST(MetricsText, EachEventMovesItsOwnSeries) {
  using namespace mv_metrics;
  // The order matters for the first two rows: the client who joins also leaves, so the playback
  // count ends where it began. Some events reach further than their argument suggests: status 99
  // is counted under "15", and a failed exchange raises both the failures and the exchanges.
  const std::vector<EventCase> cases = {
      {"client joined", [] { client_joined(PLAYBACK); }, "mv_wss_clients", proto(PLAYBACK), 1},
      {"client left", [] { client_left(PLAYBACK); }, "mv_wss_clients", proto(PLAYBACK), -1},
      {"frame", [] { frame_sent(DOWNLOAD); }, "mv_wss_frames_sent_total", proto(DOWNLOAD), 1},
      {"bytes", [] { bytes_sent(LIVE_VIEW, 65548); }, "mv_wss_bytes_sent_total", proto(LIVE_VIEW), 65548},
      {"stall", [] { client_stalled(LIVE_VIEW); }, "mv_wss_clients_dropped_stalled_total", proto(LIVE_VIEW), 1},
      {"status 14", [] { register_reply(14); }, "mv_wss_register_requests_total", {{"status", "14"}}, 1},
      {"status above 15", [] { register_reply(99); }, "mv_wss_register_requests_total", {{"status", "15"}}, 1},
      {"notification", [] { listener_notification_sent(); }, "mv_wss_listener_notifications_total", {}, 1},
      {"overwritten", [] { listener_event_overwritten(); }, "mv_wss_listener_events_overwritten_total", {}, 1},
      {"resend", [] { cs_resend(); }, "mv_wss_camera_server_resends_total", {}, 1},
      {"exchange", [] { cs_exchange_finished(cs_exchange_started(), true); }, "mv_wss_camera_server_exchanges_total",
       {}, 1},
      {"failure", [] { cs_exchange_finished(cs_exchange_started(), false); }, "mv_wss_camera_server_failures_total",
       {}, 1, "mv_wss_camera_server_exchanges_total"},
      {"client fault", [] { ring_fault(false); }, "mv_wss_image_ring_faults_total", {{"side", "client"}}, 1},
      {"server fault", [] { ring_fault(true); }, "mv_wss_image_ring_faults_total", {{"side", "server"}}, 1},
      {"delivered", [] { download_delivered(); }, "mv_wss_download_images_delivered_total", {}, 1},
      {"released", [] { download_released(); }, "mv_wss_download_images_released_total", {}, 1},
      {"abandoned", [] { download_abandoned(3); }, "mv_wss_download_images_abandoned_total", {}, 3},
  };
  for (const EventCase& c : cases) {
    // The figures belong to the whole process and keep what earlier cases and tests added, so each
    // case is measured against its own reading and not against zero.
    const promtext::Page before = scrape();
    c.event();
    const promtext::Page after = scrape();
    // Every series but the uptime and the round trip (which an exchange
    // moves as well) stays as it was, except the one named.
    for (const auto& [name, family] : after.families) {
      // The up gauge is passed over too, because the exchange and failure cases can flip it,
      // depending on how the exchange before them ended.
      if (name == "mv_wss_uptime_seconds" || name == "mv_wss_camera_server_round_trip_seconds" ||
          name == "mv_wss_camera_server_up")
        continue;
      for (const promtext::Sample& s : family.samples) {
        // An unrelated series that only appears after the event is caught as well: it was -1, and
        // its new value of 0 or more differs.
        const double was = before.value(s.name, s.labels).value_or(-1);
        // Name and labels must both match, so a playback client joining has to leave the client
        // counts of the other protocols alone.
        double want = (s.name == c.sample && s.labels == c.labels) ? was + c.delta : was;
        if (s.name == c.also_plus_one) want = was + 1;
        // Exact comparison of doubles works here because counts are whole numbers, which a double
        // holds exactly up to 2^53.
        EXPECT_EQ(s.value, want) << c.what << ": " << s.name;
      }
    }
  }
}

TEST(MetricsText, TheLinkIsUpWhileExchangesAreAnswered) {
  using namespace mv_metrics;
  // The failure comes first so that the test does not depend on the state left by others, and the
  // 1 read later can only come from the answered exchange.
  cs_exchange_finished(cs_exchange_started(), false);
  EXPECT_EQ(value_of(scrape(), "mv_wss_camera_server_up"), 0);
  cs_exchange_finished(cs_exchange_started(), true);
  EXPECT_EQ(value_of(scrape(), "mv_wss_camera_server_up"), 1);
}

TEST(MetricsText, RoundTripsLandInTheirBucketsAndAddUp) {
  mv_metrics::Histogram h;
  // The values sit around the bounds: 100 and 500 fall in the first bucket, 501 is just past its
  // bound, 30000 is 0.03 s and 30000000 is 30 s.
  for (uint64_t us : {100u, 500u, 501u, 30000u, 30000000u}) h.observe_us(us);
  EXPECT_EQ(h.bucket(0), 2u);  // le 0.0005 holds its bound
  // bucket() gives the observations of that bucket alone, here 1 for the 501. The page's _bucket
  // samples are cumulative and would count 3.
  EXPECT_EQ(h.bucket(1), 1u);
  EXPECT_EQ(h.bucket(6), 1u);                                 // le 0.05
  // The index one past the last bound is the bucket for everything larger.
  EXPECT_EQ(h.bucket(mv_metrics::Histogram::BOUNDS_US.size()), 1u);  // beyond 10 s
  EXPECT_EQ(h.sum_us(), 100u + 500u + 501u + 30000u + 30000000u);

  // Through the registry: the page's histogram is consistent (the parser
  // checks cumulative buckets and _count) and counts what was observed.
  const promtext::Page before = scrape();
  const double count = value_of(before, "mv_wss_camera_server_round_trip_seconds_count");
  // 2000 us is 0.002 s, between the bounds 0.001 and 0.0025: the bucket at 0.0025 must grow by one
  // and the one at 0.001 must stay.
  mv_metrics::registry().cs_round_trip.observe_us(2000);
  const promtext::Page after = scrape();
  EXPECT_EQ(value_of(after, "mv_wss_camera_server_round_trip_seconds_count"), count + 1);
  EXPECT_EQ(value_of(after, "mv_wss_camera_server_round_trip_seconds_bucket", {{"le", "0.0025"}}),
            value_of(before, "mv_wss_camera_server_round_trip_seconds_bucket", {{"le", "0.0025"}}) + 1);
  EXPECT_EQ(value_of(after, "mv_wss_camera_server_round_trip_seconds_bucket", {{"le", "0.001"}}),
            value_of(before, "mv_wss_camera_server_round_trip_seconds_bucket", {{"le", "0.001"}}));
}

// Skipped images: a jump in the ring's numbers while someone watches.
TEST(MetricsText, JumpsInTheRingNumbersCountAsSkippedOnlyWhileClientsWatch) {
  using namespace mv_metrics;
  const auto skipped = [] { return registry().frames_skipped[PLAYBACK].get(); };
  const uint64_t start = skipped();
  // Numbers are remembered even while nobody watches. The 16 below is measured from 15 and skips
  // nothing; measured from 10 it would have counted five.
  image_taken(PLAYBACK, 10);
  image_taken(PLAYBACK, 15);  // nobody connected: not counted
  EXPECT_EQ(skipped(), start);
  client_joined(PLAYBACK);
  image_taken(PLAYBACK, 16);  // the next one: nothing skipped
  image_taken(PLAYBACK, 20);  // 17, 18, 19 passed over
  EXPECT_EQ(skipped(), start + 3);
  // A number lower than the last one, 2 after 20, counts nothing and becomes the new base, so 3
  // follows it without a gap.
  image_taken(PLAYBACK, 2);  // the camera started over
  image_taken(PLAYBACK, 3);
  EXPECT_EQ(skipped(), start + 3);
  // The client count is shared by the whole process, so it is put back for the tests that run
  // later.
  client_left(PLAYBACK);
}

// The reader itself must refuse what a scraper would: otherwise the tests
// above prove nothing about the page.
TEST(ExpositionReader, RefusesMalformedText) {
  // All texts but the first end in a newline, so they are not refused merely for lacking one. In
  // the histogram rows the numbers contradict each other: a cumulative count falls from 2 to 1, or
  // +Inf holds 2 where _count says 1.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"no newline at the end", "a 1"},
      {"bad metric name", "1a 1\n"},
      {"bad value", "a one\n"},
      {"hexadecimal value", "a 0x10\n"},
      {"no value", "a\n"},
      {"bad label name", "a{1x=\"v\"} 1\n"},
      {"unquoted label", "a{x=v} 1\n"},
      {"bad escape", "a{x=\"\\t\"} 1\n"},
      {"unterminated labels", "a{x=\"v\" 1\n"},
      {"repeated label", "a{x=\"1\",x=\"2\"} 1\n"},
      {"repeated series", "a 1\na 2\n"},
      {"bad timestamp", "a 1 soon\n"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"type twice", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
      {"type after samples", "a 1\n# TYPE a gauge\n"},
      {"family split", "a 1\nb 1\na{x=\"y\"} 1\n"},
      {"negative counter", "# TYPE a_total counter\na_total -1\n"},
      {"falling buckets", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"count differs", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"bucket without le", "# TYPE h histogram\nh_bucket 1\nh_sum 1\nh_count 1\n"},
  };
  // Only the presence of an error is checked, so the reader's messages may be reworded freely.
  for (const auto& [what, text] : bad) EXPECT_NE(promtext::parse(text).error, "") << what;
}

TEST(ExpositionReader, ReadsValidText) {
  // One text gathers what is allowed but easily refused: an escaped label value, a timestamp after
  // the value, a comment that is neither HELP nor TYPE, and the values NaN and +Inf.
  const promtext::Page page = promtext::parse(
      "# HELP a_total Things.\n# TYPE a_total counter\na_total{x=\"q\\\"\\\\\\n\"} 3 1700000000000\n"
      "# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.75\nh_count 2\n"
      "# a free comment\ng NaN\ng2 +Inf\n");
  ASSERT_EQ(page.error, "");
  // The escapes come back as a quote, a backslash and a newline, and the 3 is not confused with
  // the timestamp behind it.
  EXPECT_EQ(page.value("a_total", {{"x", "q\"\\\n"}}), 3);
  EXPECT_EQ(page.value("h_count"), 2);
  // Two buckets, the sum and the count are all filed under the family h, not under their own
  // names.
  EXPECT_EQ(page.families.at("h").samples.size(), 4u);
}

}  // namespace
