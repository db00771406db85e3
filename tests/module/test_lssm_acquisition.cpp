// The frame acquisition thread against a real image ring (LssmServer in
// this process, on ring names of each test's own): how images are cut into
// Buffers, which image is taken in which mode, mode changes, faults both
// ways, and stopping. The test thread plays the consumer: it reads each
// filled Buffer of a protocol's queue and gives it back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lssm.h"
#include "ring_names.h"
#include "mv_acquisition.h"
#include "lssm_server.h"
#include "mv_buffer_q.h"
#include "mv_delivery.h"
#include "mv_frame.h"
#include "mv_liveview_protocol.h"
#include "mv_streaming_protocol.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

constexpr int SOF = Buffer::START_OF_FRAME;
constexpr int EOF_ = Buffer::END_OF_FRAME;
constexpr uint32_t MAX_IMAGE = 4 * 65536;

struct UniqueNames : testsupport::UniqueRingNames {
  UniqueNames() : UniqueRingNames("acq") {}
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// A streaming protocol with nothing of its own (stands in for playback and
// download, which the thread uses only through the base), with a delivery
// handshake once asked for one (before the thread starts).
class PlainProtocol : public StreamingProtocol {
 public:
  PlainProtocol() : StreamingProtocol(&entry_) {}
  int established(lws*, WssSession**) override { return 0; }
  int closed(lws*, WssSession**) override { return 0; }
  int destroy(lws*, WssSession*) override { return 0; }
  int writable(lws*, WssSession*) override { return 0; }
  int receive(lws*, WssSession*, uint8_t*, size_t) override { return 0; }
  Delivery* delivery() override { return delivery_.get(); }
  Delivery& deliver_first() {
    delivery_ = std::make_unique<Delivery>(queue);
    return *delivery_;
  }

 private:
  lws_protocols entry_{};
  std::unique_ptr<Delivery> delivery_;
};

// One Buffer as the consumer saw it.
struct Chunk {
  size_t length = 0;
  int flags = 0;
  uint32_t frame_length = 0;
  uint32_t frame_number = 0;
  std::vector<uint8_t> content;
};

class AcquisitionTest : public ::testing::Test {
 protected:
  UniqueNames unique;
  testsupport::LogCapture logs;
  std::unique_ptr<LssmServer> ring;
  lws_protocols live_entry{};
  std::unique_ptr<mvWSSLiveViewProtocol> live;
  std::unique_ptr<PlainProtocol> playback;
  std::unique_ptr<PlainProtocol> download;
  std::unique_ptr<LSSM_Thread> thread;  // declared last: stopped first

  void SetUp() override {
    lssm_set_names(unique.names);
    live = std::make_unique<mvWSSLiveViewProtocol>(&live_entry);
    playback = std::make_unique<PlainProtocol>();
    download = std::make_unique<PlainProtocol>();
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
    thread = std::make_unique<LSSM_Thread>(live.get(), playback.get(), download.get(), nullptr);
    ASSERT_TRUE(thread->running());
  }
  void put(const std::vector<uint8_t>& header, const std::vector<uint8_t>& image, int frame_num,
           LssmWhenFull when_full = LssmWhenFull::OVERWRITE_OLDEST) {
    ASSERT_EQ(ring->put_image(header, image, frame_num, when_full, 2s), LssmPut::STORED);
  }

  // Waits for the next filled Buffer of `q`, copies it and gives it back.
  // Live view's images come as shared frames, not Buffers: for its queue
  // the fragments of the next frame stand for the Buffers, cut alike.
  ::testing::AssertionResult take(BufferQueue& q, Chunk& out) {
    if (&q == &live->buffers()) return take_fragment(out);
    if (!wait_until([&] { return q.read_buffer_filled(); }, 5s))
      return ::testing::AssertionFailure() << "no Buffer was filled";
    out.length = q.read_length();
    out.flags = q.read_flags();
    out.frame_length = q.read_frame_length();
    out.frame_number = q.read_frame_number();
    out.content.assign(q.read_at(0), q.read_at(0) + out.length);
    q.release_one();
    return ::testing::AssertionSuccess();
  }
  // The consumer side of live view's frames with no session: takes the next
  // frame, copies its fragments, lets go of it and (as the consumer step
  // does with nobody to hold it for) of the channel's newest too, so its
  // slot goes back.
  ::testing::AssertionResult take_fragment(Chunk& out) {
    if (live_chunks_.empty()) {
      FrameChannel& ch = *live->frames();
      Frame* f = nullptr;
      if (!wait_until([&] { return (f = ch.acquire_latest(next_live_seq_)) != nullptr; }, 5s))
        return ::testing::AssertionFailure() << "no frame was published";
      for (size_t k = 0; k < f->fragments(); ++k) {
        Chunk c;
        const uint8_t* p = k == 0 ? f->first : f->image + f->fragment_offset(k);
        c.length = k == 0 ? f->first_size : f->fragment_length(k);
        c.flags = (k == 0 ? SOF : 0) | (k + 1 == f->fragments() ? EOF_ : 0);
        if (k == 0) {
          c.frame_length = f->frame_length;
          c.frame_number = f->frame_number;
        }
        c.content.assign(p, p + c.length);
        live_chunks_.push_back(std::move(c));
      }
      next_live_seq_ = f->seq + 1;
      ch.release(f);
      ch.drop_latest();
    }
    out = std::move(live_chunks_.front());
    live_chunks_.pop_front();
    return ::testing::AssertionSuccess();
  }
  std::deque<Chunk> live_chunks_;
  uint64_t next_live_seq_ = 1;

