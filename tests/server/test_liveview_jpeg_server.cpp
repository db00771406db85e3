// Compressed live view through the real mv_wss binary: the simulator is
// the camera, real WebSocket clients ask for JPEG frames, and what they
// receive is decoded and compared with the camera's test pattern for the
// image's number. Raw viewers beside them still get every byte exactly.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mv_cs_regs.h"
#include "mv_jpeg_encoder.h"
#include "prom_text.h"
#include "sim_image.h"
#include "stream_server_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr const char* PROTOCOL = "mv-liveview-protocol";

// The mean absolute difference between a decoded frame and the pattern it
// was encoded from (box-averaged as the server scales), in grey levels,
// for the qualities these tests ask (60 and up). The ramp's wrap from 255
// to 0 is the hardest edge a JPEG can meet; the pattern of the next or
// previous image (3 levels apart everywhere, its wraps elsewhere) is
// about 6 away, a frame shifted by a pixel about 4.
constexpr double MAX_MEAN_ERROR = 2.5;

// Quality and scale go in as bare numbers, because the server refuses quoted ones. Quality 75 and
// scale 2 give {"liveview":"ON","encoding":"jpeg","quality":75,"scale":2}. Nothing is
// range-checked here.
std::string jpeg_request(int quality, int scale) {
  return R"({"liveview":"ON","encoding":"jpeg","quality":)" + std::to_string(quality) +
         R"(,"scale":)" + std::to_string(scale) + "}";
}

// One compressed frame as a client received it, decoded.
struct JpegFrame {
  // The live frame's number from the 12-byte frame header. It ties a compressed frame to the raw
  // frame of the same number.
  uint32_t number = 0;
  // The image's number from the camera's own image header. It selects the test pattern the pixels
  // are compared with, so it must not be mixed up with the frame number.
  uint32_t sequence = 0;
  int width = 0;
  int height = 0;
  // Which of the scales asked for the decoded size fits; 0 while none does.
  int scale = 0;
  size_t fragments = 0;
  // Mean absolute difference from the pattern in grey levels, filled in last, once the JPEG has
  // decoded and its scale is known.
  double error = 0;
  // Image header and JPEG together, kept whole so that two viewers' copies can be compared byte
  // for byte.
  std::string data;  // the data message
};

// Fixture for compressed viewers. The checks take the expected sizes and patterns from cam, so
// start_all must have run before a frame is received.
class LiveViewJpegServer : public StreamServerTest {
 protected:
  // Hides the base class's start_all. The camera's settings are filled in first, and only then is
  // the base asked to start everything.
  void start_all(uint32_t width, uint32_t height, uint32_t fps = 100) {
    cam.width = width;
    cam.height = height;
    cam.fps = fps;
    StreamServerTest::start_all({{GIGE_REG_CAMERA_STATE, 2}});
  }

  ::testing::AssertionResult connect_asking(WsClient& c, const std::string& request) {
    if (!c.connect(PORT, PROTOCOL)) return ::testing::AssertionFailure() << "connect: " << c.error();
    if (!c.send_text(request)) return ::testing::AssertionFailure() << "send: " << c.error();
    return ::testing::AssertionSuccess();
  }

