// The simulated camera: the Camera Server simulator filling a real image
// ring, read back through the real ring client calls (lssm.h) in this
// process, with registers written through the program's Camera Server
// client or the simulator's own API. Every byte of every image taken is
// checked against the test pattern.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cs_sim_camera.h"
#include "cs_sim_options.h"
#include "cs_sim_server.h"
#include "lssm.h"
#include "lssm_server.h"
#include "mv_cs_client.h"
#include "mv_cs_regs.h"
#include "process_probe.h"
#include "ring_names.h"
#include "sim_image.h"
#include "sim_scene.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// Both sides of the ring use these names: cam.ring hands them to the simulator and
// lssm_set_names() to the client, so the two meet on the same ring.
struct UniqueNames : testsupport::UniqueRingNames {
  UniqueNames() : UniqueRingNames("cam") {}
};

// Wall-clock time in nanoseconds, the scale the image timestamps are compared on. The cast comes
// before the multiplication so that it runs in 64 bits; 2 s and 5 ns give 2000000005.
uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One image as the program's acquisition thread sees it.
struct Image {
  // Ring slot the image sits in; -1 until take() finds one.
  int slot = -1;
  // The ring's frame number, which verify() expects to equal the sequence in the header.
  int frame = 0;
  std::vector<uint8_t> header;
  // A copy of the slot's memory, so it can still be checked after release() has given the slot
  // back.
  std::vector<uint8_t> pixels;
};

