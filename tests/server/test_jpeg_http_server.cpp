// The compressed live view's HTTP endpoints through the real mv_wss binary,
// with the simulator as the camera: /stream.mjpeg read part by part by a
// real client (every part's headers exact, each JPEG decoded and compared
// with the camera's test pattern), the frame-rate cap, a viewer that stops
// reading beside others that read on, /snapshot.jpg with its scales and its
// 503s, bad queries, the door (credentials, origins, TLS), and shutdown
// with viewers connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"
#include "mjpeg_client.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::GreyImage;
using testsupport::HttpResponse;
using testsupport::MjpegClient;
using testsupport::MjpegPart;
using testsupport::raw_exchange;
using testsupport::ServerSandbox;
using testsupport::wait_until;

namespace {

// The mean absolute error (grey levels of 255) a decoded JPEG may have
// against the pattern it was encoded from. The pattern's ramp wraps from
// 255 to 0 along diagonals, a sharp edge JPEG rings around, so this is
// looser than a real scene would need, and more so down-scaled, where the
// ramp is steeper and wraps more often per pixel (measured: about 0.6 at
// scale 1, 1.4 to 1.9 at scale 2, 2.3 at scale 4). A wrong scale, size or
// offset is far beyond it.
constexpr double MAX_MEAN_ERROR = 3.0;

// base64("admin:pw") and of a wrong password.
constexpr const char* GOOD_AUTH = "Authorization: Basic YWRtaW46cHc=";
constexpr const char* WRONG_AUTH = "Authorization: Basic YWRtaW46cHd4";


// One HTTP/1.1 connection for requests one after the other, each answer
// read whole (by its Content-Length) before the next request goes.
class KeepAlive {
 public:
  KeepAlive() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7681);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
  }
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status (0 when no whole answer came within 5 s); the body to `body`.
  int get(const std::string& target, std::string& body) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = buf_.find("\r\n\r\n")) != std::string::npos) {
        std::map<std::string, std::string> headers;
        testsupport::parse_header_lines(buf_.substr(0, head_end), headers);
        length = std::stoul(headers["content-length"]);
      }
      if (head_end != std::string::npos && buf_.size() >= head_end + 4 + length) break;
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    const int status = buf_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(buf_.c_str() + 9) : 0;
    body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

class JpegHttp : public FaultTest {
 protected:
  std::map<int, double> worst_error_;  // by scale, of the JPEGs checked

  void start_camera(uint32_t width, uint32_t height, uint32_t fps, int camera_state = 2,
                    const std::vector<std::string>& args = {}) {
    cam.width = width;
    cam.height = height;
    cam.fps = fps;
    start_all_with({{GIGE_REG_CAMERA_STATE, static_cast<uint32_t>(camera_state)}}, args);
  }

  void write_config(const std::string& text) {
    ASSERT_TRUE(ServerSandbox::write_file(ServerSandbox::SANDBOX_CONFIG_PATH, text));
  }

  // The part's head is exactly what the README documents, and its JPEG decodes to the
  // pattern at the scale asked for. Returns the image number it showed.
  ::testing::AssertionResult check_part(const MjpegPart& p, int scale, uint32_t* seq = nullptr) {
    static const std::regex HEAD(
        "--mvframe\r\nContent-Type: image/jpeg\r\nContent-Length: ([0-9]+)\r\nX-Frame-Number: ([0-9]+)\r\n"
        "X-Timestamp: ([0-9]+)\\.([0-9]{6})\r\n\r\n");
    std::smatch m;
    if (!std::regex_match(p.head, m, HEAD)) return ::testing::AssertionFailure() << "part head: " << p.head;
    if (std::stoul(m[1]) != p.jpeg.size()) return ::testing::AssertionFailure() << "Content-Length " << m[1];
    return check_jpeg(p.jpeg, scale, seq);
  }

