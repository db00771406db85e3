// The frame acquisition thread against a real image ring (LssmServer in
// this process, on ring names of each test's own): how images are cut into
// fragments, which image is taken in which mode, mode changes, faults, the
// download's slots held until delivery, and stopping. The test thread plays
// the consumer: it takes each frame the thread publishes, reads its
// fragments and lets go of it as the streaming protocols do.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lssm.h"
#include "lssm_server.h"
#include "mv_acquisition.h"
#include "mv_download_protocol.h"
#include "mv_frame.h"
#include "mv_liveview_protocol.h"
#include "mv_playback_protocol.h"
#include "ring_names.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

constexpr int SOF = Frame::START_OF_FRAME;
constexpr int EOF_ = Frame::END_OF_FRAME;
constexpr uint32_t MAX_IMAGE = 4 * 65536;

struct UniqueNames : testsupport::UniqueRingNames {
  UniqueNames() : UniqueRingNames("acq") {}
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// One fragment of a frame's data message as the consumer saw it.
struct Chunk {
  size_t length = 0;
  int flags = 0;
  uint32_t frame_length = 0;  // first fragment only
  uint32_t frame_number = 0;  // first fragment only
  std::vector<uint8_t> content;
};

// The fragments of `f` as the wire carries them: a shared frame's first
// fragment is its `first` block, the download's the header in `first` and
// the first image bytes from the image.
std::vector<Chunk> fragments_of(const Frame& f, bool first_holds_image) {
  std::vector<Chunk> chunks;
  for (size_t k = 0; k < f.fragments(); ++k) {
    Chunk c;
    if (k == 0) {
      c.content.assign(f.first, f.first + (first_holds_image ? f.first_size : f.first_size - f.first_image));
      if (!first_holds_image) c.content.insert(c.content.end(), f.image, f.image + f.first_image);
      c.frame_length = f.frame_length;
      c.frame_number = f.frame_number;
    } else {
      const uint8_t* p = f.image + f.fragment_offset(k);
      c.content.assign(p, p + f.fragment_length(k));
    }
    c.length = c.content.size();
    c.flags = (k == 0 ? SOF : 0) | (k + 1 == f.fragments() ? EOF_ : 0);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

class AcquisitionTest : public ::testing::Test {
 protected:
  UniqueNames unique;
  testsupport::LogCapture logs;
  std::unique_ptr<LssmServer> ring;
  lws_protocols entries[3] = {};
  std::unique_ptr<mvWSSLiveViewProtocol> live;
  std::unique_ptr<mvWSSPlaybackProtocol> playback;
  std::unique_ptr<mvWSSDownloadProtocol> download;
  std::unique_ptr<FrameAcquisition> thread;  // declared last: stopped first

  void SetUp() override {
    lssm_set_names(unique.names);
    live = std::make_unique<mvWSSLiveViewProtocol>(&entries[0]);
    playback = std::make_unique<mvWSSPlaybackProtocol>(&entries[1]);
    download = std::make_unique<mvWSSDownloadProtocol>(&entries[2]);
  }
  void TearDown() override { thread.reset(); }

  void create_ring(uint32_t max_image = MAX_IMAGE) {
    LssmServerConfig config;
    config.names = unique.names;
    config.max_image_bytes = max_image;
    ring = LssmServer::create(config);
    ASSERT_TRUE(ring);
  }
  void start() {
    thread = std::make_unique<FrameAcquisition>(live.get(), playback.get(), download.get());
    ASSERT_TRUE(thread->running());
  }
  void put(const std::vector<uint8_t>& header, const std::vector<uint8_t>& image, int frame_num,
           LssmWhenFull when_full = LssmWhenFull::OVERWRITE_OLDEST) {
    ASSERT_EQ(ring->put_image(header, image, frame_num, when_full, 2s), LssmPut::STORED);
  }

  // The next frame of a newest-frame stream, as a viewer with nobody else
  // takes it: it waits for one newer than the last it had, copies its
  // fragments, lets go of it and (as the consumer step does with nobody to
  // hold it for) of the channel's newest too, so its slot goes back.
  std::vector<Chunk> take_frame(NewestFrameStream& p) {
    NewestFrames& ch = p.newest_frames();
    uint64_t& next_seq = &p == live.get() ? next_live_seq_ : next_playback_seq_;
    Frame* f = nullptr;
    if (!wait_until([&] { return (f = ch.acquire_latest(next_seq)) != nullptr; }, 5s)) {
      ADD_FAILURE() << "no frame was published";
      return {};
    }
    std::vector<Chunk> chunks = fragments_of(*f, true);
    next_seq = f->seq + 1;
    ch.release(f);
    ch.drop_latest();
    return chunks;
  }
  // The download's next frame, written whole (delivered) unless `deliver`
  // is false (then `held` keeps it).
  std::vector<Chunk> take_ordered(bool deliver = true, Frame** held = nullptr) {
    OrderedFrames& ch = download->ordered_frames();
    Frame* f = nullptr;
    if (!wait_until([&] { return (f = ch.acquire_next()) != nullptr; }, 5s)) {
      ADD_FAILURE() << "no download frame was published";
      return {};
    }
    std::vector<Chunk> chunks = fragments_of(*f, false);
    if (deliver)
      ch.deliver(f);
    else if (held != nullptr)
      *held = f;
    return chunks;
  }
  static std::vector<uint8_t> joined(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> all;
    for (const Chunk& c : chunks) all.insert(all.end(), c.content.begin(), c.content.end());
    return all;
  }

 private:
  uint64_t next_live_seq_ = 1;
  uint64_t next_playback_seq_ = 1;
};

// ---------------------------------------------------------------------------
// Cutting images into fragments

TEST_F(AcquisitionTest, ImagesAreCutIntoFragmentsOfAtMost65536ImageBytesWithTheHeaderInFront) {
  struct Case {
    size_t header;
    size_t image;
    std::vector<size_t> lengths;  // of the fragments, in order
  };
  const Case cases[] = {
      {0, 65536, {65536}},                           // exactly one fragment, both flags
      {100, 65537, {65636, 1}},                      // header in the headroom, one byte left over
      {0, 1, {1}},
      {0, 3 * 65536, {65536, 65536, 65536}},
      {2048, 65536, {67584}},                        // the largest header in front of a full fragment
      {2049, 65536, {65536, 2049}},                  // larger: the first fragment is cut shorter
      {4096, 200000, {65536, 65536, 65536, 7488}},   // 4096 + 61440 first
  };
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  uint32_t expected_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("header " + std::to_string(c.header) + ", image " + std::to_string(c.image));
    const auto header = bytes(c.header, 1);
    const auto image = bytes(c.image, 2);
    put(header, image, 500);
    const std::vector<Chunk> chunks = take_frame(*live);
    ++expected_number;
    ASSERT_EQ(chunks.size(), c.lengths.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].length, c.lengths[i]) << "fragment " << i;
      int flags = (i == 0 ? SOF : 0) | (i + 1 == chunks.size() ? EOF_ : 0);
      EXPECT_EQ(chunks[i].flags, flags) << "fragment " << i;
    }
    EXPECT_EQ(chunks[0].frame_length, c.header + c.image);
    EXPECT_EQ(chunks[0].frame_number, expected_number);
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_TRUE(joined(chunks) == expected) << "content differs";
  }
  // Every image went back to the ring once its frame was done.
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s));
  EXPECT_EQ(ring->released_count(), std::size(cases));
}

