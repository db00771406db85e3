// The frame channels alone, without a ring or a thread: the test plays
// both the acquisition thread (start, publish, settle the done frames) and
// the sessions (acquire, release, deliver). Every record transition, the
// bound on the slots held, the producer's wake-ups, and what a ring fault
// does to the download's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mv_frame.h"
#include "mv_metrics.h"
#include "mv_stream_wake.h"

namespace {

// Counts the producer's wake-ups.
struct Wakes {
  StreamWake wake;
  int count = 0;
  Wakes() {
    wake.set_producer([](void* arg) { ++static_cast<Wakes*>(arg)->count; }, this);
  }
};

// The acquisition thread's part: a frame taken and published at once.
Frame* publish(FrameChannel& ch, int slot) {
  Frame* f = ch.start_frame();
  if (f == nullptr) return nullptr;
  f->slot = slot;
  ch.publish(f);
  return f;
}

// The acquisition thread's settling: the slots of the done frames, in the
// order next_done hands them out (marked R for returned, D for delivered),
// and the records freed.
std::vector<std::pair<int, char>> settle(FrameChannel& ch) {
  std::vector<std::pair<int, char>> out;
  for (Frame* f = ch.next_done(); f != nullptr; f = ch.next_done()) {
    out.emplace_back(f->slot, f->returned ? 'R' : f->delivered ? 'D' : '-');
    ch.recycle(f);
  }
  return out;
}

using Settled = std::vector<std::pair<int, char>>;

// ---------------------------------------------------------------------------
// Newest frames (live view, playback)

TEST(NewestFramesTest, AFrameIsFetchedOnlyWhenAViewerWantsOne) {
  Wakes w;
  NewestFrames ch(w.wake);
  EXPECT_FALSE(ch.should_start()) << "nobody asked";
  ch.set_viewers(1);
  EXPECT_EQ(ch.acquire_latest(1), nullptr);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(ch.acquire_latest(1), nullptr);
  EXPECT_EQ(w.count, 1) << "asked again before a publish: no second wake-up";
  EXPECT_TRUE(ch.should_start());
  Frame* f = publish(ch, 10);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->seq, 1u);
  EXPECT_EQ(ch.latest_seq(), 1u);
  EXPECT_FALSE(ch.should_start()) << "the newest is there and not taken yet";
  EXPECT_EQ(ch.acquire_latest(1), f);
  EXPECT_EQ(w.count, 2) << "every viewer took the newest: fetch the next";
  EXPECT_TRUE(ch.should_start());
  ch.release(f);
  EXPECT_EQ(ch.in_use(), 1) << "the channel still holds the newest";
}

TEST(NewestFramesTest, AViewerBehindTheFastestSkipsNothingWhileOthersWrite) {
  Wakes w;
  NewestFrames ch(w.wake);
  ch.set_viewers(2);
  ASSERT_EQ(ch.acquire_latest(1), nullptr);
  Frame* f1 = publish(ch, 1);
  EXPECT_EQ(ch.acquire_latest(1), f1);  // the fast viewer
  EXPECT_FALSE(ch.should_start()) << "the second viewer has not taken it yet";
  EXPECT_EQ(ch.acquire_latest(1), f1);  // the second one
  EXPECT_TRUE(ch.should_start());
  ch.release(f1);
  // The fast one wants frame 2 before it exists: nothing, and a fetch.
  EXPECT_EQ(ch.acquire_latest(2), nullptr);
  // A newcomer takes the newest nobody has taken, whatever its number.
  Frame* f2 = publish(ch, 2);
  EXPECT_EQ(ch.acquire_latest(5), f2);
  ch.release(f2);
  ch.release(f1);
  EXPECT_EQ(settle(ch), (Settled{{1, '-'}}));
}