  ::testing::AssertionResult check_jpeg(const std::string& jpeg, int scale, uint32_t* seq = nullptr) {
    GreyImage img;
    std::string error;
    if (!testsupport::decode_jpeg_grey(jpeg, img, error)) return ::testing::AssertionFailure() << "decode: " << error;
    const int w = static_cast<int>((cam.width + scale - 1) / scale),
              h = static_cast<int>((cam.height + scale - 1) / scale);
    if (img.width != w || img.height != h)
      return ::testing::AssertionFailure() << "size " << img.width << "x" << img.height << ", want " << w << "x" << h;
    const testsupport::PatternMatch match = testsupport::nearest_pattern(img, cam.width, cam.height, scale);
    if (match.error > worst_error_[scale]) worst_error_[scale] = match.error;
    if (match.error < 0 || match.error > MAX_MEAN_ERROR)
      return ::testing::AssertionFailure() << "mean absolute error " << match.error << " against image " << match.seq;
    if (seq != nullptr) *seq = match.seq;
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    for (const auto& [scale, error] : worst_error_)
      std::printf("[ measured ] largest mean absolute error %.2f at scale %d\n", error, scale);
    FaultTest::TearDown();
  }

  static double timestamp_of(const MjpegPart& p) { return std::stod(p.headers.at("x-timestamp")); }

  // The figure of the /metrics page `sample` starts ("name{labels} ").
  static double figure(const std::string& sample) {
    const HttpResponse r = testsupport::http_get(PORT, "/metrics");
    const size_t at = r.body.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(r.body.substr(at + sample.size() + 2));
  }
};

// ---------------------------------------------------------------------------
// The stream

TEST_F(JpegHttp, TheStreamIsWholePartsOfJpegsOfThePatternAtTheScaleAskedFor) {
  start_camera(320, 240, 30);
  struct Case {
    const char* target;
    int scale;
  };
  for (const Case& c : {Case{"/stream.mjpeg", 1}, Case{"/stream.mjpeg?scale=2&quality=90", 2}}) {
    MjpegClient client;
    ASSERT_TRUE(client.open(PORT, c.target)) << client.error();
    EXPECT_EQ(client.status(), 200) << client.response_head();
    EXPECT_EQ(client.header("content-type"), "multipart/x-mixed-replace;boundary=mvframe");
    EXPECT_EQ(client.header("cache-control"), "no-store");
    EXPECT_EQ(client.header("content-length"), "");
    unsigned long last_number = 0;
    for (int i = 0; i < 5; ++i) {
      MjpegPart p;
      ASSERT_TRUE(client.next(p)) << c.target << ": " << client.error();
      EXPECT_TRUE(check_part(p, c.scale)) << c.target;
      const unsigned long number = std::stoul(p.headers["x-frame-number"]);
      EXPECT_GT(number, last_number) << "parts come in frame order, each frame once";
      last_number = number;
      // The camera's capture time, on the simulator's real-time clock.
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(timestamp_of(p), now, 60.0);
    }
  }
  EXPECT_TRUE(wait_until([] { return figure("mv_wss_jpeg_viewers{endpoint=\"mjpeg\"}") == 0; }));
  EXPECT_GE(figure("mv_wss_jpeg_frames_sent_total{endpoint=\"mjpeg\"}"), 10);
}

// A camera state that forbids live view pauses the stream (the camera's
// local streaming goes off) without ending it; it goes on when the state
// allows live view again.
TEST_F(JpegHttp, TheStreamPausesWhileTheCameraStateForbidsLiveViewAndGoesOn) {
  start_camera(160, 120, 30);
  MjpegClient client;
  ASSERT_TRUE(client.open(PORT, "/stream.mjpeg")) << client.error();
  MjpegPart p;
  ASSERT_TRUE(client.next(p)) << client.error();
  ASSERT_TRUE(wait_stream_writes({4}));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  ASSERT_TRUE(wait_stream_writes({4, 0}));
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  ASSERT_TRUE(wait_stream_writes({4, 0, 4}));
  // Parts of frames taken after the switch come on the same connection.
  const unsigned long before = std::stoul(p.headers["x-frame-number"]);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.next(p, 10s)) << client.error();
    EXPECT_TRUE(check_part(p, 1));
  }
  EXPECT_GT(std::stoul(p.headers["x-frame-number"]), before);
}