// Images stay mapped after their frame is done; a slot reused for an image of
// another size, and more differently mapped images than the mapping cache
// holds, must still give every image's own bytes.
TEST_F(AcquisitionTest, ReusedSlotsAndEvictedMappingsGiveEachImageItsOwnBytes) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  const size_t sizes[] = {1000, 70000, MAX_IMAGE, 5000, 140000, 4096, MAX_IMAGE - 4095};
  for (int i = 0; i < 40; ++i) {
    const auto image = bytes(sizes[i % std::size(sizes)], static_cast<uint8_t>(i * 7 + 1));
    put({}, image, i);
    const std::vector<Chunk> chunks = take_frame(*live);
    ASSERT_TRUE(joined(chunks) == image) << "image " << i;
  }
}

// A camera's image memory can lie beyond 2 GiB: mapping and checking an
// image there needs 64-bit file offsets, also on a 32-bit machine. The ring
// fills its slots in order, so the newest of eight images lies in the last
// slot, at 7 x 293 MiB (the data object is sparse).
TEST_F(AcquisitionTest, AnImageBeyondTwoGibibytesOfImageMemoryArrivesIntact) {
  constexpr uint32_t SLOT_BYTES = 293u << 20;
  ASSERT_NO_FATAL_FAILURE(create_ring(SLOT_BYTES));
  ring->set_mode(LSSM_MODE_LIVE);
  for (int i = 0; i < 8; ++i) put({}, bytes(70000, static_cast<uint8_t>(i)), 100 + i);
  start();
  const std::vector<Chunk> chunks = take_frame(*live);
  EXPECT_TRUE(joined(chunks) == bytes(70000, 7)) << "not the bytes of the newest image";
}

