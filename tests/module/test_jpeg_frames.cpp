// The JPEG encoder service against a real live view frame channel and its
// own encoder thread: the test plays the acquisition thread (frames
// published with the simulator's header and pattern) and the viewers
// (join, take, leave). Once per frame whatever the viewers, the bound on
// variants, skipping to the newest whole frame, images it must not
// encode, and a prompt stop that gives the source frame back.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mv_jpeg_encoder.h"
#include "mv_jpeg_frames.h"
#include "mv_metrics.h"
#include "mv_stream_wake.h"
#include "sim_image.h"
#include "test_support.h"

namespace {

using testsupport::wait_until;

// A live frame the test publishes: the simulator's header and pattern,
// the image in memory of the test's own (as a ring slot would be).
struct LiveImage {
  std::vector<uint8_t> pixels;
  uint8_t header[LSSM_IMAGE_HEADER_SIZE] = {};
};

class JpegFramesTest : public ::testing::Test {
 protected:
  StreamWake wake;
  NewestFrames channel{wake};
  std::vector<std::unique_ptr<LiveImage>> images;

  // The acquisition thread's part: image `seq` of w x h published as the
  // channel's newest frame.
  Frame* publish(uint32_t seq, uint32_t w, uint32_t h, uint32_t pixel_format = LSSM_PIXEL_CODE_GREY8,
                 size_t image_bytes = 0) {
    auto img = std::make_unique<LiveImage>();
    img->pixels.resize(image_bytes != 0 ? image_bytes : cssim::sim_image_bytes(w, h));
    cssim::fill_sim_pattern(seq, w, std::min<uint32_t>(h, static_cast<uint32_t>(img->pixels.size() / w)),
                            img->pixels.data());
    lssm_image_header hd;
    hd.width = w;
    hd.height = h;
    hd.pixel_format = pixel_format;
    hd.sequence = seq;
    hd.timestamp_ns = 1000000000ull * seq;
    lssm_encode_image_header(hd, img->header);
    Frame* f = channel.start_frame();
    if (f == nullptr) return nullptr;
    f->slot = static_cast<int>(seq);
    f->frame_number = seq;
    f->image = img->pixels.data();
    f->image_size = img->pixels.size();
    f->frame_length = static_cast<uint32_t>(LSSM_IMAGE_HEADER_SIZE + f->image_size);
    std::memcpy(f->first, img->header, LSSM_IMAGE_HEADER_SIZE);
    f->first_image = std::min(Frame::FRAGMENT, f->image_size);
    std::memcpy(f->first + LSSM_IMAGE_HEADER_SIZE, f->image, f->first_image);
    f->first_size = LSSM_IMAGE_HEADER_SIZE + f->first_image;
    channel.publish(f);
    images.push_back(std::move(img));
    return f;
  }

  // Gives back the slots of the frames nobody holds (the producer's part).
  void settle() {
    for (Frame* f = channel.next_done(); f != nullptr; f = channel.next_done()) channel.recycle(f);
  }

  // Pumps as the service loop would until something is published.
  static bool pump_until_published(JpegFrames& jf) {
    return wait_until([&] { return jf.pump(); });
  }
};

JpegSettings settings(int quality, int scale) {
  JpegSettings s;
  s.quality = quality;
  s.scale = scale;
  return s;
}

// Decodes the JPEG; its size and pixels.
bool decode(const EncodedFrame& e, int& w, int& h, std::vector<uint8_t>& out) {
  tjhandle d = tjInitDecompress();
  int sub = 0;
  int cs = 0;
  bool ok = tjDecompressHeader3(d, e.jpeg(), static_cast<unsigned long>(e.jpeg_size()), &w, &h, &sub, &cs) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(w) * h);
    ok = tjDecompress2(d, e.jpeg(), static_cast<unsigned long>(e.jpeg_size()), out.data(), w, w, h, TJPF_GRAY, 0) == 0;
  }
  tjDestroy(d);
  return ok;
}