// The cap: with fps=F a part starts at most every 1/F s. Counted on the
// camera's own clock: the capture times of the parts it was sent.
TEST_F(JpegHttp, TheFrameRateCapSpacesThePartsAndEachIsTheNewestFrame) {
  start_camera(160, 120, 100);
  MjpegClient capped;
  ASSERT_TRUE(capped.open(PORT, "/stream.mjpeg?fps=10")) << capped.error();
  ASSERT_EQ(capped.status(), 200);
  std::vector<double> times;
  for (int i = 0; i < 8; ++i) {
    MjpegPart p;
    ASSERT_TRUE(capped.next(p)) << capped.error();
    times.push_back(timestamp_of(p));
  }
  // From the second part on: the first is sent as soon as there is one,
  // and the encoder may already have the next frame when it is done.
  const double mean_gap = (times.back() - times[1]) / static_cast<double>(times.size() - 2);
  std::printf("[ measured ] mean gap %.3f s between parts at fps=10, camera at 100 fps\n", mean_gap);
  // 0.1 s apart on the server's clock; the images they show were taken
  // up to a few camera frames before their part started.
  EXPECT_GE(mean_gap, 0.09);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "no image twice";
}

// A viewer that stops reading holds up nobody: another MJPEG viewer and a
// raw WebSocket viewer read on the whole time, and the stalled one is cut
// after the stall time.
TEST_F(JpegHttp, AViewerThatStopsReadingDelaysNoOtherViewerAndIsCut) {
  start_camera(1280, 720, 25);
  FrameReader raw;
  ASSERT_TRUE(live_view_on(raw.client));
  start_reading(raw);
  std::atomic<int> parts{0};
  std::atomic<bool> stop{false};
  std::string reader_error;
  MjpegClient reader;
  ASSERT_TRUE(reader.open(PORT, "/stream.mjpeg?scale=4&quality=50")) << reader.error();
  std::thread reading([&] {
    MjpegPart p;
    while (!stop.load()) {
      if (!reader.next(p)) {
        reader_error = reader.error();
        return;
      }
      ++parts;
    }
  });
  ASSERT_TRUE(wait_until([&] { return parts.load() >= 5; }, 10s)) << reader_error;
  ASSERT_TRUE(more_frames(raw, 5)) << raw.failure;
  const auto viewers = [] { return figure("mv_wss_jpeg_viewers{endpoint=\"mjpeg\"}"); };
  ASSERT_EQ(viewers(), 1);

  MjpegClient stalled;
  stalled.set_receive_buffer(4096);
  ASSERT_TRUE(stalled.open(PORT, "/stream.mjpeg?quality=100")) << stalled.error();
  ASSERT_EQ(stalled.status(), 200);
  const int parts_before = parts.load();
  const int frames_before = raw.frames.load();
  const auto connected = std::chrono::steady_clock::now();
  // Never read again: its socket fills, and after the stall time (5 s)
  // without progress the server lets it go.
  EXPECT_TRUE(wait_until([&] { return viewers() == 1; }, 20s)) << "the stalled viewer is still connected";
  std::printf(
      "[ measured ] the stalled viewer was cut %d ms after it connected\n",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count()));
  std::printf("[ measured ] while the stalled viewer was connected: %d MJPEG parts, %d raw frames\n",
              parts.load() - parts_before, raw.frames.load() - frames_before);
  EXPECT_GE(parts.load() - parts_before, 25) << reader_error;
  EXPECT_GE(raw.frames.load() - frames_before, 25) << raw.failure;
  EXPECT_TRUE(stalled.wait_closed(5s));
  // And on after it.
  const int after = parts.load();
  EXPECT_TRUE(wait_until([&] { return parts.load() >= after + 10; }, 10s)) << reader_error;
  EXPECT_TRUE(more_frames(raw, 10)) << raw.failure;
  stop = true;
  reading.join();
  stop_reading(raw);
  EXPECT_EQ(raw.failures.load(), 0) << raw.failure;
  EXPECT_EQ(figure("mv_wss_jpeg_viewers{endpoint=\"mjpeg\"}"), 1);
}

// ---------------------------------------------------------------------------
// The snapshot