// Runs the simulator and the ring client in one process. A test changes cam first and then calls
// start_camera(), which copies it into the simulator; verify() and image_bytes() read cam as well,
// so it has to stay as it is from then on.
class SimCameraTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  UniqueNames unique;
  testsupport::LogCapture logs;
  cssim::CameraOptions cam;
  std::unique_ptr<cssim::CameraServerSim> sim;
  // Made by start_camera(), or by the test itself when the ring belongs to a daemon process.
  lssm_client* client = nullptr;

  void SetUp() override {
    cam.ring = unique.names;
    cam.width = 160;  // several pages, rows of an odd length
    cam.height = 101;
    // One image every 5 ms, so the short waits in the tests still span many images.
    cam.fps = 200;
    cam.recording_frames = 12;  // more than the ring's slots
    // Recorded frames are 500 to 511; starting away from zero keeps a frame number from being
    // mistaken for an index.
    cam.recording_first_frame = 500;
    // The names are set for the whole process, not for one client, so they must be in place before
    // lssm_client_init().
    lssm_set_names(unique.names);
  }

  // Both clients go before the simulator they talk to, and the process-wide settings and names
  // return to default-constructed values so the next test does not inherit them. sim is null in
  // tests that never call start_camera().
  void TearDown() override {
    cs_destroy();
    cs_set_settings(cs_settings{});
    lssm_client_destroy(client);
    if (sim) sim->stop();
    lssm_set_names(lssm_names{});
  }

  void start_camera() {
    cssim::SimOptions o;
    o.unix_path = dir.file("cs.sock");
    o.udp_port = -1;
    o.camera = cam;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    // The simulator has started by now, so init has to succeed at once. The daemon test calls it
    // earlier and ignores the result.
    ASSERT_EQ(lssm_client_init(&client, nullptr, nullptr), 0);
  }

  // The program's Camera Server client, talking to the simulator.
  void connect_cs_client() {
    // Call after start_camera(), which makes the server's socket. Both socket paths lie in the
    // test's own directory, so they do not clash with another test's.
    cs_settings s;
    s.server_path = dir.file("cs.sock");
    s.client_path = dir.file("client.sock");
    cs_set_settings(s);
    ASSERT_EQ(cs_init(0, 0), 1);
  }

  // Goes through the client and the socket, so connect_cs_client() must come first. Tests that
  // only need the effect call sim->set_reg() instead.
  void write_reg(int reg, int value) {
    int status = -1;
    ASSERT_EQ(cs_set_reg_l(reg, value, &status), 1) << "status " << status;
  }

  size_t image_bytes() const { return cssim::sim_image_bytes(cam.width, cam.height); }

  // Each try sleeps in the ring's wait for at most 50 ms, then compares the mode; wait_until()
  // bounds the whole. Functions ending in _l are called with the ring lock held, while the mode is
  // read without it.
  bool wait_mode(int mode) {
    return wait_until([&] {
      lssm_lock(client);
      lssm_client_wait_l(client, 50'000);
      lssm_unlock(client);
      return lssm_get_mode(client) == mode;
    });
  }

  // Takes the newest or oldest image as soon as there is one (bounded),
  // copying header and pixels out the way the program does.
  std::optional<Image> take(bool newest) {
    Image img;
    // Looks before it waits, so an image already in the ring is taken without delay. The slot
    // number is kept in img for the copying below, and an empty result means the time ran out.
    const bool got = wait_until([&] {
      lssm_lock(client);
      img.slot = newest ? lssm_get_newest_l(client) : lssm_get_oldest_l(client);
      if (img.slot < 0) lssm_client_wait_l(client, 50'000);
      lssm_unlock(client);
      return img.slot >= 0;
    });
    if (!got) return std::nullopt;
    // The lock is no longer held here. Copying works without it because a taken slot is not
    // refilled until release(), which LiveViewNeverOverwritesAHeldImage checks.
    img.frame = lssm_get_frame_num(client, img.slot);
    img.header.resize(lssm_get_image_header_size(client));
    lssm_copyin_image_header(client, img.header.data(), static_cast<uint32_t>(img.header.size()));
    img.pixels = testsupport::read_image_memory(lssm_get_image_address(client, img.slot), lssm_get_processed_size(client, img.slot));
    return img;
  }

  // Gives the slot back and then signals the producing side under the same lock. A download
  // depends on this: its 12 images exceed the ring's slots, so it cannot finish unless slots come
  // free.
  void release(const Image& img) {
    lssm_lock(client);
    lssm_release_buffer_l(client, img.slot);
    lssm_server_signal_l(client);
    lssm_unlock(client);
  }

  // The header is the camera's and the pixels are exactly those of its
  // sequence number; returns the decoded header.
  cssim::SimImageHeader verify(const Image& img) {
    // Uses EXPECT_ throughout because ASSERT_ macros do not work in a function that returns a
    // value. It compares with the pattern, so it does not fit images of the texture scene.
    cssim::SimImageHeader h;
    EXPECT_EQ(img.header.size(), cssim::SIM_IMAGE_HEADER_SIZE);
    EXPECT_TRUE(cssim::decode_sim_header(img.header.data(), img.header.size(), h)) << "frame " << img.frame;
    EXPECT_EQ(h.width, cam.width);
    EXPECT_EQ(h.height, cam.height);
    EXPECT_EQ(h.pixel_format, cssim::SIM_PIXEL_GREY8);
    EXPECT_EQ(static_cast<int>(h.sequence), img.frame) << "ring frame number and image sequence agree";
    EXPECT_EQ(img.pixels.size(), image_bytes());
    // The result is the index of the first wrong byte, or the length when all bytes match; a good
    // 160 by 101 image therefore gives 16160.
    EXPECT_EQ(cssim::sim_pattern_mismatch(h.sequence, h.width, h.height, 0, img.pixels.data(), img.pixels.size()),
              img.pixels.size())
        << "frame " << img.frame;
    return h;
  }

  // True when the ring stays without a new image for `us` microseconds:
  // the ring's own wait would end at the first put.
  bool ring_stays_quiet(uint32_t us) {
    lssm_lock(client);
    lssm_client_wait_l(client, 0);  // forget earlier wake-ups
    // A result of 1 means the time ran out with no wake-up. At 200 images a second, a wait of
    // 100'000 would otherwise have met about 20 images.
    const int r = lssm_client_wait_l(client, us);
    lssm_unlock(client);
    return r == 1;
  }
};

// ---- the image format --------------------------------------------------------

TEST(SimImage, HeaderRoundTripsAndRejectsOtherData) {
  // The values make byte order visible: 1280 is 0x500 and must be stored as 00 05 00 00, and the
  // sequence appears as D4 C3 B2 A1.
  const cssim::SimImageHeader in{1280, 720, cssim::SIM_PIXEL_GREY8, 0xA1B2C3D4, 0x0102030405060708ull};
  uint8_t bytes[cssim::SIM_IMAGE_HEADER_SIZE];
  cssim::encode_sim_header(in, bytes);
  const uint8_t want[] = {'S', 'I', 'M', 'G', 1, 0, 32, 0, 0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0,
                          1,   0,   0,   0,   0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(sizeof want, sizeof bytes);
  EXPECT_EQ(0, std::memcmp(want, bytes, sizeof bytes)) << "little-endian, fields at their documented offsets";
  cssim::SimImageHeader out;
  ASSERT_TRUE(cssim::decode_sim_header(bytes, sizeof bytes, out));
  EXPECT_EQ(out.sequence, in.sequence);
  EXPECT_EQ(out.timestamp_ns, in.timestamp_ns);
  // One byte short of a full header must be refused.
  EXPECT_FALSE(cssim::decode_sim_header(bytes, sizeof bytes - 1, out));
  // Damages one byte in each of the three leading fields. Flipping 0x40 turns 'S' (0x53) into
  // 0x13, 1 into 0x41 and 32 into 0x60, and each must be refused.
  for (size_t at : {0u, 4u, 6u}) {
    uint8_t bad[sizeof bytes];
    std::memcpy(bad, bytes, sizeof bytes);
    bad[at] ^= 0x40;
    EXPECT_FALSE(cssim::decode_sim_header(bad, sizeof bad, out)) << "byte " << at;
  }
}

TEST(SimImage, PatternMovesAndEveryWrongByteIsFound) {
  const uint32_t w = 7, h = 5;
  std::vector<uint8_t> a(w * h), b(w * h);
  cssim::fill_sim_pattern(10, w, h, a.data());
  cssim::fill_sim_pattern(11, w, h, b.data());
  EXPECT_NE(a, b);
  // Rows follow one another without padding: index 3 * 7 + 2 = 23 is column 2 of row 3, and
  // sim_pixel() takes the column first.
  EXPECT_EQ(a[3 * w + 2], cssim::sim_pixel(10, 2, 3));
  EXPECT_EQ(cssim::sim_pattern_mismatch(10, w, h, 0, a.data(), a.size()), a.size());
  // The fourth argument is where the chunk begins within the image, while the result counts from
  // the start of the chunk: 35 - 9 = 26 bytes, all matching.
  EXPECT_EQ(cssim::sim_pattern_mismatch(10, w, h, 9, a.data() + 9, a.size() - 9), a.size() - 9) << "a chunk";
  // The corners where an index error would show: first byte, end of the first row (6), start of
  // the second (7) and last byte (34).
  for (size_t at : {size_t{0}, size_t{w - 1}, size_t{w}, a.size() - 1}) {
    std::vector<uint8_t> bad = a;
    bad[at] ^= 1;
    EXPECT_EQ(cssim::sim_pattern_mismatch(10, w, h, 0, bad.data(), bad.size()), at);
  }
  // 0 means that the very first byte already differs.
  EXPECT_EQ(cssim::sim_pattern_mismatch(11, w, h, 0, a.data(), a.size()), 0u) << "a different image";
  EXPECT_EQ(cssim::sim_pattern_mismatch(10, w, h, 1, a.data(), a.size()), 0u) << "off by one byte";
  EXPECT_EQ(cssim::sim_pattern_mismatch(10, w, h, 0, a.data(), a.size() + 0), a.size());
}

// The texture scene: what it draws is what pixel() says, it moves and
// flickers like a sensor, and it holds what a compressed image of a real
// scene must cope with (many levels, hard edges, both ends saturated).
TEST(SimScene, FillIsThePixelFunctionAndLooksLikeASensor) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{7, 5}, {640, 480}, {1281, 721}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const cssim::SimTextureScene scene(w, h);
    std::vector<uint8_t> a(w * h), b(w * h);
    scene.fill(10, a.data());
    scene.fill(11, b.data());
    EXPECT_NE(a, b);
    // Samples a grid to keep the large images quick. The last pixel is compared separately because
    // the grid misses it in the two smaller sizes.
    for (uint32_t y = 0; y < h; y += 3)
      for (uint32_t x = 0; x < w; x += 5) ASSERT_EQ(a[y * w + x], scene.pixel(10, x, y)) << x << "," << y;
    ASSERT_EQ(a[w * h - 1], scene.pixel(10, w - 1, h - 1));
    // The 7 by 5 image has only 35 pixels and could never show more than 200 levels.
    if (w < 640) continue;
    std::array<int, 256> histogram{};
    for (uint8_t v : a) ++histogram[v];
    EXPECT_GT(histogram[0], 0) << "a crushed shadow";
    EXPECT_GT(histogram[255], 0) << "a saturated highlight";
    EXPECT_GT(std::count_if(histogram.begin(), histogram.end(), [](int n) { return n > 0; }), 200);
    // Noise: one image and the next differ almost everywhere by a few levels
    // once the pan is taken out.
    const uint32_t step = cssim::SimTextureScene::SCENE_PAN_STEP;
    // The pan moves the picture left by step columns per image, so column x of image 11 is
    // compared with column x + step of image 10. Each image carries its own noise, hence a
    // difference of up to twice the amplitude is allowed.
    int changed = 0, far = 0;
    for (uint32_t y = h / 3; y < h * 2 / 3; ++y)
      for (uint32_t x = 0; x + step < w / 2; ++x) {
        const int d = static_cast<int>(b[y * w + x]) - a[y * w + x + step];
        changed += d != 0;
        far += std::abs(d) > 2 * cssim::SimTextureScene::NOISE_AMPLITUDE;
      }
    // More than half of the region must change; for 640 by 480 that is 25600 of roughly 320 by 160
    // pixels.
    EXPECT_GT(changed, static_cast<int>(w / 2 * h / 3 / 2));
    EXPECT_EQ(far, 0) << "the picture pans, it does not change";
  }
}

