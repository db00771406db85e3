// Standard clients of the compressed live images, through the real mv_wss:
// Debian's ffmpeg and ffprobe read /stream.mjpeg and /snapshot.jpg from the
// server in its sandbox, the simulator being the camera, and every image
// they decode is compared with the camera's test pattern
// (x + y + 3 * seq) mod 256, box-averaged where the request scales it down.
// The README's relay recipe (the MJPEG stream into HLS segments) runs on
// loopback and ffprobe reads what it made. Skipped without ffmpeg.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream_server_fixture.h"

using testsupport::run_command;

namespace {

// The pattern's diagonal ramp wraps from 255 to 0 every 256 pixels (every
// 64 in an image scaled by 4): sharp edges that JPEG blurs, more at lower
// quality and in smaller images. Each case states the mean absolute error
// it allows, above what the encoder gives (measured: 0.3 to 0.6 at quality
// 75 and 90, 0.5 to 1.9 at quality 80, 3.0 to 3.7 at quality 50 and scale
// 4). An image of the wrong size, scale or content is tens of levels off.
// Bound of every client run: ffmpeg's own read time-out (-rw_timeout, 5 s)
// ends a stream that stalls; `timeout` ends anything else.
const std::vector<std::string> BOUNDED = {"timeout", "-k", "2", "20"};
constexpr const char* READ_TIMEOUT_US = "5000000";

bool have_ffmpeg() {
  return run_command({"ffmpeg", "-version"}) == 0 && run_command({"ffprobe", "-version"}) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ffprobe prints a stream of a format with programs (MPEG-TS, HLS) once
// under its program and once alone: the same line.
::testing::AssertionResult each_line_is(const std::vector<std::string>& lines, const std::string& expected) {
  if (lines.empty()) return ::testing::AssertionFailure() << "ffprobe printed nothing";
  for (const std::string& line : lines)
    if (line != expected) return ::testing::AssertionFailure() << "ffprobe: \"" << line << "\", not \"" << expected << "\"";
  return ::testing::AssertionSuccess();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

uint32_t scaled(uint32_t side, uint32_t scale) { return (side + scale - 1) / scale; }

// Pixel (x, y) of a `scale`-times smaller image of the pattern with the
// given offset (3 * seq mod 256): the rounded mean of the source pixels of
// its block (fewer at the right and bottom edges).
uint8_t expected_pixel(unsigned offset, uint32_t x, uint32_t y, uint32_t scale, uint32_t src_w, uint32_t src_h) {
  unsigned sum = 0, n = 0;
  for (uint32_t sy = y * scale; sy < (y + 1) * scale && sy < src_h; ++sy)
    for (uint32_t sx = x * scale; sx < (x + 1) * scale && sx < src_w; ++sx, ++n) sum += (sx + sy + offset) & 255u;
  return static_cast<uint8_t>((sum + n / 2) / n);
}

struct Match {
  unsigned offset = 0;  // 3 * seq mod 256 of the closest pattern image
  double mean_abs_error = 1e9;
};

// The pattern image a decoded image is closest to, and the mean absolute
// error of every pixel against it: searched on a sparse grid, then among
// the neighbours of the best offset on every pixel (in a small, coarsely
// quantised image the grid alone may miss the right offset by one).
Match best_match(const uint8_t* image, uint32_t src_w, uint32_t src_h, uint32_t scale) {
  const uint32_t w = scaled(src_w, scale), h = scaled(src_h, scale);
  auto error_at = [&](unsigned offset, uint32_t step) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < h; y += step)
      for (uint32_t x = 0; x < w; x += step, ++n)
        sum += std::abs(int(image[size_t(y) * w + x]) - int(expected_pixel(offset, x, y, scale, src_w, src_h)));
    return sum / double(n);
  };
  Match best;
  double best_sparse = 1e9;
  for (unsigned offset = 0; offset < 256; ++offset) {
    const double e = error_at(offset, 7);
    if (e < best_sparse) best_sparse = e, best.offset = offset;
  }
  const unsigned centre = best.offset;
  for (unsigned d = 0; d < 5; ++d) {
    const unsigned offset = (centre + 254u + d) & 255u;
    const double e = error_at(offset, 1);
    if (e < best.mean_abs_error) best.mean_abs_error = e, best.offset = offset;
  }
  return best;
}

// How many images later the pattern with offset `b` comes than the one
// with offset `a` (3 is invertible mod 256: 3 * 171 = 1 mod 256).
unsigned images_between(unsigned a, unsigned b) { return ((b - a) & 255u) * 171u & 255u; }

class StandardClients : public StreamServerTest {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are missing (scripts/install-deps.sh installs them)";
    StreamServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    dir_ = std::make_unique<testsupport::TempDir>();  // in the sandbox's own /tmp
  }

  void start_camera(uint32_t width, uint32_t height) {
    cam.width = width;
    cam.height = height;
    cam.fps = 30;
    start_all({{GIGE_REG_CAMERA_STATE, 2}});  // state 2 allows live view
  }