TEST_F(JpegHttp, ASnapshotIsOneJpegOfTheSizeAskedFor) {
  start_camera(320, 240, 30);
  struct Case {
    const char* target;
    int scale;
  };
  for (const Case& c : {Case{"/snapshot.jpg", 1}, Case{"/snapshot.jpg?scale=2", 2},
                        Case{"/snapshot.jpg?scale=4&quality=60&t=12345", 4}}) {
    const HttpResponse r = testsupport::http_get(PORT, c.target, 5s);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.error << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_TRUE(std::regex_match(r.header("x-frame-number"), std::regex("[0-9]+"))) << r.header("x-frame-number");
    EXPECT_TRUE(std::regex_match(r.header("x-timestamp"), std::regex("[0-9]+\\.[0-9]{6}"))) << r.header("x-timestamp");
    EXPECT_TRUE(check_jpeg(r.body, c.scale)) << c.target;
  }
  // Two on one connection, one after the other, then a page: each answer
  // whole; and one pipelined behind a snapshot closes the connection
  // without a mixed answer (the client sends it again).
  {
    KeepAlive c;
    for (int scale : {1, 2}) {
      std::string jpeg;
      ASSERT_EQ(c.get(std::string("/snapshot.jpg?scale=") + std::to_string(scale), jpeg), 200);
      EXPECT_TRUE(check_jpeg(jpeg, scale));
    }
    std::string page;
    EXPECT_EQ(c.get("/index.html", page), 200);
    EXPECT_EQ(page, INDEX_HTML);
  }
  const std::string pipelined = raw_exchange(
      PORT, "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(pipelined.find("index of the test"), std::string::npos) << pipelined;
  EXPECT_GE(figure("mv_wss_jpeg_frames_sent_total{endpoint=\"snapshot\"}"), 5);
  EXPECT_EQ(figure("mv_wss_jpeg_viewers{endpoint=\"snapshot\"}"), 0);
}

// Camera state 3 forbids live view: 503 at once (the camera state is read
// for the first viewer), with the reason; no local streaming meanwhile.
TEST_F(JpegHttp, ASnapshotWhileTheCameraStateForbidsLiveViewIs503) {
  start_camera(160, 120, 30, 3);
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = testsupport::http_get(PORT, "/snapshot.jpg", 5s);
    EXPECT_EQ(r.status, 503) << r.error;
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.body, "live view is not available\n");
  }
  for (uint32_t v : stream_writes()) EXPECT_NE(v, 4u) << "local streaming was switched on";
  // Once the camera allows it, the snapshot comes.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  EXPECT_TRUE(wait_until([] { return testsupport::http_get(PORT, "/snapshot.jpg", 5s).status == 200; }, 10s));
}

// No camera feeds the ring: the wait (shortened through its test seam)
// ends in 503 with its own reason, and the server serves on.
TEST_F(JpegHttp, ASnapshotThatGetsNoFrameInTimeIs503) {
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  setenv("MV_WSS_TEST_SNAPSHOT_WAIT_MS", "300", 1);
  ASSERT_TRUE(start_server());
  unsetenv("MV_WSS_TEST_SNAPSHOT_WAIT_MS");
  const HttpResponse r = testsupport::http_get(PORT, "/snapshot.jpg", 5s);
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_EQ(r.body, "no frame from the camera in time\n");
  EXPECT_EQ(testsupport::http_get(PORT, "/").status, 200);
  EXPECT_EQ(figure("mv_wss_jpeg_viewers{endpoint=\"snapshot\"}"), 0);
}

// ---------------------------------------------------------------------------
// Bad input and the door