// ---- live view ---------------------------------------------------------------

TEST_F(SimCameraTest, LiveViewFromARegisterWriteUntilZero) {
  start_camera();
  connect_cs_client();
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_NONE);
  // Read before live view is switched on, so no live image may carry an earlier time.
  const uint64_t before = realtime_ns();
  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {
    auto img = take(true);
    ASSERT_TRUE(img);
    const cssim::SimImageHeader h = verify(*img);
    EXPECT_GT(h.sequence, last) << "newer every time";
    EXPECT_GE(h.timestamp_ns, before);
    EXPECT_LE(h.timestamp_ns, realtime_ns());
    last = h.sequence;
    release(*img);
  }
  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 0);
  ASSERT_TRUE(wait_mode(LSSM_MODE_NONE));
  EXPECT_TRUE(ring_stays_quiet(100'000)) << "no image after 0 (frames come every 5 ms while live)";
  lssm_lock(client);
  EXPECT_EQ(lssm_get_newest_l(client), -1) << "the live images went with the mode";
  lssm_unlock(client);
}

TEST_F(SimCameraTest, DefaultImagesAreHdGrey) {
  cam.width = cssim::CameraOptions{}.width;
  cam.height = cssim::CameraOptions{}.height;
  // One byte per pixel, 921600 bytes; verify() follows because it reads the size from cam.
  ASSERT_EQ(image_bytes(), 1280u * 720u);
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);  // the camera's own change
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  auto img = take(true);
  ASSERT_TRUE(img);
  verify(*img);
}