  // Receives the next compressed frame and checks it: frame header, the
  // image header as the camera wrote it, one JPEG of the scaled size whose
  // pixels match the pattern of the image's number.
  bool receive_jpeg(WsClient& c, int scale, JpegFrame& f) { return receive_jpeg_of(c, {scale}, f); }
  // The same, for a frame of any of `scales` (f.scale: which).
  bool receive_jpeg_of(WsClient& c, std::initializer_list<int> scales, JpegFrame& f) {
    WsMessage header;
    // The frame header is 12 bytes: the mark "MOvr", then the length and the frame number, each 32
    // bits big-endian. A refusal arrives as text and so fails here, with its content printed.
    if (c.recv_message(header) != WsResult::Ok || header.opcode != testsupport::WS_BINARY ||
        header.data.size() != 12 || header.data.compare(0, 4, "MOvr") != 0) {
      ADD_FAILURE() << "no frame header: " << c.error() << " (" << header.data.size() << " bytes: " << header.data
                    << ")";
      return false;
    }
    const uint32_t length = stream_be32(header.data, 4);
    f.number = stream_be32(header.data, 8);
    WsMessage data;
    if (c.recv_message(data) != WsResult::Ok || data.opcode != testsupport::WS_BINARY) {
      ADD_FAILURE() << "no frame data: " << c.error();
      return false;
    }
    // Only the bytes are moved out; data.frames is left alone and still gives the fragment count
    // on the next line.
    f.data = std::move(data.data);
    f.fragments = data.frames.size();
    // A wrong length or fragment count is recorded without ending the call, so the frame is still
    // decoded and the function can return true in a test that has already failed.
    EXPECT_EQ(f.data.size(), length) << "frame length is header plus JPEG";
    // Rounds up to pieces of 65536 bytes and counts the JPEG alone, without the image header:
    // 65536 JPEG bytes make one fragment, 65537 make two.
    EXPECT_EQ(f.fragments, (f.data.size() - cssim::SIM_IMAGE_HEADER_SIZE + 65535) / 65536)
        << "fragmented as a raw frame is";
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data.data());
    cssim::SimImageHeader h;
    // The image header keeps the camera's full size even when the JPEG is scaled down, so it is
    // compared with cam and not with the decoded width and height.
    if (!cssim::decode_sim_header(bytes, f.data.size(), h) || h.width != cam.width || h.height != cam.height) {
      ADD_FAILURE() << "frame " << f.number << ": not the camera's image header";
      return false;
    }
    f.sequence = h.sequence;
    const uint8_t* jpeg = bytes + cssim::SIM_IMAGE_HEADER_SIZE;
    const auto jpeg_size = static_cast<unsigned long>(f.data.size() - cssim::SIM_IMAGE_HEADER_SIZE);
    tjhandle d = tjInitDecompress();
    int sub = 0;
    int space = 0;
    std::vector<uint8_t> pixels;
    // The JPEG's own header is read first, because the pixel buffer is sized from it.
    bool ok = tjDecompressHeader3(d, jpeg, jpeg_size, &f.width, &f.height, &sub, &space) == 0;
    if (ok) {
      pixels.resize(static_cast<size_t>(f.width) * f.height);
      // One grey byte per pixel and a pitch equal to the width leave no padding between rows, so
      // pattern_error can compare index by index.
      ok = tjDecompress2(d, jpeg, jpeg_size, pixels.data(), f.width, f.width, f.height, TJPF_GRAY, 0) == 0;
    }
    // The handle is released before the result is looked at, so a JPEG that fails to decode does
    // not leak it.
    tjDestroy(d);
    if (!ok) {
      ADD_FAILURE() << "frame " << f.number << ": the JPEG does not decode";
      return false;
    }
    EXPECT_EQ(sub, TJSAMP_GRAY);
    f.scale = 0;
    // The scaled size is the camera's size divided and rounded up, so 1000x600 at scale 4 must be
    // 250x150, and a side of 5 at scale 2 would be 3. Both sides must fit. If two scales gave the
    // same size, the later in the list would win.
    for (int scale : scales) {
      const auto s = static_cast<uint32_t>(scale);
      if (static_cast<uint32_t>(f.width) == (cam.width + s - 1) / s &&
          static_cast<uint32_t>(f.height) == (cam.height + s - 1) / s)
        f.scale = scale;
    }
    if (f.scale == 0) {
      ADD_FAILURE() << "frame " << f.number << ": " << f.width << "x" << f.height << " is not of a scale asked for";
      return false;
    }
    // The pattern is chosen by the number in the image header that came with this JPEG, so a
    // header paired with another image's pixels shows up as a large error.
    f.error = pattern_error(pixels, h.sequence, f.scale);
    if (f.error > MAX_MEAN_ERROR) {
      ADD_FAILURE() << "frame " << f.number << " (image " << h.sequence << "): mean error " << f.error;
      return false;
    }
    return true;
  }

  // Rebuilds the image from its number and shrinks it with jpeg_downscale_grey from the encoder's
  // header, so that what remains is the loss of the JPEG step and not a difference in scaling.
  double pattern_error(const std::vector<uint8_t>& decoded, uint32_t seq, int scale) const {
    std::vector<uint8_t> pattern(cssim::sim_image_bytes(cam.width, cam.height));
    cssim::fill_sim_pattern(seq, cam.width, cam.height, pattern.data());
    std::vector<uint8_t> want;
    uint32_t w = 0;
    uint32_t h = 0;
    jpeg_downscale_grey(pattern.data(), cam.width, cam.height, cam.width, scale, want, w, h);
    // Sizes that differ cannot be compared pixel by pixel; the huge value is far over
    // MAX_MEAN_ERROR, so the frame is rejected.
    if (want.size() != decoded.size()) return 1e9;
    double sum = 0;
    // Absolute differences are summed so that errors of opposite sign do not cancel: +3 and -3
    // average to 3, not 0.
    for (size_t i = 0; i < want.size(); ++i) sum += std::abs(int(want[i]) - int(decoded[i]));
    return sum / static_cast<double>(want.size());
  }

  // The one text message a refused request gets.
  static ::testing::AssertionResult refused_with(WsClient& c, const std::string& reason) {
    // Takes the very next message as the answer, so it suits only a connection with no frames on
    // the way. The text must match exactly, and the reason is put into the JSON without escaping.
    WsMessage m;
    const WsResult r = c.recv_message(m);
    if (r != WsResult::Ok) return ::testing::AssertionFailure() << "no answer: " << testsupport::to_string(r);
    const std::string want = "{\"error\":\"" + reason + "\"}";
    if (m.opcode != testsupport::WS_TEXT || m.data != want)
      return ::testing::AssertionFailure() << "answer " << int(m.opcode) << " '" << m.data << "', not '" << want << "'";
    return ::testing::AssertionSuccess();
  }

  // A bad status or a parse error fails the test but still returns the page, so callers go on with
  // whatever was parsed.
  promtext::Page scrape() {
    const auto r = testsupport::http_get(PORT, "/metrics", 3s);
    promtext::Page page = promtext::parse(r.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(page.error, "");
    return page;
  }
  double figure(const std::string& name, const promtext::Labels& labels = {}) {
    // Each call fetches the page anew, so two figures agree only while the server's counters stand
    // still. A missing metric gives -1, which no count can equal.
    return scrape().value(name, labels).value_or(-1);
  }
};

