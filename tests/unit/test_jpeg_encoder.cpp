// The JPEG encoder alone: what it makes decodes to the image it was given
// (down-scaled when asked), within what the quality allows, and what it
// cannot encode it refuses with a reason instead of guessing.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <vector>

#include "mv_jpeg_encoder.h"
#include "mv_jpeg_request.h"
#include "sim_scene.h"

namespace {

// Encoder tests that take an image with known pixels through JpegEncoder, decode the result with
// TurboJPEG and compare the two by mean absolute error. jpeg_downscale_grey is first checked
// against hand-worked averages and then serves as the reference for scaled frames. The remaining
// tests are tables of limits: what the encoder refuses, which settings are valid and how a URL
// query becomes a JpegRequest. Decoded pixels are one grey byte each, rows packed without padding,
// and the vector is left empty if decoding fails.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Reads the header first, because the pixel buffer can only be sized once the dimensions are
// known. If the pixel step fails, width and height stay set and only the pixels are cleared, so
// matching dimensions alone do not prove a good decode.
Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.pixels.resize(static_cast<size_t>(d.width) * d.height);
    // The first d.width is the pitch: rows follow each other directly, as in the images the tests
    // compare with.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.pixels.data(), d.width, d.width, d.height, TJPF_GRAY, 0) != 0)
      d.pixels.clear();
  }
  tjDestroy(h);
  return d;
}

// The loop runs over a, so b must be at least as long. An empty a gives 0/0, a NaN, and EXPECT_LT
// then fails, which is how a failed decode shows up in the callers.
double mean_abs_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

// A stride of 0 means packed rows, stride equal to width. The refusal test passes 32 for a width
// of 64 to get a row that does not fit.
lssm_image_geometry grey(uint32_t w, uint32_t h, uint32_t stride = 0) {
  lssm_image_geometry g;
  g.width = w;
  g.height = h;
  g.stride = stride ? stride : w;
  g.bytes_per_pixel = 1;
  g.format = lssm_pixel_format::GREY8;
  return g;
}

TEST(JpegDownscale, BoxAverageWithPartialEdgeBlocks) {
  // 5x3, stride 8 (the padding must be ignored): scale 2 gives 3x2, the
  // right column and bottom row averaging what they have.
  const std::vector<uint8_t> px = {
      10, 20, 30, 40, 50, 99, 99, 99,  //
      30, 40, 50, 60, 70, 99, 99, 99,  //
      0,  2,  4,  6,  9,  99, 99, 99,
  };
  std::vector<uint8_t> out;
  uint32_t w = 0, h = 0;
  jpeg_downscale_grey(px.data(), 5, 3, 8, 2, out, w, h);
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  // Top row: (10+20+30+40)/4 = 25, (30+40+50+60)/4 = 45, and the one-column block (50+70)/2 = 60.
  // Bottom row has one line only: (0+2)/2 = 1, (4+6)/2 = 5, and 9 alone. A 99 leaking in from the
  // padding would change the right column.
  EXPECT_EQ(out, (std::vector<uint8_t>{25, 45, 60, 1, 5, 9}));
  // At scale 4 the sizes round up, 5 to 2 and 3 to 1. The same out vector is reused, so it must be
  // resized to the new result.
  jpeg_downscale_grey(px.data(), 5, 3, 8, 4, out, w, h);
  ASSERT_EQ(w, 2u);
  ASSERT_EQ(h, 1u);
  EXPECT_EQ(out[1], 43) << "(50+70+9)/3 rounded";
}