TEST(NewestFramesTest, AFrameIsDoneWhenItsLastHolderLetsGo) {
  Wakes w;
  NewestFrames ch(w.wake);
  ch.set_viewers(1);
  ASSERT_EQ(ch.acquire_latest(1), nullptr);
  Frame* f1 = publish(ch, 1);
  ASSERT_EQ(ch.acquire_latest(1), f1);
  Frame* f2 = publish(ch, 2);  // the channel lets go of f1; the viewer still writes it
  EXPECT_FALSE(ch.has_done());
  const int wakes = w.count;
  ch.release(f1);
  EXPECT_TRUE(ch.has_done());
  EXPECT_EQ(w.count, wakes + 1) << "the producer gives the slot back";
  EXPECT_EQ(settle(ch), (Settled{{1, '-'}}));
  // Nobody holds the newest but the channel: dropping it makes it done.
  ch.drop_latest();
  EXPECT_EQ(settle(ch), (Settled{{2, '-'}}));
  EXPECT_EQ(ch.in_use(), 0);
  EXPECT_NE(f2, nullptr);
  ch.drop_latest();  // nothing left: nothing happens
  EXPECT_EQ(ch.in_use(), 0);
}

TEST(NewestFramesTest, APublishReplacingAnUntakenFrameMakesItDoneWithoutAWakeUp) {
  Wakes w;
  NewestFrames ch(w.wake);
  publish(ch, 1);
  const int wakes = w.count;
  publish(ch, 2);
  EXPECT_EQ(w.count, wakes) << "the producer sees it itself";
  EXPECT_EQ(settle(ch), (Settled{{1, '-'}}));
  ch.drop_latest(false);
  EXPECT_EQ(w.count, wakes);
  EXPECT_EQ(settle(ch), (Settled{{2, '-'}}));
}

// Slow viewers hold their frames; the stream never holds more ring slots
// than the channel has records, and asks for no more once all are out.
TEST(NewestFramesTest, NoMoreThanCapacitySlotsAreEverHeld) {
  Wakes w;
  NewestFrames ch(w.wake);
  ch.set_viewers(1);
  std::vector<Frame*> held;
  for (int i = 0; i < FrameChannel::CAPACITY; ++i) {
    ASSERT_EQ(ch.acquire_latest(static_cast<uint64_t>(i) + 1), nullptr) << "newer than the newest";
    ASSERT_TRUE(ch.should_start()) << i;
    Frame* f = publish(ch, i);
    ASSERT_NE(f, nullptr) << i;
    held.push_back(ch.acquire_latest(f->seq));  // one viewer each, never let go
  }
  EXPECT_EQ(ch.in_use(), FrameChannel::CAPACITY);
  EXPECT_EQ(ch.acquire_latest(100), nullptr);
  EXPECT_FALSE(ch.should_start()) << "wanted, but no record is free";
  EXPECT_EQ(ch.start_frame(), nullptr);
  // One let go: its record comes free again once settled.
  ch.release(held.front());
  EXPECT_EQ(settle(ch).size(), 1u);
  EXPECT_TRUE(ch.should_start());
  for (size_t i = 1; i < held.size(); ++i) ch.release(held[i]);
  ch.drop_latest();
  EXPECT_EQ(settle(ch).size(), held.size() - 1);
  EXPECT_EQ(ch.in_use(), 0);
}

TEST(NewestFramesTest, AnAbandonedRecordIsFreeAgain) {
  Wakes w;
  NewestFrames ch(w.wake);
  Frame* f = ch.start_frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ch.in_use(), 1);
  ch.abandon(f);
  EXPECT_EQ(ch.in_use(), 0);
  EXPECT_EQ(ch.next_done(), nullptr);
  EXPECT_TRUE(ch.first_holds_image());
}

// ---------------------------------------------------------------------------
// Ordered frames (the download)

TEST(OrderedFramesTest, FramesAreTakenOnlyForAClientAndInPublishOrder) {
  Wakes w;
  OrderedFrames ch(w.wake);
  EXPECT_FALSE(ch.first_holds_image());
  EXPECT_FALSE(ch.should_start()) << "no client";
  ch.open();
  EXPECT_EQ(w.count, 1);
  EXPECT_TRUE(ch.should_start());
  Frame* f1 = publish(ch, 1);
  Frame* f2 = publish(ch, 2);
  EXPECT_EQ(ch.acquire_next(), f1);
  EXPECT_EQ(ch.acquire_next(), f2);
  EXPECT_EQ(ch.acquire_next(), nullptr);
  ch.deliver(f1);
  EXPECT_EQ(w.count, 2);
  EXPECT_TRUE(ch.has_done());
  ch.deliver(f2);
  EXPECT_EQ(settle(ch), (Settled{{1, 'D'}, {2, 'D'}}));
}