// On the camera the image bytes come from a memory device, whose size
// fstat gives as 0: an image there must not be refused for lying beyond
// it. /dev/zero stands in for the device (every byte it maps reads 0); a
// frame from the ring's own data first shows the bytes differ.
TEST_F(AcquisitionTest, ImagesAreMappedFromAMemoryDeviceThatHasNoSize) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  put({}, bytes(70000, 0x55), 1);
  ASSERT_TRUE(joined(take_frame(*live)) == bytes(70000, 0x55));
  thread.reset();

  lssm_names on_device = unique.names;
  on_device.mem_device = "/dev/zero";
  lssm_set_names(on_device);
  logs.clear();
  start();
  put({}, bytes(70000, 0x66), 2);
  EXPECT_TRUE(joined(take_frame(*live)) == std::vector<uint8_t>(70000, 0))
      << "the image was not read from the device";
  EXPECT_EQ(logs.count_containing("deal_with_xfer"), 0) << "the mapping was refused";
}

TEST_F(AcquisitionTest, LiveImagesAreNumberedFromOneWhateverTheRingsNumbers) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  for (uint32_t n = 1; n <= 3; ++n) {
    put({}, bytes(1000, static_cast<uint8_t>(n)), static_cast<int>(1000 - n * 7));
    const std::vector<Chunk> chunks = take_frame(*live);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].frame_number, n);
    EXPECT_EQ(chunks[0].flags, SOF | EOF_);
  }
}

TEST_F(AcquisitionTest, DownloadTakesTheOldestImageFirstWithTheRingsFrameNumbers) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  put({}, bytes(70000, 7), 7, LssmWhenFull::WAIT);
  put({}, bytes(70000, 8), 8, LssmWhenFull::WAIT);
  put({}, bytes(70000, 9), 9, LssmWhenFull::WAIT);
  start();
  download->ordered_frames().open();
  for (uint8_t n = 7; n <= 9; ++n) {
    const std::vector<Chunk> chunks = take_ordered();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].frame_number, n);
    EXPECT_TRUE(joined(chunks) == bytes(70000, n));
  }
}