TEST(JpegEncoder, DecodesToTheImageWithinWhatTheQualityAllows) {
  const uint32_t w = 640, h = 480;
  const cssim::SimTextureScene scene(w, h);
  std::vector<uint8_t> image(w * h);
  scene.fill(7, image.data());
  JpegEncoder encoder;
  ASSERT_TRUE(encoder.ready());
  size_t previous_size = 0;
  // Starting values that the first quality passes whatever it yields; from then on each round is
  // compared with the one before.
  double previous_error = 1e9;
  // The order must stay ascending, since the checks below expect the error to fall and the size to
  // grow from one round to the next.
  for (int quality : {50, 75, 90}) {
    SCOPED_TRACE(quality);
    std::vector<uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(encoder.encode(image.data(), grey(w, h), {quality, 1}, jpeg, error)) << error;
    const Decoded d = decode(jpeg);
    ASSERT_EQ(d.width, int(w));
    ASSERT_EQ(d.height, int(h));
    const double mae = mean_abs_error(d.pixels, image);
    EXPECT_LT(mae, 6.0);
    EXPECT_LT(mae, previous_error) << "higher quality, closer";
    EXPECT_GT(jpeg.size(), previous_size) << "higher quality, bigger";
    // Half of 640 x 480 bytes, that is 153600.
    EXPECT_LT(jpeg.size(), image.size() / 2) << "a compressed frame";
    previous_error = mae;
    previous_size = jpeg.size();
  }
}

TEST(JpegEncoder, ScaledFramesAreTheBoxAverageEncoded) {
  const uint32_t w = 1281, h = 721;  // odd sides: partial edge blocks
  const cssim::SimTextureScene scene(w, h);
  std::vector<uint8_t> image(w * h);
  scene.fill(3, image.data());
  JpegEncoder encoder;
  for (int scale : {2, 4}) {
    SCOPED_TRACE(scale);
    std::vector<uint8_t> jpeg, expected;
    std::string error;
    ASSERT_TRUE(encoder.encode(image.data(), grey(w, h), {90, scale}, jpeg, error)) << error;
    uint32_t ew = 0, eh = 0;
    // The expected pixels come from the function tested on its own above, so the error measured
    // below is what JPEG coding adds.
    jpeg_downscale_grey(image.data(), w, h, w, scale, expected, ew, eh);
    const Decoded d = decode(jpeg);
    // Sizes round up so that partial blocks are kept: 1281x721 becomes 641x361 at scale 2 and
    // 321x181 at scale 4.
    ASSERT_EQ(d.width, int((w + scale - 1) / scale));
    ASSERT_EQ(d.height, int((h + scale - 1) / scale));
    EXPECT_LT(mean_abs_error(d.pixels, expected), 4.0);
  }
}