TEST_F(SimCameraTest, TextureSceneIsWhatTheRingCarries) {
  cam.scene = cssim::SimScene::TEXTURE;
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  auto img = take(true);
  ASSERT_TRUE(img);
  // verify() would compare with the pattern, so the header is decoded here and the expected
  // picture is drawn again from its sequence number.
  cssim::SimImageHeader h;
  ASSERT_TRUE(cssim::decode_sim_header(img->header.data(), img->header.size(), h));
  ASSERT_EQ(img->pixels.size(), image_bytes());
  std::vector<uint8_t> want(image_bytes());
  cssim::SimTextureScene(cam.width, cam.height).fill(h.sequence, want.data());
  EXPECT_TRUE(img->pixels == want) << "image " << h.sequence;
  release(*img);
}

TEST_F(SimCameraTest, LiveViewNeverOverwritesAHeldImage) {
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  auto held = take(true);
  ASSERT_TRUE(held);
  const uint64_t put = sim->camera()->images_put();
  // Four times the slot count forces the free slots to be reused several times, so a held slot
  // that was not respected would have been overwritten by now.
  ASSERT_TRUE(wait_until([&] { return sim->camera()->images_put() >= put + 4 * LssmServer::slot_count(); }))
      << "the camera goes on while a slot is held";
  Image again = *held;
  // Reads the same slot's memory a second time instead of trusting the first copy.
  again.pixels = testsupport::read_image_memory(lssm_get_image_address(client, held->slot), image_bytes());
  verify(again);
  EXPECT_EQ(again.pixels, held->pixels);
  release(*held);
  auto next = take(true);
  ASSERT_TRUE(next);
  EXPECT_GT(next->frame, held->frame + LssmServer::slot_count());
  verify(*next);
}