TEST_F(AcquisitionTest, PlaybackModesServeThePlaybackStream) {
  create_ring();
  for (int mode : {LSSM_MODE_PLAYBACK_1, LSSM_MODE_PLAYBACK_2}) {
    ring->set_mode(mode);
    if (!thread) start();
    put({}, bytes(500, static_cast<uint8_t>(mode)), 40 + mode);
    const std::vector<Chunk> chunks = take_frame(*playback);
    ASSERT_EQ(chunks.size(), 1u) << "mode " << mode;
    EXPECT_EQ(chunks[0].frame_number, static_cast<uint32_t>(40 + mode));
    EXPECT_TRUE(chunks[0].content == bytes(500, static_cast<uint8_t>(mode)));
  }
  EXPECT_EQ(live->frames().in_use(), 0);
  EXPECT_EQ(download->frames().in_use(), 0);
}

TEST_F(AcquisitionTest, AnEmptyImageGoesBackToTheRingAtOnceAndIsNotNumbered) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  // A viewer waits for a frame, so images are taken.
  ASSERT_EQ(live->newest_frames().acquire_latest(1), nullptr);
  put(bytes(32, 3), {}, 1);
  ASSERT_TRUE(wait_until([&] { return ring->released_count() == 1; }, 5s));
  EXPECT_EQ(ring->counts().held, 0);
  EXPECT_EQ(live->frames().in_use(), 0);
  put({}, bytes(10, 4), 2);
  const std::vector<Chunk> chunks = take_frame(*live);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].frame_number, 1u);
}

// ---------------------------------------------------------------------------
// Modes

// The newest frame of a stream the ring no longer serves goes, so its slot
// is not held for viewers who will get nothing more from that mode.
TEST_F(AcquisitionTest, AModeChangeGivesBackTheSlotOfTheNewestFrameOfThePreviousMode) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  ASSERT_EQ(live->newest_frames().acquire_latest(1), nullptr);  // a viewer waits
  put({}, bytes(300, 6), 1);
  ASSERT_TRUE(wait_until([&] { return live->frames().in_use() == 1; }, 5s));
  EXPECT_EQ(ring->counts().held, 1);
  ring->set_mode(LSSM_MODE_PLAYBACK_1);
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s));
  EXPECT_EQ(live->frames().in_use(), 0);
  EXPECT_EQ(ring->released_count(), 1u);
}

TEST_F(AcquisitionTest, NoModeTakesNothing) {
  create_ring();
  put({}, bytes(100, 1), 1);
  start();
  ring->set_mode(LSSM_MODE_LIVE);  // drops the image of the previous mode
  put({}, bytes(100, 2), 2);
  const std::vector<Chunk> chunks = take_frame(*live);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].content == bytes(100, 2));
  EXPECT_EQ(chunks[0].frame_number, 1u);
}

// ---------------------------------------------------------------------------
// Faults

TEST_F(AcquisitionTest, AServerFaultFlagsTheConsumerOnceAndNothingIsTakenWhileItLasts) {
  create_ring();
  ring->set_mode(LSSM_MODE_PLAYBACK_1);
  start();
  StreamWake& wake = playback->wake();
  ASSERT_EQ(playback->newest_frames().acquire_latest(1), nullptr);  // a viewer waits
  put({}, bytes(4 * 65536, 1), 1);
  ASSERT_TRUE(wait_until([&] { return playback->frames().in_use() == 1; }, 5s));
  ring->set_fault();
  ASSERT_TRUE(wait_until([&] { return wake.fault_pending(); }, 5s));
  EXPECT_EQ(logs.count_containing("bool LSSM_Thread::lssm_idle(): LSSM Server has declared a fault", 6), 1);
  // The consumer drops its connections and the newest frame, as
  // process_consumer does; the slot goes back.
  wake.set_fault_pending(false);
  playback->newest_frames().drop_latest();
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s)) << "the image's slot went back";
  // While the fault lasts nothing is taken; the flag is raised only once.
  put({}, bytes(100, 2), 2);
  ring->clear_fault();
  const std::vector<Chunk> chunks = take_frame(*playback);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].flags, SOF | EOF_);
  EXPECT_TRUE(chunks[0].content == bytes(100, 2));
  EXPECT_EQ(chunks[0].frame_number, 2u);
  EXPECT_EQ(logs.count_containing("LSSM Server has declared a fault"), 1);
  EXPECT_EQ(logs.count_containing("have both declared faults"), 0);
  EXPECT_FALSE(ring->client_fault());
}