TEST(JpegEncoder, RefusesWhatItCannotEncode) {
  std::vector<uint8_t> px(64 * 64, 128);
  lssm_image_geometry unknown = grey(64, 64);
  unknown.format = lssm_pixel_format::UNKNOWN;
  struct Case {
    const char* what;
    const uint8_t* pixels;
    lssm_image_geometry geometry;
    JpegSettings settings;
  };
  // Each row spoils one thing and leaves the rest valid, so the refusal can be put down to it. In
  // the last row the buffer holds only 64 x 64 = 4096 bytes for a claimed width of 70000, so the
  // encoder must refuse before it reads the pixels.
  const Case cases[] = {
      {"unknown pixel format", px.data(), unknown, {}},
      {"quality 0", px.data(), grey(64, 64), {0, 1}},
      {"quality 101", px.data(), grey(64, 64), {101, 1}},
      {"scale 3", px.data(), grey(64, 64), {75, 3}},
      {"no pixels", nullptr, grey(64, 64), {}},
      {"no width", px.data(), grey(0, 64), {}},
      {"stride short of a row", px.data(), grey(64, 64, 32), {}},
      {"too wide for JPEG", px.data(), grey(70000, 1), {}},
  };
  JpegEncoder encoder;
  for (const Case& c : cases) {
    // Filled beforehand so that the emptiness check proves a refusal clears old output instead of
    // leaving stale bytes.
    std::vector<uint8_t> out = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(encoder.encode(c.pixels, c.geometry, c.settings, out, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // Uses the same encoder that has just refused every row, and default settings, which must
  // therefore be valid.
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(encoder.encode(px.data(), grey(64, 64), {}, out, error)) << "still works after refusals: " << error;
}

TEST(JpegSettings, LimitsAndWholeNumbers) {
  // These functions return the reason for a refusal, so a false result means the value is
  // accepted.
  EXPECT_FALSE(jpeg_quality_error(1));
  EXPECT_FALSE(jpeg_quality_error(100));
  EXPECT_TRUE(jpeg_quality_error(0));
  EXPECT_TRUE(jpeg_quality_error(101));
  for (int s : {1, 2, 4}) EXPECT_FALSE(jpeg_scale_error(s)) << s;
  for (int s : {0, 3, 8, -2}) EXPECT_TRUE(jpeg_scale_error(s)) << s;
  // Digits only, without sign, space, point or exponent; leading zeros are fine. 999999999 is read
  // and 1000000000 is not.
  const std::pair<const char*, std::optional<long long>> whole[] = {
      {"0", 0},           {"75", 75},           {"007", 7},           {"999999999", 999999999},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"7.5", std::nullopt},
      {" 7", std::nullopt}, {"1e3", std::nullopt}, {"1000000000", std::nullopt},
  };
  for (const auto& [text, want] : whole) EXPECT_EQ(jpeg_parse_whole(text), want) << '"' << text << '"';
}

// The URL query of /stream.mjpeg and /snapshot.jpg: what is given is
// taken, defaults stay, and every bad value gets a reason naming the key.
TEST(JpegQuery, ValuesDefaultsAndReasons) {
  struct Case {
    std::string query;
    int quality, scale, fps;  // what is read (when accepted)
    const char* reason;       // a part of the reason (when refused)
  };
  // No fps reads as 0, yet an explicit fps=0 is refused. Values are not percent-decoded: %37%35
  // would otherwise read as 75. The last row shows that the length limit covers the whole query,
  // even a key that is otherwise passed over.
  const Case cases[] = {
      {"", JPEG_QUALITY_DEFAULT, 1, 0, nullptr},
      {"quality=90&scale=2&fps=10", 90, 2, 10, nullptr},
      {"scale=4", JPEG_QUALITY_DEFAULT, 4, 0, nullptr},
      {"t=1734523&quality=1&&x", 1, 1, 0, nullptr},  // a page's own keys and empty pairs are passed over
      {"quality=0", 0, 0, 0, "quality must be 1 to 100"},
      {"quality=101", 0, 0, 0, "quality must be 1 to 100"},
      {"scale=3", 0, 0, 0, "scale must be 1, 2 or 4"},
      {"fps=0", 0, 0, 0, "fps must be 1 to 1000"},
      {"fps=1001", 0, 0, 0, "fps must be 1 to 1000"},
      {"quality=7.5", 0, 0, 0, "quality must be a whole number"},
      {"quality=-5", 0, 0, 0, "quality must be a whole number"},
      {"quality=%37%35", 0, 0, 0, "quality must be a whole number"},
      {"quality", 0, 0, 0, "quality must be a whole number"},
      {"quality=", 0, 0, 0, "quality must be a whole number"},
      {"scale=99999999999999999999", 0, 0, 0, "scale must be a whole number"},
      {"quality=80&quality=20", 0, 0, 0, "quality given twice"},
      {"t=" + std::string(JPEG_QUERY_MAX_BYTES, '1'), 0, 0, 0, "query longer than 512 bytes"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the overlong query from flooding the failure output.
    SCOPED_TRACE(c.query.substr(0, 40));
    JpegRequest r;
    const std::optional<std::string> reason = parse_jpeg_query(c.query, r);
    if (c.reason == nullptr) {
      ASSERT_FALSE(reason) << *reason;
      EXPECT_EQ(r.settings.quality, c.quality);
      EXPECT_EQ(r.settings.scale, c.scale);
      EXPECT_EQ(r.max_fps, c.fps);
    } else {
      // Stops the test before the next line dereferences an empty optional.
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
  }
}

}  // namespace