TEST_F(SimCameraTest, OtherStreamValuesMeanNoImages) {
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  // Starts from live view so that the change to no mode can be observed; from the initial state
  // the wait below would pass at once.
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 7);
  ASSERT_TRUE(wait_mode(LSSM_MODE_NONE));
  EXPECT_TRUE(logs.wait_for("cs_sim camera: GIGE_REG_LOCALSTREAM_CONTROL = 7 is no streaming mode; no images", 5s));
  EXPECT_TRUE(ring_stays_quiet(50'000));
}

// ---- playback ----------------------------------------------------------------

TEST_F(SimCameraTest, PlaybackPlaysTheRecordingInEitherMode) {
  start_camera();
  connect_cs_client();
  // 1000000000 / 200 is 5000000 ns between recorded images.
  const auto period_ns = static_cast<int64_t>(1000000000 / cam.fps);
  for (int mode : {LSSM_MODE_PLAYBACK_1, LSSM_MODE_PLAYBACK_2}) {
    SCOPED_TRACE(mode);
    write_reg(GIGE_REG_LOCALSTREAM_CONTROL, mode);
    ASSERT_TRUE(wait_mode(mode));
    std::optional<cssim::SimImageHeader> prev;
    int prev_frame = 0;
    for (int i = 0; i < 6; ++i) {
      // Taking the newest may skip images. Going from frame 503 to 505, the timestamps must then
      // differ by exactly 10000000 ns.
      auto img = take(true);
      ASSERT_TRUE(img);
      const cssim::SimImageHeader h = verify(*img);
      EXPECT_GE(img->frame, cam.recording_first_frame);
      EXPECT_LT(img->frame, cam.recording_first_frame + static_cast<int>(cam.recording_frames));
      EXPECT_LT(h.timestamp_ns, realtime_ns()) << "recorded before";
      if (prev && img->frame > prev_frame) {  // the recording's own spacing, unless it wrapped
        EXPECT_EQ(static_cast<int64_t>(h.timestamp_ns - prev->timestamp_ns), (img->frame - prev_frame) * period_ns);
      }
      prev = h;
      prev_frame = img->frame;
      release(*img);
    }
  }
  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 0);
  ASSERT_TRUE(wait_mode(LSSM_MODE_NONE));
}

TEST_F(SimCameraTest, PlaybackStartsAtTheBeginningOfTheRecording) {
  cam.fps = 1;  // the first image goes in at once; the next a second later
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 1);
  auto img = take(false);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->frame, cam.recording_first_frame);
  verify(*img);
}

// ---- download ----------------------------------------------------------------

TEST_F(SimCameraTest, DownloadDeliversTheRecordingOnceOldestFirst) {
  start_camera();
  connect_cs_client();
  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  write_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
  ASSERT_TRUE(wait_mode(LSSM_MODE_DOWNLOAD)) << "download wins over live view";
  // Taking the oldest each time shows the order, and releasing each image makes room for the rest
  // of the 12.
  for (uint32_t i = 0; i < cam.recording_frames; ++i) {
    auto img = take(false);
    ASSERT_TRUE(img) << "image " << i;
    EXPECT_EQ(img->frame, cam.recording_first_frame + static_cast<int>(i));
    verify(*img);
    release(*img);
  }
  EXPECT_TRUE(ring_stays_quiet(50'000));
  lssm_lock(client);
  EXPECT_EQ(lssm_get_oldest_l(client), -1) << "every image released is gone";
  lssm_unlock(client);
  EXPECT_EQ(sim->camera()->downloads_put(), cam.recording_frames);
  EXPECT_TRUE(logs.wait_for("cs_sim camera: all 12 recorded images are in the ring", 5s));

  // The download register is separate from the local stream register, which still holds 4.
  write_reg(cssim::CSSIM_REG_DOWNLOAD, 0);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE)) << "back to what the local stream register says";
  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 3);
  ASSERT_TRUE(wait_mode(LSSM_MODE_DOWNLOAD)) << "3 in the local stream register is download too";
  auto first = take(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame, cam.recording_first_frame) << "a new download starts from the beginning";
}