// Mean absolute difference between the decoded image and the simulator's
// pattern for `seq`, box-averaged as the encoder scales.
double pattern_error(const std::vector<uint8_t>& decoded, uint32_t seq, uint32_t w, uint32_t h, int scale) {
  std::vector<uint8_t> pattern(cssim::sim_image_bytes(w, h));
  cssim::fill_sim_pattern(seq, w, h, pattern.data());
  std::vector<uint8_t> want;
  uint32_t ow = 0;
  uint32_t oh = 0;
  jpeg_downscale_grey(pattern.data(), w, h, w, scale, want, ow, oh);
  if (want.size() != decoded.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < want.size(); ++i) sum += std::abs(int(want[i]) - int(decoded[i]));
  return sum / static_cast<double>(want.size());
}

// ---------------------------------------------------------------------------

TEST_F(JpegFramesTest, EncodesEachFrameOnceWhateverTheNumberOfViewers) {
  for (int n : {1, 16}) {
    SCOPED_TRACE(n);
    JpegFrames jf(channel);
    std::vector<JpegFrames::Viewer*> viewers;
    std::string reason;
    for (int i = 0; i < n; ++i) viewers.push_back(jf.join(settings(75, 2), JpegViewerKind::WEBSOCKET, reason));
    for (auto* v : viewers) ASSERT_NE(v, nullptr);
    EXPECT_EQ(jf.viewers(JpegViewerKind::WEBSOCKET), n);
    const uint64_t images_before = mv_metrics::registry().jpeg_images_encoded.get();
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      EXPECT_FALSE(jf.pump()) << "nothing to encode yet";
      ASSERT_NE(publish(seq, 320, 200), nullptr);
      ASSERT_TRUE(pump_until_published(jf));
      EncodedPtr first;
      for (auto* v : viewers) {
        EncodedPtr e = jf.take(v);
        ASSERT_NE(e, nullptr);
        if (first == nullptr) first = e;
        EXPECT_EQ(e, first) << "every viewer of a variant shares one encoded frame";
        EXPECT_EQ(jf.take(v), nullptr) << "taken already";
      }
      EXPECT_EQ(first->sequence, seq);
      EXPECT_EQ(first->index, seq);
      EXPECT_EQ(first->width, 160u);
      EXPECT_EQ(first->height, 100u);
      settle();
    }
    EXPECT_EQ(jf.frames_encoded(), 3u);
    EXPECT_EQ(mv_metrics::registry().jpeg_images_encoded.get() - images_before, 3u);
    for (auto* v : viewers) jf.leave(v);
    EXPECT_EQ(jf.viewers(), 0);
    channel.drop_latest();
    settle();
  }
}

TEST_F(JpegFramesTest, AnEncodedFrameIsLaidOutAsARawFrameOfTheSameImage) {
  // Small and large images, odd sizes that leave partial blocks at the
  // edges of the down-scale.
  struct Case {
    uint32_t w, h;
    int quality, scale;
  };
  for (const Case& c : {Case{64, 48, 75, 1}, Case{1280, 720, 100, 1}, Case{1281, 721, 90, 4}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality << " s" << c.scale);
    JpegFrames jf(channel);
    std::string reason;
    JpegFrames::Viewer* v = jf.join(settings(c.quality, c.scale), JpegViewerKind::MJPEG, reason);
    ASSERT_NE(v, nullptr);
    const uint32_t seq = 7;
    ASSERT_NE(publish(seq, c.w, c.h), nullptr);
    ASSERT_TRUE(pump_until_published(jf));
    EncodedPtr e = jf.take(v);
    ASSERT_NE(e, nullptr);
    const Frame& f = e->frame;
    EXPECT_EQ(f.frame_number, seq);
    EXPECT_EQ(f.frame_length, LSSM_IMAGE_HEADER_SIZE + e->jpeg_size());
    EXPECT_EQ(0, std::memcmp(f.first, images.back()->header, LSSM_IMAGE_HEADER_SIZE)) << "the ring's header as is";
    EXPECT_EQ(f.first, e->storage.data() + Frame::FIRST_ROOM);
    EXPECT_EQ(f.image, f.first + LSSM_IMAGE_HEADER_SIZE);
    EXPECT_EQ(e->storage.size(), Frame::FIRST_ROOM + LSSM_IMAGE_HEADER_SIZE + e->jpeg_size()) << "exact size";
    EXPECT_EQ(f.first_image, std::min(Frame::FRAGMENT, e->jpeg_size()));
    EXPECT_EQ(f.first_size, LSSM_IMAGE_HEADER_SIZE + f.first_image);
    EXPECT_EQ(e->capture_ns, 1000000000ull * seq);
    ASSERT_GE(e->jpeg_size(), 4u);
    EXPECT_EQ(e->jpeg()[0], 0xFF);
    EXPECT_EQ(e->jpeg()[1], 0xD8);
    EXPECT_EQ(e->jpeg()[e->jpeg_size() - 2], 0xFF);
    EXPECT_EQ(e->jpeg()[e->jpeg_size() - 1], 0xD9);
    int w = 0;
    int h = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(decode(*e, w, h, pixels));
    EXPECT_EQ(static_cast<uint32_t>(w), (c.w + c.scale - 1) / c.scale);
    EXPECT_EQ(static_cast<uint32_t>(h), (c.h + c.scale - 1) / c.scale);
    EXPECT_LT(pattern_error(pixels, seq, c.w, c.h, c.scale), 6.0);
    jf.leave(v);
    channel.drop_latest();
    settle();
  }
}