  // Every Buffer of one image, up to and including its END_OF_FRAME one.
  std::vector<Chunk> take_frame(BufferQueue& q) {
    std::vector<Chunk> chunks;
    for (;;) {
      Chunk c;
      if (!take(q, c)) {
        ADD_FAILURE() << "frame incomplete after " << chunks.size() << " Buffers";
        return chunks;
      }
      chunks.push_back(std::move(c));
      if (chunks.back().flags & EOF_) return chunks;
    }
  }
  static std::vector<uint8_t> joined(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> all;
    for (const Chunk& c : chunks) all.insert(all.end(), c.content.begin(), c.content.end());
    return all;
  }
};

// ---------------------------------------------------------------------------
// Cutting images into Buffers

TEST_F(AcquisitionTest, ImagesAreCutIntoBuffersOfAtMost65536ImageBytesWithTheHeaderInFront) {
  struct Case {
    size_t header;
    size_t image;
    std::vector<size_t> lengths;  // of the Buffers, in order
  };
  const Case cases[] = {
      {0, 65536, {65536}},                           // exactly one Buffer, both flags
      {100, 65537, {65636, 1}},                      // header in the headroom, one byte left over
      {0, 1, {1}},
      {0, 3 * 65536, {65536, 65536, 65536}},
      {2048, 65536, {67584}},                        // the largest header the headroom takes
      {2049, 65536, {65536, 2049}},                  // too big for it: the first chunk is cut shorter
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
    const std::vector<Chunk> chunks = take_frame(live->buffers());
    ++expected_number;
    ASSERT_EQ(chunks.size(), c.lengths.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].length, c.lengths[i]) << "Buffer " << i;
      int flags = (i == 0 ? SOF : 0) | (i + 1 == chunks.size() ? EOF_ : 0);
      EXPECT_EQ(chunks[i].flags, flags) << "Buffer " << i;
    }
    EXPECT_EQ(chunks[0].frame_length, c.header + c.image);
    EXPECT_EQ(chunks[0].frame_number, expected_number);
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_TRUE(joined(chunks) == expected) << "content differs";
  }
  // Every image went back to the ring once copied.
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s));
  EXPECT_EQ(ring->released_count(), std::size(cases));
}

// Images stay mapped after their transfer; a slot reused for an image of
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
    const std::vector<Chunk> chunks = take_frame(live->buffers());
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
  const std::vector<Chunk> chunks = take_frame(live->buffers());
  EXPECT_TRUE(joined(chunks) == bytes(70000, 7)) << "not the bytes of the newest image";
}

// On the camera the image bytes come from a memory device, whose size
// fstat gives as 0: an image there must not be refused for lying beyond
// it. /dev/zero stands in for the device (every byte it maps reads 0); the
// Buffers first hold another image's bytes, so a refused copy shows.
TEST_F(AcquisitionTest, ImagesAreMappedFromAMemoryDeviceThatHasNoSize) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  put({}, bytes(70000, 0x55), 1);
  ASSERT_TRUE(joined(take_frame(live->buffers())) == bytes(70000, 0x55));
  thread.reset();

  lssm_names on_device = unique.names;
  on_device.mem_device = "/dev/zero";
  lssm_set_names(on_device);
  logs.clear();
  start();
  put({}, bytes(70000, 0x66), 2);
  EXPECT_TRUE(joined(take_frame(live->buffers())) == std::vector<uint8_t>(70000, 0))
      << "the image was not read from the device";
  EXPECT_EQ(logs.count_containing("deal_with_xfer"), 0) << "the mapping was refused";
}

TEST_F(AcquisitionTest, LiveImagesAreNumberedFromOneWhateverTheRingsNumbers) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  for (uint32_t n = 1; n <= 3; ++n) {
    put({}, bytes(1000, static_cast<uint8_t>(n)), static_cast<int>(1000 - n * 7));
    Chunk c;
    ASSERT_TRUE(take(live->buffers(), c));
    EXPECT_EQ(c.frame_number, n);
    EXPECT_EQ(c.flags, SOF | EOF_);
  }
}