TEST_F(SimCameraTest, DownloadImageGivenBackByAFaultIsNotLost) {
  start_camera();
  sim->set_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
  auto img = take(false);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->frame, cam.recording_first_frame);
  // Cleanup gives up the taken slot without a normal release, and the fault is declared under the
  // same lock. The next take must return frame 500 again, not 501.
  lssm_lock(client);
  lssm_client_cleanup_l(client);
  lssm_client_set_fault_l(client);
  lssm_unlock(client);
  auto again = take(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frame, cam.recording_first_frame);
  verify(*again);
}

// ---- faults ------------------------------------------------------------------

TEST_F(SimCameraTest, FaultsBothWays) {
  start_camera();
  connect_cs_client();
  const auto server_fault = [&] {
    lssm_lock(client);
    lssm_client_wait_l(client, 50'000);
    const int f = lssm_get_server_fault_l(client);
    lssm_unlock(client);
    return f;
  };
  write_reg(cssim::CSSIM_REG_RING_FAULT, 1);
  EXPECT_TRUE(wait_until([&] { return server_fault() != 0; }));
  write_reg(cssim::CSSIM_REG_RING_FAULT, 0);
  EXPECT_TRUE(wait_until([&] { return server_fault() == 0; }));

  write_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);  // the camera looks at the client's fault while it works
  lssm_lock(client);
  lssm_client_set_fault_l(client);
  lssm_unlock(client);
  // Wait for this line before clearing the fault, or the camera might never have looked while it
  // was set.
  EXPECT_TRUE(logs.wait_for("cs_sim camera: the ring client declared a fault", 5s));
  lssm_lock(client);
  lssm_client_clear_fault_l(client);
  lssm_unlock(client);
  EXPECT_TRUE(logs.wait_for("cs_sim camera: the ring client withdrew its fault", 5s));
}

// ---- life cycle --------------------------------------------------------------

TEST_F(SimCameraTest, StoppingTheSimulatorClosesTheRing) {
  start_camera();
  sim->set_reg(GIGE_REG_LOCALSTREAM_CONTROL, 4);
  ASSERT_TRUE(wait_mode(LSSM_MODE_LIVE));
  sim->stop();
  // No waiting here: the mode must already be gone when stop() returns.
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_NONE);
  // Shared memory objects appear under /dev/shm on Linux, and the ring name brings its own leading
  // slash.
  EXPECT_NE(access(("/dev/shm" + unique.names.control).c_str(), F_OK), 0);
  EXPECT_TRUE(sim->start()) << "and it starts again";
  EXPECT_TRUE(wait_mode(LSSM_MODE_LIVE)) << "the client finds the new ring; the register still says 4";
}

TEST_F(SimCameraTest, BadCameraOptionsStopTheStart) {
  cam.width = 0;
  cssim::SimOptions o;
  o.unix_path = dir.file("cs.sock");
  o.udp_port = -1;
  o.camera = cam;
  // A local object, so sim stays null and TearDown() has nothing to stop.
  cssim::CameraServerSim bad(o);
  EXPECT_FALSE(bad.start());
  // "0x101" is width by height, 0 by 101, not a hexadecimal number.
  EXPECT_GE(logs.count_containing("cs_sim camera: image size 0x101"), 1);
  EXPECT_NE(access(dir.file("cs.sock").c_str(), F_OK), 0) << "nothing half started";
}

// ---- the daemon --------------------------------------------------------------