// ---------------------------------------------------------------------------
// What a compressed viewer receives

TEST_F(LiveViewJpegServer, CompressedViewersGetThePatternAsJpegAndARawViewerBesideThemEveryByte) {
  // 600000 pixels over 65536 is a little more than nine, hence ten fragments. Both sides divide
  // evenly by 2 and by 4.
  start_all(1000, 600);  // ten fragments raw
  struct Viewer {
    int quality = 0;
    int scale = 0;
    WsClient client;
    std::vector<JpegFrame> frames;
  };
  Viewer viewers[3];
  // Each row is quality, then scale. Three different pairs stay under the server's limit of four
  // at once.
  const int asked[3][2] = {{75, 1}, {60, 2}, {90, 4}};
  for (int i = 0; i < 3; ++i) {
    viewers[i].quality = asked[i][0];
    viewers[i].scale = asked[i][1];
  }
  for (Viewer& v : viewers) ASSERT_TRUE(connect_asking(v.client, jpeg_request(v.quality, v.scale)));
  WsClient raw;
  ASSERT_TRUE(connect_asking(raw, R"({"liveview":"ON"})"));
  std::vector<std::thread> readers;
  // Each viewer reads in its own thread while the main thread reads the raw one. Here v refers to
  // an array element that outlives the loop, and only that thread touches its frames until the
  // join.
  for (Viewer& v : viewers)
    readers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        JpegFrame f;
        // Stopping early leaves fewer than six frames, which the size check after the join
        // reports.
        if (!receive_jpeg(v.client, v.scale, f)) return;
        v.frames.push_back(std::move(f));
      }
    });
  std::vector<StreamFrame> raw_frames;
  for (int i = 0; i < 6; ++i) {
    StreamFrame f;
    ASSERT_TRUE(receive(raw, f)) << "exact bytes for the raw viewer";
    raw_frames.push_back(std::move(f));
  }
  for (auto& t : readers) t.join();
  for (Viewer& v : viewers) {
    SCOPED_TRACE(testing::Message() << "quality " << v.quality << " scale " << v.scale);
    ASSERT_EQ(v.frames.size(), 6u);
    double worst = 0;
    for (size_t i = 1; i < v.frames.size(); ++i) {
      // Rising but not necessarily consecutive: gaps between the numbers are accepted.
      EXPECT_GT(v.frames[i].number, v.frames[i - 1].number) << "numbered as the live frames, rising";
      EXPECT_GT(v.frames[i].sequence, v.frames[i - 1].sequence);
      worst = std::max(worst, v.frames[i].error);
    }
    std::printf("[ measured ] quality %d scale %d: %zu JPEG bytes, worst mean error %.2f\n", v.quality, v.scale,
                v.frames.back().data.size() - cssim::SIM_IMAGE_HEADER_SIZE, worst);
  }
  // A live frame's number is the same for its raw and compressed forms.
  std::map<uint32_t, uint32_t> sequence_of;
  for (const StreamFrame& f : raw_frames) sequence_of[f.number] = f.sequence;
  for (Viewer& v : viewers) {
    for (const JpegFrame& f : v.frames) {
      // Viewers need not have received the same frames, so only numbers that both sides saw are
      // compared.
      if (sequence_of.count(f.number) != 0) {
        EXPECT_EQ(sequence_of[f.number], f.sequence) << "frame " << f.number;
      }
    }
  }
}