TEST_F(AcquisitionTest, DownloadTakesTheOldestImageFirstWithTheRingsFrameNumbers) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  put({}, bytes(70000, 7), 7, LssmWhenFull::WAIT);
  put({}, bytes(70000, 8), 8, LssmWhenFull::WAIT);
  put({}, bytes(70000, 9), 9, LssmWhenFull::WAIT);
  start();
  for (uint8_t n = 7; n <= 9; ++n) {
    const std::vector<Chunk> chunks = take_frame(download->buffers());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].frame_number, n);
    EXPECT_TRUE(joined(chunks) == bytes(70000, n));
  }
}

TEST_F(AcquisitionTest, PlaybackModesServeThePlaybackQueue) {
  create_ring();
  for (int mode : {LSSM_MODE_PLAYBACK_1, LSSM_MODE_PLAYBACK_2}) {
    ring->set_mode(mode);
    if (!thread) start();
    put({}, bytes(500, static_cast<uint8_t>(mode)), 40 + mode);
    Chunk c;
    ASSERT_TRUE(take(playback->buffers(), c)) << "mode " << mode;
    EXPECT_EQ(c.frame_number, static_cast<uint32_t>(40 + mode));
    EXPECT_TRUE(c.content == bytes(500, static_cast<uint8_t>(mode)));
  }
  EXPECT_FALSE(live->buffers().read_buffer_filled());
  EXPECT_FALSE(download->buffers().read_buffer_filled());
}

TEST_F(AcquisitionTest, AnEmptyImageGoesBackToTheRingAtOnceAndIsNotNumbered) {
  create_ring();
  ring->set_mode(LSSM_MODE_LIVE);
  start();
  // A viewer waits for a frame, so images are taken.
  ASSERT_EQ(live->frames()->acquire_latest(1), nullptr);
  put(bytes(32, 3), {}, 1);
  ASSERT_TRUE(wait_until([&] { return ring->released_count() == 1; }, 5s));
  EXPECT_EQ(ring->counts().held, 0);
  EXPECT_FALSE(live->buffers().read_buffer_filled());
  put({}, bytes(10, 4), 2);
  Chunk c;
  ASSERT_TRUE(take(live->buffers(), c));
  EXPECT_EQ(c.frame_number, 1u);
}

// ---------------------------------------------------------------------------
// Modes

TEST_F(AcquisitionTest, AModeChangeFinishesTheImageInProgressFirst) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  const auto big = bytes(4 * 65536, 5);
  put({}, big, 77, LssmWhenFull::WAIT);
  start();
  // Both download Buffers filled, two chunks still to copy.
  BufferQueue& dq = download->buffers();
  ASSERT_TRUE(wait_until([&] { return !dq.write_buffer_free(); }, 5s));
  ring->set_mode(LSSM_MODE_LIVE);
  put({}, bytes(300, 6), 1);
  const std::vector<Chunk> chunks = take_frame(dq);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].frame_number, 77u);
  EXPECT_TRUE(joined(chunks) == big);
  Chunk c;
  ASSERT_TRUE(take(live->buffers(), c));
  EXPECT_TRUE(c.content == bytes(300, 6));
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s));
}

TEST_F(AcquisitionTest, NoModeTakesNothing) {
  create_ring();
  put({}, bytes(100, 1), 1);
  start();
  ring->set_mode(LSSM_MODE_LIVE);  // drops the image of the previous mode
  put({}, bytes(100, 2), 2);
  Chunk c;
  ASSERT_TRUE(take(live->buffers(), c));
  EXPECT_TRUE(c.content == bytes(100, 2));
  EXPECT_EQ(c.frame_number, 1u);
}

// ---------------------------------------------------------------------------
// Faults

TEST_F(AcquisitionTest, AServerFaultDropsTheImageAndFlagsTheConsumerOnce) {
  create_ring();
  ring->set_mode(LSSM_MODE_PLAYBACK_1);  // a queue of Buffers, full in mid-image
  start();
  BufferQueue& q = playback->buffers();
  put({}, bytes(4 * 65536, 1), 1);
  ASSERT_TRUE(wait_until([&] { return !q.write_buffer_free(); }, 5s));
  ring->set_fault();
  ASSERT_TRUE(wait_until([&] { return q.fault_pending(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return ring->counts().held == 0; }, 5s)) << "the image's slot went back";
  EXPECT_EQ(logs.count_containing("bool LSSM_Thread::lssm_idle(): LSSM Server has declared a fault", 6), 1);
  // The consumer flushes, as process_consumer does.
  q.set_fault_pending(false);
  q.release_all();
  // While the fault lasts nothing is taken; the flag is raised only once.
  put({}, bytes(100, 2), 2);
  ring->clear_fault();
  const std::vector<Chunk> chunks = take_frame(q);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].flags, SOF | EOF_);
  EXPECT_TRUE(chunks[0].content == bytes(100, 2));
  EXPECT_EQ(chunks[0].frame_number, 2u);
  EXPECT_EQ(logs.count_containing("LSSM Server has declared a fault"), 1);
  EXPECT_EQ(logs.count_containing("have both declared faults"), 0);
  EXPECT_FALSE(ring->client_fault());
}