TEST_F(JpegHttp, BadQueriesAre400WithTheirReasonAndTheServerServesOn) {
  start_camera(160, 120, 30);
  struct Case {
    std::string query;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"quality=high", "quality must be a whole number"},
      {"scale=two", "scale must be a whole number"},
      {"fps=true", "fps must be a whole number"},
      {"quality=", "quality must be a whole number"},
      {"quality", "quality must be a whole number"},
      {"quality=-5", "quality must be a whole number"},
      {"quality=0", "quality must be 1 to 100"},
      {"quality=101", "quality must be 1 to 100"},
      {"scale=3", "scale must be 1, 2 or 4"},
      {"fps=0", "fps must be 1 to 1000"},
      {"quality=7.5", "quality must be a whole number"},
      {"scale=2&quality=80&scale=2", "scale given twice"},
      {"t=1&&&quality=0", "quality must be 1 to 100"},  // empty arguments hide nothing
      {"a=" + std::string(598, 'x'), "query longer than 512 bytes"},
  };
  for (const char* path : {"/stream.mjpeg", "/snapshot.jpg"}) {
    for (const Case& c : cases) {
      const HttpResponse r = testsupport::http_get(PORT, std::string(path) + "?" + c.query);
      EXPECT_EQ(r.status, 400) << path << "?" << c.query << ": " << r.error;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.reason + "\n") << path << "?" << c.query;
    }
    // Percent-encoded values are read as lws decodes them.
    EXPECT_EQ(testsupport::http_get(PORT, std::string(path) + "?quality=%37%35&fps=%30").body,
              "fps must be 1 to 1000\n");
    // HEAD is not served on them: 405 and nothing after the headers, so
    // the connection's next answer is read right.
    const std::string head = "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string got =
        raw_exchange(PORT, head + "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 405 ", 0), 0u) << got;
    EXPECT_NE(got.find("allow: GET\r\n"), std::string::npos) << got;
    const size_t second = got.find("HTTP/1.1 200 ");
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_EQ(got.substr(second - 4, 4), "\r\n\r\n") << "a body after the 405: " << got;
  }
  // Serving on: a good request of each kind.
  EXPECT_EQ(testsupport::http_get(PORT, "/snapshot.jpg?quality=80", 5s).status, 200);
  MjpegClient client;
  ASSERT_TRUE(client.open(PORT, "/stream.mjpeg?quality=80&fps=30")) << client.error();
  MjpegPart p;
  EXPECT_TRUE(client.next(p)) << client.error();
}

// Four quality/scale pairs are encoded at once at most: a fifth is 503
// with the reason, while a pair in use can always be joined; once a pair
// is free again the new one gets in.
TEST_F(JpegHttp, AFifthQualityAndScalePairIs503AndAPairInUseIsAlwaysJoined) {
  start_camera(160, 120, 30);
  std::vector<std::unique_ptr<MjpegClient>> streams;
  for (const char* q : {"quality=10", "quality=20", "quality=30", "quality=40&scale=2"}) {
    streams.push_back(std::make_unique<MjpegClient>());
    ASSERT_TRUE(streams.back()->open(PORT, std::string("/stream.mjpeg?") + q)) << streams.back()->error();
    ASSERT_EQ(streams.back()->status(), 200) << q;
  }
  for (const char* path : {"/stream.mjpeg?quality=50", "/snapshot.jpg?scale=4"}) {
    const HttpResponse r = testsupport::http_get(PORT, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.body, "at most 4 quality and scale pairs at once\n");
  }
  const HttpResponse joined = testsupport::http_get(PORT, "/snapshot.jpg?quality=40&scale=2", 5s);
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_TRUE(check_jpeg(joined.body, 2));
  streams.front()->close();
  EXPECT_TRUE(wait_until([] { return testsupport::http_get(PORT, "/snapshot.jpg?scale=4", 5s).status == 200; }));
}