TEST_F(LiveViewJpegServer, ASettingsChangeWhileStreamingTakesEffectAtAFrameBoundary) {
  start_all(640, 480);
  WsClient c;
  ASSERT_TRUE(connect_asking(c, jpeg_request(80, 1)));
  JpegFrame f;
  ASSERT_TRUE(receive_jpeg(c, 1, f));
  ASSERT_TRUE(c.send_text(jpeg_request(80, 2)));
  // Whole frames of the old size may still come, then only the new one.
  for (int i = 0;; ++i) {
    // The limit turns a change that never happens into a failure instead of an endless loop.
    ASSERT_LT(i, 10) << "the change never came";
    ASSERT_TRUE(receive_jpeg_of(c, {1, 2}, f));
    if (f.scale == 2) break;
  }
  // After the first frame of the new scale, one of the old scale fails the test, since only scale
  // 2 is accepted here.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive_jpeg(c, 2, f));
  // Back to raw frames: an ON that names no keys.
  ASSERT_TRUE(c.send_text(R"({"liveview":"ON"})"));
  // The fixture's receive cannot be used yet, since JPEG frames may still come first. Messages are
  // read in pairs by hand and told apart by length.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10) << "raw frames never came";
    WsMessage header;
    ASSERT_EQ(c.recv_message(header), WsResult::Ok);
    ASSERT_EQ(header.data.size(), 12u);
    StreamFrame raw;
    raw.length = stream_be32(header.data, 4);
    raw.number = stream_be32(header.data, 8);
    WsMessage data;
    ASSERT_EQ(c.recv_message(data), WsResult::Ok);
    // The data message has already been read here, so going on keeps the header and data pairs in
    // step.
    if (raw.length != frame_size()) continue;  // a JPEG frame that was under way
    raw.data = data.data;
    ASSERT_TRUE(check(raw));
    break;
  }
  StreamFrame raw;
  ASSERT_TRUE(receive(c, raw));
}