  std::string file(const std::string& name) const { return dir_->file(name); }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(PORT) + path; }

  // Runs ffmpeg or ffprobe (args[0]) within the bound; its exit status,
  // what it printed (standard output and error) in `printed`.
  static int run(std::vector<std::string> args, std::string& printed) {
    args.insert(args.begin() + 1, {"-hide_banner", "-v", "error"});
    args.insert(args.begin(), BOUNDED.begin(), BOUNDED.end());
    printed.clear();
    return run_command(args, &printed, true);
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

// ---------------------------------------------------------------------------
// /stream.mjpeg

struct StreamCase {
  int quality;
  uint32_t scale;
  double max_mean_abs_error;
};

TEST_F(StandardClients, FfmpegDecodesTheStreamAsAdvancingImagesOfThePattern) {
  // Sides that 4 does not divide: the scaled images end in partial blocks.
  const uint32_t W = 322, H = 242;
  start_camera(W, H);
  const int FRAMES = 6;
  for (const StreamCase c : {StreamCase{75, 1, 1.5}, StreamCase{90, 2, 1.5}, StreamCase{50, 4, 5.0}}) {
    SCOPED_TRACE("quality " + std::to_string(c.quality) + ", scale " + std::to_string(c.scale));
    const std::string raw = file("frames.gray");
    std::string printed;
    // Every decoded image out as it came (no frame-rate conversion).
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-rw_timeout", READ_TIMEOUT_US, "-i",
                   url("/stream.mjpeg?quality=" + std::to_string(c.quality) + "&scale=" + std::to_string(c.scale)),
                   "-frames:v", std::to_string(FRAMES), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                   "gray", "-y", raw},
                  printed),
              0)
        << printed;
    const uint32_t w = scaled(W, c.scale), h = scaled(H, c.scale);
    const std::string frames = read_file(raw);
    ASSERT_EQ(frames.size(), size_t(FRAMES) * w * h) << FRAMES << " images of " << w << "x" << h;
    Match previous;
    for (int i = 0; i < FRAMES; ++i) {
      const auto* image = reinterpret_cast<const uint8_t*>(frames.data()) + size_t(i) * w * h;
      const Match m = best_match(image, W, H, c.scale);
      EXPECT_LE(m.mean_abs_error, c.max_mean_abs_error) << "image " << i << " is not the pattern";
      // Each part is a newer image than the one before (a viewer that
      // falls behind skips some, never sees one twice).
      if (i > 0) {
        const unsigned later = images_between(previous.offset, m.offset);
        EXPECT_TRUE(later >= 1 && later < 85) << "image " << i << " is " << later << " images after the one before";
      }
      previous = m;
    }
  }
}

// ---------------------------------------------------------------------------
// /snapshot.jpg

TEST_F(StandardClients, SnapshotIsOneGreyJpegOfTheScaledSizeShowingThePattern) {
  const uint32_t W = 322, H = 242;
  start_camera(W, H);
  // Quality 80 of every scale: within 2.5 levels.
  const double MAX_MEAN_ABS_ERROR = 2.5;
  for (const uint32_t scale : {1u, 2u, 4u}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    const std::string address = url("/snapshot.jpg?quality=80&scale=" + std::to_string(scale));
    std::string printed;
    ASSERT_EQ(run({"ffprobe", "-rw_timeout", READ_TIMEOUT_US, "-show_entries", "stream=codec_name,width,height,pix_fmt",
                   "-of", "csv=p=0", address},
                  printed),
              0)
        << printed;
    const uint32_t w = scaled(W, scale), h = scaled(H, scale);
    EXPECT_TRUE(each_line_is(lines_of(printed), "mjpeg," + std::to_string(w) + "," + std::to_string(h) + ",gray"));

    const std::string raw = file("snapshot.gray");
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-rw_timeout", READ_TIMEOUT_US, "-i", address, "-f", "rawvideo", "-pix_fmt",
                   "gray", "-y", raw},
                  printed),
              0)
        << printed;
    const std::string image = read_file(raw);
    ASSERT_EQ(image.size(), size_t(w) * h);
    EXPECT_LE(best_match(reinterpret_cast<const uint8_t*>(image.data()), W, H, scale).mean_abs_error,
              MAX_MEAN_ABS_ERROR);
  }
}

// ---------------------------------------------------------------------------
// A relay: the README's recipe, ffmpeg making HLS of the MJPEG stream

TEST_F(StandardClients, TheHlsRecipeMakesSegmentsThatFfprobeReads) {
  start_camera(640, 480);
  const std::string playlist = file("live.m3u8");
  std::string printed;
  // The README's command, bounded to 3 s (-t), with 1 s segments (and
  // keyframes every 0.5 s) so that a short run makes several, all of them
  // kept in the playlist.
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-use_wallclock_as_timestamps", "1", "-rw_timeout", READ_TIMEOUT_US, "-i",
                 url("/stream.mjpeg?quality=80&scale=2"), "-t", "3", "-vf",
                 "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                 "-tune", "zerolatency", "-g", "15", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                 "-hls_segment_filename", file("live%05d.ts"), playlist},
                printed),
            0)
      << printed;

  const std::vector<std::string> list = lines_of(read_file(playlist));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "#EXTM3U");
  EXPECT_EQ(list.back(), "#EXT-X-ENDLIST") << "the run ended the playlist";
  std::vector<std::string> segments;
  for (const std::string& line : list)
    if (line[0] != '#') segments.push_back(line);
  EXPECT_GE(segments.size(), 2u);
  for (const std::string& segment : segments) {
    SCOPED_TRACE(segment);
    ASSERT_EQ(run({"ffprobe", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file(segment)},
                  printed),
              0)
        << printed;
    EXPECT_TRUE(each_line_is(lines_of(printed), "h264,320,240"));
  }
  // The playlist as a player reads it: every frame decodes.
  ASSERT_EQ(run({"ffprobe", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                 "csv=p=0", playlist},
                printed),
            0)
      << printed;
  const std::vector<std::string> counted = lines_of(printed);
  ASSERT_FALSE(counted.empty()) << printed;
  EXPECT_TRUE(each_line_is(counted, counted[0]));
  EXPECT_GE(std::atoi(counted[0].c_str()), 15) << "frames of a 3 s run of a 30 fps camera";
}

}  // namespace