TEST_F(JpegHttp, WrongCredentialsAre401AndForeignOriginsAre403OnBothEndpoints) {
  ASSERT_TRUE(ServerSandbox::write_file("/tmp/users", "admin:" + testsupport::cheap_password_hash("pw") + "\n"));
  write_config("credentials_file = /tmp/users\nallowed_origins = http://viewer.example:8080\n");
  start_camera(160, 120, 30);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The good pair first: once verified it passes whatever wrong tries
  // come after it (a wrong try holds up the next unverified one).
  const std::vector<Case> cases = {
      {{GOOD_AUTH}, 200},
      {{GOOD_AUTH, "Origin: http://127.0.0.1:7681"}, 200},
      {{GOOD_AUTH, "Origin: http://viewer.example:8080"}, 200},
      {{GOOD_AUTH, "Origin: http://evil.example"}, 403},
      {{GOOD_AUTH, "Origin: null"}, 403},
      {{"Origin: http://evil.example"}, 403},  // no hash spent on a refused origin
      {{}, 401},
      {{WRONG_AUTH}, 401},
  };
  for (const Case& c : cases)
    for (const char* path : {"/stream.mjpeg", "/snapshot.jpg"}) {
      MjpegClient client;
      ASSERT_TRUE(client.open(PORT, path, c.headers)) << path << ": " << client.error();
      EXPECT_EQ(client.status(), c.status) << path << " " << (c.headers.empty() ? "" : c.headers.back());
    }
  EXPECT_GE(server->count_containing("refused \"/stream.mjpeg\" from 127.0.0.1: origin \"http://evil.example\""), 1)
      << server->output();
  // Serving on.
  EXPECT_EQ(testsupport::http_get(PORT, "/snapshot.jpg", 5s, 0, {GOOD_AUTH}).status, 200);
}

// The stream over TLS: a client that offers HTTP/2 (curl --http2) gets
// HTTP/1.1, the one version the server speaks, and whole parts.
TEST_F(JpegHttp, TheStreamOverTlsIsWholePartsToAClientThatOffersHttp2) {
  ASSERT_TRUE(testsupport::make_test_certificate()) << "openssl could not make a certificate";
  write_config("tls_certificate = /tmp/cert.pem\ntls_private_key = /tmp/key.pem\n");
  start_camera(160, 120, 30);
  std::string version;
  // curl ends the stream itself after its time (status 28).
  testsupport::run_command({"curl", "-s", "--http2", "--cacert", "/tmp/cert.pem", "-D", "/tmp/head", "-o", "/tmp/body",
                            "--max-time", "2", "-w", "%{http_version}", "https://127.0.0.1:7681/stream.mjpeg?scale=2"},
                           &version);
  EXPECT_EQ(version, "1.1");
  std::string body;
  ASSERT_TRUE(testsupport::run_command({"cat", "/tmp/body"}, &body) == 0);
  ASSERT_GT(body.size(), 0u);
  int parts = 0;
  size_t at = 0;
  static const std::regex LENGTH("Content-Length: ([0-9]+)\r\n");
  while (at < body.size()) {
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end + 4 - at);
    std::smatch m;
    ASSERT_EQ(head.rfind("--mvframe\r\n", 0), 0u) << head;
    ASSERT_TRUE(std::regex_search(head, m, LENGTH)) << head;
    const size_t n = std::stoul(m[1]);
    if (head_end + 4 + n + 2 > body.size()) break;  // the part curl's time cut
    EXPECT_TRUE(check_jpeg(body.substr(head_end + 4, n), 2));
    at = head_end + 4 + n + 2;
    ++parts;
  }
  EXPECT_GE(parts, 3);
}

// ---------------------------------------------------------------------------
// Shutdown

TEST_F(JpegHttp, SigtermWithViewersConnectedIsPrompt) {
  start_camera(640, 480, 30);
  std::vector<std::unique_ptr<MjpegClient>> viewers;
  for (const char* target : {"/stream.mjpeg", "/stream.mjpeg?scale=2", "/stream.mjpeg?quality=90&fps=5"}) {
    viewers.push_back(std::make_unique<MjpegClient>());
    ASSERT_TRUE(viewers.back()->open(PORT, target)) << viewers.back()->error();
    MjpegPart p;
    ASSERT_TRUE(viewers.back()->next(p)) << viewers.back()->error();
  }
  MjpegClient stalled;  // one that reads nothing more
  stalled.set_receive_buffer(4096);
  ASSERT_TRUE(stalled.open(PORT, "/stream.mjpeg?quality=100"));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->send_signal(SIGTERM));
  const bool exited = server->wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ measured ] exit %d ms after SIGTERM with 4 MJPEG viewers\n", static_cast<int>(took.count()));
  ASSERT_TRUE(exited) << server->output();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server->exit_code(), 0) << server->output();
  for (auto& v : viewers) EXPECT_TRUE(v->wait_closed(2s));
}

}  // namespace