// ---------------------------------------------------------------------------
// Requests that cannot be met

TEST_F(LiveViewJpegServer, BadRequestsAreAnsweredWithTheReasonAndChangeNothing) {
  start_all(320, 240);
  struct Case {
    std::string request;
    std::string reason;
  };
  // Left open after the comma; each case adds its keys and the closing brace.
  const std::string on = R"({"liveview":"ON",)";
  // Two kinds of refusal are kept apart. A plain number outside the limits, such as 101, gets the
  // range message; a value not written as plain digits (quoted, signed, with a fraction or
  // exponent), or as large as 99999999999, is called not a whole number.
  const Case cases[] = {
      {on + R"("encoding":"png"})", "encoding must be raw or jpeg"},
      {on + R"("encoding":jpeg})", "encoding must be raw or jpeg"},
      {on + R"("encoding":"jpeg","quality":0})", "quality must be 1 to 100"},
      {on + R"("encoding":"jpeg","quality":101})", "quality must be 1 to 100"},
      {on + R"("encoding":"jpeg","scale":3})", "scale must be 1, 2 or 4"},
      {on + R"("encoding":"jpeg","scale":0})", "scale must be 1, 2 or 4"},
      {on + R"("encoding":"jpeg","quality":75.5})", "quality must be a whole number"},
      {on + R"("encoding":"jpeg","quality":"75"})", "quality must be a whole number"},
      {on + R"("encoding":"jpeg","quality":-1})", "quality must be a whole number"},
      {on + R"("encoding":"jpeg","quality":+75})", "quality must be a whole number"},
      {on + R"("encoding":"jpeg","quality":1e2})", "quality must be a whole number"},
      {on + R"("encoding":"jpeg","scale":"2"})", "scale must be a whole number"},
      {on + R"("encoding":"jpeg","scale":99999999999})", "scale must be a whole number"},
      {on + R"("quality":75})", "quality is for jpeg encoding only"},
      {on + R"("encoding":"raw","scale":2})", "scale is for jpeg encoding only"},
  };
  // One connection carries all cases, and each answer is read before the next request goes out, so
  // an answer cannot be taken for another case's.
  WsClient c;
  ASSERT_TRUE(c.connect(PORT, PROTOCOL)) << c.error();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.send_text(k.request));
    EXPECT_TRUE(refused_with(c, k.reason));
  }
  // None of them turned streaming on.
  EXPECT_TRUE(silent(c, 300ms));
  // Silence at the client is only half the proof: the fixture must have recorded no stream writes
  // either.
  EXPECT_TRUE(stream_writes().empty());
  // The same connection then asks properly.
  ASSERT_TRUE(c.send_text(jpeg_request(60, 2)));
  JpegFrame f;
  ASSERT_TRUE(receive_jpeg(c, 2, f));
  // A bad request while streaming: answered between two frames, and the
  // stream goes on as it was.
  ASSERT_TRUE(c.send_text(on + R"("encoding":"jpeg","quality":0})"));
  bool answered = false;
  // Frames already on their way may come before the answer, so up to ten turns are allowed, each
  // taking either the answer or one whole frame.
  for (int i = 0; i < 10 && !answered; ++i) {
    WsMessage m;
    ASSERT_EQ(c.recv_message(m), WsResult::Ok);
    if (m.opcode == testsupport::WS_TEXT) {
      EXPECT_EQ(m.data, R"({"error":"quality must be 1 to 100"})");
      answered = true;
      break;
    }
    ASSERT_EQ(m.data.size(), 12u) << "a frame header";
    WsMessage data;
    ASSERT_EQ(c.recv_message(data), WsResult::Ok);
    // The message after a frame header must be binary; an answer placed between a header and its
    // data would fail here.
    ASSERT_EQ(data.opcode, testsupport::WS_BINARY);
  }
  ASSERT_TRUE(answered);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive_jpeg(c, 2, f)) << "the same stream goes on";
  // Others are served meanwhile.
  WsClient raw;
  ASSERT_TRUE(connect_asking(raw, R"({"liveview":"ON"})"));
  StreamFrame r;
  ASSERT_TRUE(receive(raw, r));
}