TEST_F(AcquisitionTest, AFaultFromTheConsumerDropsTheTransferAndIsDeclaredToTheRing) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  put({}, bytes(4 * 65536, 1), 1, LssmWhenFull::WAIT);
  start();
  BufferQueue& q = download->buffers();
  ASSERT_TRUE(wait_until([&] { return !q.write_buffer_free(); }, 5s));
  // What the download handler does when its client goes away mid-image.
  q.set_fault_pending(true);
  q.release_all();
  ASSERT_TRUE(wait_until([&] { return ring->client_fault(); }, 5s));
  EXPECT_EQ(logs.count_containing("bool LSSM_Thread::lssm_idle(): LSSM Client has declared a fault", 6), 1);
  EXPECT_FALSE(q.fault_pending());
  // The abandoned image went back to the ring whole and is taken again from
  // its start at once (well within the ring wait's 5 s).
  ASSERT_TRUE(wait_until([&] { return q.read_buffer_filled(); }, 2s));
  std::vector<Chunk> chunks = take_frame(q);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].frame_number, 1u);
  EXPECT_TRUE(joined(chunks) == bytes(4 * 65536, 1));
}

// A queue whose images must reach a client (the download): nothing is taken
// until it accepts, a slot stays held until its image is delivered, and an
// abandon gives every undelivered image back to the ring, oldest first.
TEST_F(AcquisitionTest, ADeliveryQueueKeepsSlotsUntilDeliveredAndGivesAbandonedImagesBack) {
  create_ring();
  ring->set_mode(LSSM_MODE_DOWNLOAD);
  BufferQueue& q = download->buffers();
  Delivery& d = download->deliver_first();
  for (int n = 1; n <= 4; ++n) put({}, bytes(1000, static_cast<uint8_t>(n)), n, LssmWhenFull::WAIT);
  start();
  EXPECT_FALSE(q.read_buffer_filled());
  EXPECT_EQ(ring->counts().filled, 4);

  d.open();
  Chunk c;
  ASSERT_TRUE(take(q, c));
  EXPECT_EQ(c.frame_number, 1u);
  // Copied out, but not delivered: still held.
  ASSERT_TRUE(wait_until([&] { return ring->counts().held >= 2; }, 5s)) << "images 1 and 2 (in the other Buffer)";
  EXPECT_EQ(ring->released_count(), 0u);
  d.note_delivered();
  ASSERT_TRUE(wait_until([&] { return ring->released_count() == 1; }, 5s)) << "image 1 given back once delivered";

  // The client goes away: images 2 and 3 (taken, not delivered) go back.
  d.close();
  q.release_all();
  ASSERT_TRUE(wait_until([&] { return d.stage() == Delivery::Stage::ANSWERED; }, 5s));
  EXPECT_EQ(ring->counts().held, 0);
  EXPECT_EQ(ring->counts().filled, 3);
  EXPECT_EQ(ring->released_count(), 1u);
  EXPECT_EQ(logs.count_containing("bool LSSM_Thread::lssm_idle(): LSSM Client has declared a fault", 6), 1);
  // The consumer drops what was committed before the answer; the next
  // client starts again with image 2.
  q.release_all();
  d.end_abandon();
  d.open();
  for (uint32_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(take(q, c));
    EXPECT_EQ(c.frame_number, n);
    EXPECT_TRUE(c.content == bytes(1000, static_cast<uint8_t>(n)));
    d.note_delivered();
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

TEST_F(AcquisitionTest, StopsPromptlyInTheMiddleOfAnImageAndGivesItsSlotBack) {
  create_ring();
  ring->set_mode(LSSM_MODE_PLAYBACK_1);  // a queue of Buffers, filled until it is full
  start();
  put({}, bytes(4 * 65536, 1), 1);
  ASSERT_TRUE(wait_until([&] { return !playback->buffers().write_buffer_free(); }, 5s));
  auto stopped = std::async(std::launch::async, [&] { thread.reset(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ring->counts().held, 0);
  // A Buffer given back after the stop calls into nothing.
  playback->buffers().release_one();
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
  Chunk c;
  ASSERT_TRUE(take(live->buffers(), c));
  EXPECT_TRUE(c.content == bytes(100, 9));
}

}  // namespace