cssim::CliResult parse(const std::vector<std::string>& options, cssim::CliOptions& out, std::string& error) {
  // argv points into these strings, so args must not change once argv is filled. The closing null
  // is not part of the count, as for main().
  std::vector<std::string> args = {"cs_simulator"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return cssim::parse_cli(static_cast<int>(args.size()), argv.data(), out, error);
}

TEST(SimCameraCli, CameraOptions) {
  cssim::CliOptions out;
  std::string error;
  ASSERT_EQ(parse({}, out, error), cssim::CliResult::RUN);
  ASSERT_TRUE(out.sim.camera) << "the daemon is a camera unless told otherwise";
  EXPECT_EQ(out.sim.camera->ring.control, "/mv_lssm_ring");
  EXPECT_EQ(out.sim.camera->width, 1280u);
  EXPECT_EQ(out.sim.camera->height, 720u);
  EXPECT_TRUE(out.sim.camera->keep_ring_data);
  EXPECT_EQ(out.sim.camera->scene, cssim::SimScene::PATTERN) << "byte-exact checks need the pattern";

  // Also shows that "0x20" is read as 32 and that 1000 is still an accepted rate, while 1001 is
  // refused below.
  ASSERT_EQ(parse({"--ring", "/r", "--ring-data", "/d", "--width", "64", "--height", "0x20", "--fps", "1000",
                   "--recording-frames", "3", "--recording-first-frame", "77", "--download", "--camera-state", "8",
                   "--part-state", "3", "--pb-control", "1", "--scene", "texture"},
                  out, error),
            cssim::CliResult::RUN)
      << error;
  EXPECT_EQ(out.sim.camera->ring.control, "/r");
  EXPECT_EQ(out.sim.camera->ring.data, "/d");
  EXPECT_EQ(out.sim.camera->width, 64u);
  EXPECT_EQ(out.sim.camera->height, 32u);
  EXPECT_EQ(out.sim.camera->fps, 1000u);
  EXPECT_EQ(out.sim.camera->recording_frames, 3u);
  EXPECT_EQ(out.sim.camera->recording_first_frame, 77);
  EXPECT_EQ(out.sim.camera->scene, cssim::SimScene::TEXTURE);
  // The options become register settings in the order they were given.
  const std::vector<std::pair<int, uint32_t>> want = {
      {cssim::CSSIM_REG_DOWNLOAD, 1}, {GIGE_REG_CAMERA_STATE, 8}, {GIGE_REG_PART_STATE, 3}, {GIGE_REG_PB_CONTROL, 1}};
  ASSERT_EQ(out.settings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out.settings[i].reg, want[i].first);
    EXPECT_EQ(out.settings[i].value, want[i].second);
  }

  // out still holds the camera of the previous parse, so this also shows that --no-camera removes
  // it.
  ASSERT_EQ(parse({"--no-camera", "--width", "64"}, out, error), cssim::CliResult::RUN);
  EXPECT_FALSE(out.sim.camera);

  // Values just outside a range, malformed words and an option without its value. 70000 by 70000
  // is 4900000000 pixels, more than 32 bits can count.
  const std::vector<std::vector<std::string>> bad = {
      {"--fps", "0"},          {"--fps", "1001"},       {"--fps", "x"},         {"--width", "0"},
      {"--height", "-1"},      {"--width", "70000", "--height", "70000"},      {"--recording-frames", "0"},
      {"--ring", "no-slash"},  {"--ring-data", "/"},     {"--camera-state"},     {"--recording-first-frame", "-1"},
      {"--scene", "ramp"},     {"--scene", ""},
  };
  for (const auto& args : bad) {
    // Cleared each time, so a message left by the previous case cannot satisfy the check.
    error.clear();
    EXPECT_EQ(parse(args, out, error), cssim::CliResult::BAD) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

// The daemon in its own process fills a ring this process reads.
TEST_F(SimCameraTest, DaemonProducesLiveImagesForAnotherProcess) {
  // Size and rate repeat the values in cam because verify() checks against those. The --set word
  // switches live view on; nothing in this process writes the register.
  std::vector<std::string> args = {CSSIM_DAEMON_PATH,  "--socket",          dir.file("cs.sock"), "--udp-port", "-1",
                                   "--ring",           unique.names.control, "--ring-data",      unique.names.data,
                                   "--width",          "160",               "--height",          "101",
                                   "--fps",            "200",               "--set",             "0xD400=4"};
  const pid_t pid = testsupport::spawn_program(args, dir.file("out"), dir.file("err"));
  ASSERT_GE(pid, 0);

  lssm_client_init(&client, nullptr, nullptr);  // usually before the daemon has made its ring
  EXPECT_TRUE(wait_mode(LSSM_MODE_LIVE));
  for (int i = 0; i < 3; ++i) {
    auto img = take(true);
    ASSERT_TRUE(img);
    verify(*img);
    release(*img);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // WNOHANG makes waitpid() return 0 while the daemon still runs, which keeps the wait bounded to
  // 10 seconds.
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s));
  // The daemon has to handle SIGTERM and exit with 0; being killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_mode(LSSM_MODE_NONE));
  EXPECT_NE(access(("/dev/shm" + unique.names.control).c_str(), F_OK), 0);
  // Follows from keep_ring_data, which the CameraOptions test finds switched on by default for the
  // daemon.
  EXPECT_EQ(access(("/dev/shm" + unique.names.data).c_str(), F_OK), 0) << "the daemon keeps the data object";
}

}  // namespace