TEST_F(JpegFramesTest, VariantsAreBoundedAndFreedWithTheirLastViewer) {
  JpegFrames jf(channel);
  std::string reason;
  std::vector<JpegFrames::Viewer*> held;
  const JpegSettings four[] = {settings(75, 1), settings(75, 2), settings(90, 1), settings(50, 4)};
  for (const JpegSettings& s : four) held.push_back(jf.join(s, JpegViewerKind::WEBSOCKET, reason));
  for (auto* v : held) ASSERT_NE(v, nullptr);
  // One more viewer of a variant in use is fine; a fifth variant is not.
  JpegFrames::Viewer* again = jf.join(settings(75, 2), JpegViewerKind::SNAPSHOT, reason);
  ASSERT_NE(again, nullptr);
  reason.clear();
  EXPECT_EQ(jf.join(settings(30, 1), JpegViewerKind::MJPEG, reason), nullptr);
  EXPECT_EQ(reason, "at most 4 quality and scale pairs at once");
  // Settings out of range are refused with their own reasons.
  EXPECT_EQ(jf.join(settings(0, 1), JpegViewerKind::MJPEG, reason), nullptr);
  EXPECT_EQ(reason, "quality must be 1 to 100");
  EXPECT_EQ(jf.join(settings(75, 3), JpegViewerKind::MJPEG, reason), nullptr);
  EXPECT_EQ(reason, "scale must be 1, 2 or 4");
  // (75, 2) still has a viewer after one leaves: still no room.
  jf.leave(held[1]);
  EXPECT_EQ(jf.join(settings(30, 1), JpegViewerKind::MJPEG, reason), nullptr);
  // Its last viewer gone, the variant is free for another.
  jf.leave(again);
  JpegFrames::Viewer* fifth = jf.join(settings(30, 1), JpegViewerKind::MJPEG, reason);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(jf.viewers(JpegViewerKind::WEBSOCKET), 3);
  EXPECT_EQ(jf.viewers(JpegViewerKind::MJPEG), 1);
  EXPECT_EQ(jf.viewers(JpegViewerKind::SNAPSHOT), 0);

  // One frame: one encoder run, one image per variant in use.
  const uint64_t images_before = mv_metrics::registry().jpeg_images_encoded.get();
  ASSERT_NE(publish(1, 128, 96), nullptr);
  ASSERT_TRUE(pump_until_published(jf));
  EXPECT_EQ(jf.frames_encoded(), 1u);
  EXPECT_EQ(mv_metrics::registry().jpeg_images_encoded.get() - images_before, 4u);
  EXPECT_EQ(jf.published(), 4u);
  EncodedPtr e = jf.take(fifth);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->settings, settings(30, 1));
  EXPECT_EQ(e->width, 128u);
}