// A client that leaves returns the frame it was writing and every queued
// one; they all go back to the ring (after every delivered one) before
// anything newer is taken, so the next client gets them in order.
TEST(OrderedFramesTest, AClientThatLeavesReturnsItsFramesAndNothingNewerIsTakenMeanwhile) {
  Wakes w;
  OrderedFrames ch(w.wake);
  ch.open();
  Frame* f1 = publish(ch, 1);
  Frame* f2 = publish(ch, 2);
  publish(ch, 3);
  ASSERT_EQ(ch.acquire_next(), f1);
  ch.deliver(f1);
  ASSERT_EQ(ch.acquire_next(), f2);
  ch.close(f2);
  EXPECT_EQ(ch.returns_due(), 0) << "the delivered frame goes first";
  EXPECT_FALSE(ch.should_start());
  Frame* released = ch.next_done();
  ASSERT_EQ(released, f1);
  ch.recycle(released);
  EXPECT_EQ(ch.returns_due(), 2);
  // A frame the producer had under way when the client left goes back too.
  ch.open();
  EXPECT_FALSE(ch.should_start()) << "returned frames still wait";
  Frame* late = publish(ch, 4);
  EXPECT_EQ(ch.acquire_next(), nullptr);
  EXPECT_NE(late, nullptr);
  EXPECT_EQ(ch.returns_due(), 3);
  // All go back at once (the ring's cleanup), in whatever order.
  Settled returned = settle(ch);
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(returned, (Settled{{2, 'R'}, {3, 'R'}, {4, 'R'}}));
  EXPECT_TRUE(ch.should_start());
}

TEST(OrderedFramesTest, AFramePublishedWithNoClientIsReturnedAtOnce) {
  Wakes w;
  OrderedFrames ch(w.wake);
  publish(ch, 7);
  EXPECT_FALSE(ch.has_done()) << "nothing to release";
  EXPECT_EQ(ch.returns_due(), 1);
  EXPECT_EQ(settle(ch), (Settled{{7, 'R'}}));
}

// A ring fault: nothing undelivered goes back; the frame the client writes
// is released once it lets go of it, and the undelivered ones count as
// abandoned.
TEST(OrderedFramesTest, ARingFaultReleasesEveryUndeliveredFrameInsteadOfReturningIt) {
  Wakes w;
  OrderedFrames ch(w.wake);
  const uint64_t abandoned0 = mv_metrics::registry().download_abandoned.get();
  ch.open();
  Frame* f1 = publish(ch, 1);
  publish(ch, 2);
  publish(ch, 3);
  ASSERT_EQ(ch.acquire_next(), f1);
  ch.doom_all();
  EXPECT_EQ(mv_metrics::registry().download_abandoned.get(), abandoned0 + 2);
  EXPECT_EQ(ch.returns_due(), 0);
  ch.close(f1);
  EXPECT_EQ(mv_metrics::registry().download_abandoned.get(), abandoned0 + 3);
  EXPECT_EQ(ch.returns_due(), 0);
  const Settled settled = settle(ch);
  EXPECT_EQ(settled.size(), 3u);
  for (const auto& [slot, how] : settled) EXPECT_EQ(how, '-') << slot;
}

// ---------------------------------------------------------------------------
// The stream's wake-up and fault flag

TEST(StreamWakeTest, AWakeUpCallsTheProducerOnlyWhileOneIsSet) {
  Wakes w;
  w.wake.notify_producer();
  EXPECT_EQ(w.count, 1);
  w.wake.set_producer(nullptr, nullptr);
  w.wake.notify_producer();
  EXPECT_EQ(w.count, 1);
  EXPECT_FALSE(w.wake.fault_pending());
  w.wake.set_fault_pending(true);
  EXPECT_TRUE(w.wake.fault_pending());
}

}  // namespace