TEST_F(LiveViewJpegServer, AFifthQualityAndScalePairIsRefusedUntilOneIsFree) {
  start_all(160, 120);
  WsClient four[4];
  // All four ask for scale 1, so the differing qualities alone make them four separate pairs.
  const int qualities[] = {60, 70, 80, 90};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect_asking(four[i], jpeg_request(qualities[i], 1)));
  JpegFrame f;
  // A frame received by each viewer proves that all four pairs are in use before the fifth viewer
  // asks.
  for (WsClient& c : four) ASSERT_TRUE(receive_jpeg(c, 1, f));
  WsClient fifth;
  // This succeeds even though the request is refused, because connect_asking only sends; the
  // refusal is read on the next line.
  ASSERT_TRUE(connect_asking(fifth, jpeg_request(95, 1)));
  EXPECT_TRUE(refused_with(fifth, "at most 4 quality and scale pairs at once"));
  // A pair in use is shared, whatever the number of viewers.
  WsClient shares;
  ASSERT_TRUE(connect_asking(shares, jpeg_request(70, 1)));
  ASSERT_TRUE(receive_jpeg(shares, 1, f));
  // Raw viewers are never limited by it.
  WsClient raw;
  ASSERT_TRUE(connect_asking(raw, R"({"liveview":"ON"})"));
  StreamFrame r;
  ASSERT_TRUE(receive(raw, r));
  // The only viewer of quality 60 goes; its pair is free for the fifth.
  four[0].drop();
  // The server may take a moment to notice the dropped viewer, so the request is repeated. Each
  // failed try uses up its own refusal, and the first binary message, a frame header, ends the
  // wait.
  ASSERT_TRUE(wait_until(
      [&] {
        fifth.send_text(jpeg_request(95, 1));
        WsMessage m;
        return fifth.recv_message(m) == WsResult::Ok && m.opcode == testsupport::WS_BINARY;
      },
      10s));
  WsMessage data;
  // The wait above has already consumed this frame's header. Its data must be read too, or
  // receive_jpeg would take it for the next header.
  ASSERT_EQ(fifth.recv_message(data), WsResult::Ok) << "the data message after the header";
  ASSERT_TRUE(receive_jpeg(fifth, 1, f));
}

// ---------------------------------------------------------------------------
// Encoded once per frame

class EncodedOnce : public LiveViewJpegServer, public ::testing::WithParamInterface<int> {};