TEST_F(JpegFramesTest, ASlowViewerSkipsToTheNewestWholeFrame) {
  JpegFrames jf(channel);
  std::string reason;
  JpegFrames::Viewer* fast = jf.join(settings(75, 1), JpegViewerKind::WEBSOCKET, reason);
  JpegFrames::Viewer* slow = jf.join(settings(75, 1), JpegViewerKind::WEBSOCKET, reason);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(slow, nullptr);
  const uint64_t skipped_before = mv_metrics::registry().jpeg_viewer_frames_skipped[mv_metrics::JPEG_WEBSOCKET].get();
  EncodedPtr held;
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    ASSERT_NE(publish(seq, 96, 64), nullptr);
    ASSERT_TRUE(pump_until_published(jf));
    ASSERT_NE(jf.take(fast), nullptr);
    if (seq == 1) held = jf.take(slow);  // and then it writes it for a long time
    settle();
  }
  ASSERT_NE(held, nullptr);
  const std::vector<uint8_t> copy(held->storage);
  EncodedPtr newest = jf.take(slow);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->sequence, 4u) << "the newest, not the next";
  EXPECT_EQ(mv_metrics::registry().jpeg_viewer_frames_skipped[mv_metrics::JPEG_WEBSOCKET].get() - skipped_before,
            2u);
  EXPECT_EQ(held->sequence, 1u);
  EXPECT_EQ(held->storage, copy) << "the frame it held stays whole";
  EXPECT_EQ(jf.frames_encoded(), 4u);
  // A reset (a ring fault) drops what is not taken yet.
  ASSERT_NE(publish(5, 96, 64), nullptr);
  ASSERT_TRUE(pump_until_published(jf));
  jf.reset();
  EXPECT_EQ(jf.take(fast), nullptr);
}

TEST_F(JpegFramesTest, AnImageItCannotReadIsCountedAndNotEncoded) {
  struct Case {
    const char* what;
    uint32_t pixel_format;
    size_t image_bytes;  // 0: as the header says
  };
  for (const Case& c : {Case{"unknown pixel format", 7, 0}, Case{"fewer bytes than the header says", 1, 64 * 10}}) {
    SCOPED_TRACE(c.what);
    JpegFrames jf(channel);
    std::string reason;
    JpegFrames::Viewer* v = jf.join(settings(75, 1), JpegViewerKind::WEBSOCKET, reason);
    ASSERT_NE(v, nullptr);
    const uint64_t before = mv_metrics::registry().jpeg_unencodable.get();
    ASSERT_NE(publish(1, 64, 48, c.pixel_format, c.image_bytes), nullptr);
    // The encoder gives the frame back having made nothing of it.
    EXPECT_TRUE(wait_until([&] {
      jf.pump();
      channel.drop_latest();
      settle();
      return channel.in_use() == 0;
    })) << "the source frame went back";
    EXPECT_EQ(mv_metrics::registry().jpeg_unencodable.get() - before, 1u);
    EXPECT_EQ(jf.frames_encoded(), 0u);
    EXPECT_EQ(jf.published(), 0u);
    EXPECT_EQ(jf.take(v), nullptr);
    jf.leave(v);
  }
}

TEST_F(JpegFramesTest, StoppingWithAnEncodeUnderWayJoinsAndGivesTheSourceFrameBack) {
  auto jf = std::make_unique<JpegFrames>(channel);
  std::string reason;
  // Four variants of a large image: the encoder is busy for a while.
  for (const JpegSettings& s : {settings(95, 1), settings(90, 1), settings(85, 1), settings(80, 1)})
    ASSERT_NE(jf->join(s, JpegViewerKind::MJPEG, reason), nullptr);
  ASSERT_NE(publish(1, 4096, 3000), nullptr);
  jf->pump();  // hands the frame to the encoder
  channel.drop_latest();  // the channel's own reference: the encoder's is the last
  settle();
  EXPECT_EQ(channel.in_use(), 1) << "held for the encoder";
  jf = nullptr;  // joins; the viewers it still had go with it
  settle();
  EXPECT_EQ(channel.in_use(), 0) << "the source frame went back";
  // Stopping twice (the owner, then the destructor) is harmless.
  JpegFrames other(channel);
  other.stop();
  other.stop();
  EXPECT_FALSE(other.pump());
}

}  // namespace