// The download: nothing is taken until a client is there, a slot stays
// held until its image is delivered, and a client that leaves gives every
// undelivered image back to the ring, so the next one gets them, oldest
// first.
TEST_F(AcquisitionTest, TheDownloadKeepsSlotsUntilDeliveredAndGivesUndeliveredImagesBack) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  OrderedFrames& ch = download->ordered_frames();
  for (int n = 1; n <= 4; ++n) put({}, bytes(1000, static_cast<uint8_t>(n)), n, LssmWhenFull::WAIT);
  start();
  EXPECT_EQ(download->frames().in_use(), 0);
  EXPECT_EQ(ring->counts().filled, 4);

  ch.open();
  Frame* first = nullptr;
  std::vector<Chunk> chunks = take_ordered(false, &first);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(chunks[0].frame_number, 1u);
  // Taken, not delivered: still held.
  ASSERT_TRUE(wait_until([&] { return ring->counts().held == 4; }, 5s));
  EXPECT_EQ(ring->released_count(), 0u);
  ch.deliver(first);
  ASSERT_TRUE(wait_until([&] { return ring->released_count() == 1; }, 5s)) << "image 1 given back once delivered";

  // The client goes away in the middle of image 2: images 2 to 4 go back.
  Frame* second = nullptr;
  chunks = take_ordered(false, &second);
  EXPECT_EQ(chunks[0].frame_number, 2u);
  ch.close(second);
  ASSERT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s));
  EXPECT_EQ(ring->counts().filled, 3);
  EXPECT_EQ(ring->released_count(), 1u);
  EXPECT_EQ(logs.count_containing("bool LSSM_Thread::lssm_idle(): LSSM Client has declared a fault", 6), 1);
  ASSERT_TRUE(wait_until([&] { return download->frames().in_use() == 0; }, 5s));

  // The next client starts again with image 2.
  ch.open();
  for (uint32_t n = 2; n <= 4; ++n) {
    chunks = take_ordered();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].frame_number, n);
    EXPECT_TRUE(chunks[0].content == bytes(1000, static_cast<uint8_t>(n)));
  }
  EXPECT_TRUE(wait_until([&] { return ring->released_count() == 4; }, 5s));
  EXPECT_EQ(ring->counts().held, 0);
}

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(AcquisitionTest, StopsPromptlyWhileWaitingOnTheRing) {
  create_ring();
  start();
  auto stopped = std::async(std::launch::async, [&] { thread.reset(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready) << "the 5 s ring wait was not woken";
}

TEST_F(AcquisitionTest, StopsPromptlyHoldingAFrameAndGivesItsSlotBack) {
  create_ring();
  ring->set_mode(LSSM_MODE_PLAYBACK_1);
  start();
  ASSERT_EQ(playback->newest_frames().acquire_latest(1), nullptr);  // a viewer waits
  put({}, bytes(4 * 65536, 1), 1);
  ASSERT_TRUE(wait_until([&] { return ring->counts().held == 1 && playback->frames().in_use() == 1; }, 5s));
  auto stopped = std::async(std::launch::async, [&] { thread.reset(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ring->counts().held, 0);
  // A wake-up after the stop calls into nothing.
  playback->wake().notify_producer();
}

TEST_F(AcquisitionTest, ARingThatAppearsLaterIsFound) {
  start();
  EXPECT_GE(logs.count_containing("LSSM_Thread::LSSM_Thread(mvWSSLiveViewProtocol*, mvWSSPlaybackProtocol*, "
                                  "mvWSSDownloadProtocol*, lws_context*): failed",
                                  3),
            1);
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  put({}, bytes(100, 9), 1);
  const std::vector<Chunk> chunks = take_frame(*live);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].content == bytes(100, 9));
}

}  // namespace