// Viewers gather frames while the camera runs, then it is stopped and the rest is drained. Only
// then are the encoder's counters compared with the frame numbers seen, since they would still
// move while images came in.
TEST_P(EncodedOnce, TheEncoderRunsOncePerLiveFrameWhateverTheNumberOfViewers) {
  const int n = GetParam();
  start_all(320, 240, 60);
  std::vector<WsClient> clients(static_cast<size_t>(n));
  for (WsClient& c : clients) ASSERT_TRUE(connect_asking(c, jpeg_request(75, 2)));
  // One map per viewer, from frame number to the bytes received. The vector has its full size
  // before the threads start and each writes only its own map, so no lock is needed.
  std::vector<std::map<uint32_t, std::string>> seen(clients.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < clients.size(); ++i)
    readers.emplace_back([&, i] {
      JpegFrame f;
      for (int k = 0; k < 10 && receive_jpeg(clients[i], 2, f); ++k) seen[i][f.number] = f.data;
    });
  for (auto& t : readers) t.join();
  // The camera stops; every viewer is given the last frame encoded.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  ASSERT_TRUE(wait_stream_writes({4, 0}));
  std::vector<std::thread> drainers;
  for (size_t i = 0; i < clients.size(); ++i)
    drainers.emplace_back([&, i] {
      // With the camera stopped, half a second without a message ends the drain. Messages are read
      // directly because receive_jpeg would record that timeout as a failure.
      clients[i].set_timeout(500ms);
      JpegFrame f;
      WsMessage header;
      while (clients[i].recv_message(header) == WsResult::Ok) {
        WsMessage data;
        if (clients[i].recv_message(data) != WsResult::Ok) break;
        seen[i][stream_be32(header.data, 8)] = data.data;
      }
    });
  for (auto& t : drainers) t.join();
  std::set<uint32_t> numbers;
  for (const auto& s : seen)
    for (const auto& [number, data] : s) {
      numbers.insert(number);
      // Viewer 0's copy is the reference. A frame it never received is compared with itself and
      // passes, so with one viewer this check has no effect.
      EXPECT_EQ(data, seen[0].count(number) ? seen[0].at(number) : data) << "one encoding of frame " << number;
    }
  ASSERT_FALSE(numbers.empty());
  const double encoded = figure("mv_wss_jpeg_frames_encoded_total");
  const double images = figure("mv_wss_jpeg_images_encoded_total");
  std::printf("[ measured ] %d viewers: %g frames encoded, %zu distinct frames received, last number %u\n", n,
              encoded, numbers.size(), *numbers.rbegin());
  EXPECT_EQ(images, encoded) << "one variant: one image per frame";
  EXPECT_GE(encoded, static_cast<double>(numbers.size())) << "every frame received was encoded";
  // Together with the check before, this brackets the count. With 12 distinct frames and a last
  // number of 14, it must lie from 12 to 14; encoding separately for 16 viewers would give about
  // 192.
  EXPECT_LE(encoded, static_cast<double>(*numbers.rbegin())) << "at most once per live frame";
  // The clients are still connected here, which is why all n are expected in the figure.
  EXPECT_EQ(figure("mv_wss_jpeg_viewers", {{"endpoint", "websocket"}}), n);
}

// One viewer gives the plain case and sixteen the shared one; the generator ends the test names in
// "1_viewers" and "16_viewers".
INSTANTIATE_TEST_SUITE_P(Viewers, EncodedOnce, ::testing::Values(1, 16),
                         [](const auto& p) { return std::to_string(p.param) + "_viewers"; });

// ---------------------------------------------------------------------------
// Shutdown

TEST_F(LiveViewJpegServer, SigtermWithCompressedViewersConnectedExitsPromptly) {
  start_all(1920, 1080, 30);
  WsClient readers[4];
  const int qualities[] = {95, 90, 85, 80};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect_asking(readers[i], jpeg_request(qualities[i], 1)));
  WsClient stuck;  // never reads
  // Quality 95 at scale 1 is the same pair as the first reader's; a fifth pair would be refused
  // and this viewer would get no frames.
  ASSERT_TRUE(connect_asking(stuck, jpeg_request(95, 1)));
  JpegFrame f;
  // Each reader has a frame before the signal, so the server is stopped in the middle of streaming
  // all four pairs.
  for (WsClient& c : readers) ASSERT_TRUE(receive_jpeg(c, 1, f));
  // One keeps reading to the end (the server closes it).
  std::thread reader([&] {
    WsMessage m;
    // Ends at the close message or at any failed read, so the join below does not depend on an
    // orderly close.
    while (readers[0].recv_message(m) == WsResult::Ok && m.opcode != testsupport::WS_CLOSE) {
    }
  });
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->send_signal(SIGTERM));
  // Waits longer than the five seconds allowed, so that a slow exit is still measured and printed
  // before it fails.
  const bool exited = server->wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ measured ] exit %d ms after SIGTERM with five compressed viewers at 1920x1080\n",
              static_cast<int>(took.count()));
  // Joined before the assertion on exited, because a failing ASSERT returns at once and destroying
  // a thread that is still joinable terminates the test program.
  reader.join();
  ASSERT_TRUE(exited) << server->output();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server->exit_code(), 0) << server->output();
}

}  // namespace
