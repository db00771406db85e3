// Buffers, the two-Buffer ring, the Tx queue, and the common consumer step
// of the streaming protocols, driven directly (no lws connection: the
// sessions here record their writable requests instead of asking lws).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mv_buffer_q.h"
#include "mv_streaming_protocol.h"
#include "test_support.h"

using testsupport::LogCapture;

namespace {

// Exercises the streaming buffer code from the bottom up: one Buffer, the ring that passes Buffers
// from producer to consumer, the queue of sessions waiting to write, and the consumer step that
// ties them together. In the consumer tests, TestProtocol::fill plays the producer and
// process_consumer takes the committed Buffers and offers them to the sessions. A TestSession only
// counts its writable requests, so nothing is written until a test removes the session and
// releases the Buffer by hand. Sessions are added before the step runs, because their states at
// that moment decide whether a Buffer is kept or given back.
constexpr int SOF = Buffer::START_OF_FRAME;
// EOF is a macro in <cstdio>, so the plain name cannot be used for a constant here.
constexpr int EOF_ = Buffer::END_OF_FRAME;

// ---------------------------------------------------------------------------
// Buffer

TEST(BufferTest, NewBufferIsFreeAndEmptyWithContentAtThePayloadArea) {
  Buffer b;
  EXPECT_TRUE(b.is_free());
  EXPECT_FALSE(b.is_filled());
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.flags(), 0);
  EXPECT_EQ(b.frame_length(), 0u);
  EXPECT_EQ(b.frame_number(), 0u);
  // The headroom does not count towards the capacity until reserve_header moves the content start
  // into it.
  EXPECT_EQ(b.capacity(), Buffer::PAYLOAD);
  // The whole block is writable: the headroom in front and the payload.
  std::memset(b.at(0) - Buffer::HEADROOM, 0xA5, Buffer::BLOCK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.at(0)) % 4096, 0u) << "payload area is page aligned";
}

TEST(BufferTest, ReserveHeaderPlacesHeadersUpTo2048BytesInTheHeadroom) {
  struct Case {
    size_t n;
    ptrdiff_t moved_back;
  };
  // 2048 is the last size that moves the content start. From 2049 on nothing moves, and the header
  // takes its room from the payload area instead.
  const Case cases[] = {{0, 0}, {1, 1}, {100, 100}, {2048, 2048}, {2049, 0}, {4096, 0}, {65536, 0}};
  for (const Case& c : cases) {
    Buffer b;
    // Taken before reserve_header, because at(0) follows the content start and would hide the
    // move.
    uint8_t* payload = b.at(0);
    b.reserve_header(c.n);
    EXPECT_EQ(payload - b.at(0), c.moved_back) << "n=" << c.n;
    // Moving back adds room and takes none from the payload: with n=100 the capacity is PAYLOAD +
    // 100.
    EXPECT_EQ(b.capacity(), Buffer::PAYLOAD + static_cast<size_t>(c.moved_back)) << "n=" << c.n;
  }
}

TEST(BufferTest, ResetFreesEmptiesAndMovesContentBackToThePayloadArea) {
  Buffer b;
  uint8_t* payload = b.at(0);
  b.reserve_header(512);
  b.set_length(700);
  // Filled, given a length and shifted first, so that each check after reset() sees a real change
  // and not the state of a new Buffer.
  b.mark_filled();
  b.reset();
  EXPECT_TRUE(b.is_free());
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.at(0), payload);
}

// ---------------------------------------------------------------------------
// BufferQueue: ring and release notifications

struct Wakeups {
  int calls = 0;
  // The queue takes a plain function pointer and an untyped argument, so the counter object
  // travels through `arg`.
  static void count(void* arg) { ++static_cast<Wakeups*>(arg)->calls; }
};

TEST(BufferQueueTest, FreshQueue) {
  BufferQueue q;
  EXPECT_EQ(q.free_count(), 2);
  EXPECT_FALSE(q.read_buffer_filled());
  EXPECT_TRUE(q.write_buffer_free());
  EXPECT_FALSE(q.fault_pending());
  EXPECT_EQ(q.read_index(), 0);
}

TEST(BufferQueueTest, CommitReportsHowManyBuffersWereFilledBefore) {
  BufferQueue q;
  q.set_write_length(10);
  // 0 means the ring was empty before this commit, so a sleeping consumer may need waking; the
  // producers in the send tests call wake() on exactly this result.
  EXPECT_EQ(q.commit(), 0);
  // The write side has moved on to the second Buffer, while the read side still stands at the
  // first.
  EXPECT_TRUE(q.write_buffer_free());
  EXPECT_TRUE(q.read_buffer_filled());
  EXPECT_EQ(q.read_length(), 10u);
  EXPECT_EQ(q.commit(), 1);
  EXPECT_FALSE(q.write_buffer_free());
  EXPECT_EQ(q.free_count(), 0);
}

TEST(BufferQueueTest, ReleaseOneWakesTheProducerOnlyWhenTheRingWasFull) {
  struct Case {
    int filled;          // Buffers committed before the release
    int expected_calls;  // release callback calls
  };
  for (const Case c : {Case{2, 1}, Case{1, 0}}) {
    BufferQueue q;
    Wakeups w;
    q.set_release_callback(&Wakeups::count, &w);
    for (int i = 0; i < c.filled; ++i) q.commit();
    q.release_one();
    EXPECT_EQ(w.calls, c.expected_calls) << "filled=" << c.filled;
    // Two Buffers, less those filled, plus the one released: 2 filled leaves 1 free, 1 filled
    // leaves 2.
    EXPECT_EQ(q.free_count(), 3 - c.filled);
    EXPECT_EQ(q.read_index(), 1);
  }
}

TEST(BufferQueueTest, ReleaseAllFreesEveryFilledBufferAndWakesWhenFullOrFaulted) {
  struct Case {
    int filled;
    bool fault;
    int expected_calls;
    int expected_read_index;
  };
  const Case cases[] = {
      {2, false, 1, 0},  // both freed, read_index advanced twice
      {1, false, 0, 1},  {0, false, 0, 0},  // nothing was waiting for a Buffer
      {0, true, 1, 0},   {1, true, 1, 1},   // a fault always wakes the producer
  };
  for (const Case& c : cases) {
    BufferQueue q;
    Wakeups w;
    q.set_release_callback(&Wakeups::count, &w);
    for (int i = 0; i < c.filled; ++i) q.commit();
    q.set_fault_pending(c.fault);
    q.release_all();
    EXPECT_EQ(q.free_count(), 2) << "filled=" << c.filled << " fault=" << c.fault;
    EXPECT_FALSE(q.read_buffer_filled());
    // At most one call per release_all, even when two Buffers were freed or a fault was pending.
    EXPECT_EQ(w.calls, c.expected_calls) << "filled=" << c.filled << " fault=" << c.fault;
    // The index wraps at two, so a full ring ends where it began and a single release leaves it at
    // 1.
    EXPECT_EQ(q.read_index(), c.expected_read_index) << "filled=" << c.filled;
  }
}

TEST(BufferQueueTest, ReleasedBufferStartsAgainFreshAtThePayloadArea) {
  BufferQueue q;
  // Remembered before reserve_header shifts the content start of buffer 0 by 100 bytes.
  uint8_t* payload0 = q.write_at(0);
  q.reserve_header(100);
  q.set_write_length(200);
  q.commit();
  q.release_one();
  q.commit();  // buffer 1
  q.release_one();
  EXPECT_EQ(q.read_index(), 0);
  // Both indices have come round to buffer 0. Had its release kept the shift, this would be
  // payload0 - 100.
  EXPECT_EQ(q.write_at(0), payload0);
  EXPECT_TRUE(q.write_buffer_free());
}

// One producer thread and one consumer thread, with the condition (no
// release callback) as the producer's wake-up: every chunk arrives once, in
// order, with its content intact.
TEST(BufferQueueTest, ProducerAndConsumerThreadsHandOverEveryChunkInOrder) {
  BufferQueue q;
  constexpr int CHUNKS = 2000;
  std::atomic<bool> producer_failed{false};
  std::thread producer([&] {
    for (int i = 0; i < CHUNKS; ++i) {
      // A bounded wait: if the consumer stops releasing, the producer gives up and the join below
      // can still return.
      if (!q.wait_write_buffer_free(5000)) {
        producer_failed = true;
        return;
      }
      // The product is reduced first and 1 added last, so lengths run from 1 to PAYLOAD and are
      // never zero. Chunk 0 has 1 byte, chunk 1 has 38, and chunk 1772 wraps: 65564 % 65536 + 1 =
      // 29.
      const size_t len = 1 + static_cast<size_t>(i) * 37 % Buffer::PAYLOAD;
      std::memset(q.write_at(0), i & 0xFF, len);
      q.set_write_length(len);
      // The fill byte repeats every 256 chunks, so only the number and the length tell chunk 256
      // from chunk 0.
      q.set_write_frame_number(static_cast<uint32_t>(i));
      q.commit();
    }
  });
  int next = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        while (q.read_buffer_filled()) {
          const size_t len = q.read_length();
          // A mismatch returns true to end the wait at once. `next` then stays below CHUNKS, and
          // the last check of the test reports it.
          if (q.read_frame_number() != static_cast<uint32_t>(next)) return true;
          if (len != 1 + static_cast<size_t>(next) * 37 % Buffer::PAYLOAD) return true;
          if (q.read_at(0)[0] != (next & 0xFF) || q.read_at(len - 1)[0] != (next & 0xFF)) return true;
          // Released only after the last read, since the producer may overwrite the Buffer from
          // this point on.
          q.release_one();
          ++next;
        }
        return next == CHUNKS || producer_failed;
      },
      std::chrono::seconds(20)));
  producer.join();
  EXPECT_FALSE(producer_failed);
  EXPECT_EQ(next, CHUNKS);
}

// ---------------------------------------------------------------------------
// Tx queue

class TestSession : public StreamingSession {
 public:
  TestSession(WssProtocol* protocol, int state) : StreamingSession(protocol, nullptr) { set_state(state); }
  // Replaces the request to lws, so a test can tell how often the consumer step asked for a
  // callback.
  void request_writable() override { ++writable_requests; }
  int writable_requests = 0;
};

TEST(TxQueueTest, RemovingFromTheMiddleAndTheHeadRelinksTheQueue) {
  TxQueue q;
  TestSession s1(nullptr, StreamingSession::ON_FRAME), s2(nullptr, StreamingSession::ON_FRAME),
      s3(nullptr, StreamingSession::ON_FRAME);
  q.enqueue(&s1);
  q.enqueue(&s2);
  q.enqueue(&s3);
  q.remove(&s2);
  EXPECT_EQ(s1.next(), &s3);
  EXPECT_EQ(s3.prev(), &s1);
  EXPECT_EQ(q.head(), &s1);
  EXPECT_EQ(q.tail(), &s3);
  EXPECT_FALSE(q.contains(&s2));
  // A removed session must not keep its old neighbours, or a later walk or enqueue could follow
  // stale links.
  EXPECT_EQ(s2.next(), nullptr);
  EXPECT_EQ(s2.prev(), nullptr);
  q.remove(&s1);
  EXPECT_EQ(q.head(), &s3);
  EXPECT_EQ(q.tail(), &s3);
  EXPECT_TRUE(q.contains(&s3));
  EXPECT_EQ(s3.prev(), nullptr);
  q.remove(&s3);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.tail(), nullptr);
}

TEST(TxQueueTest, RemovingASessionThatIsNotQueuedChangesNothing) {
  TxQueue q;
  TestSession s1(nullptr, StreamingSession::ON_FRAME), other(nullptr, StreamingSession::ON_FRAME);
  q.enqueue(&s1);
  // `other` has no neighbours, and neither has s1 as the sole entry, so links alone cannot show
  // membership. A removal that trusted them would take `other` for the head and empty the queue.
  q.remove(&other);
  EXPECT_EQ(q.head(), &s1);
  EXPECT_EQ(q.tail(), &s1);
  EXPECT_TRUE(q.contains(&s1));
}

// ---------------------------------------------------------------------------
// The consumer step

class TestProtocol : public StreamingProtocol {
 public:
  TestProtocol() : StreamingProtocol(&entry_) {}
  // Does by hand what a connection would: lists the session and keeps the listener count in step
  // with its state.
  TestSession* add(int state) {
    auto* s = new TestSession(this, state);
    sessions.push_back(s);
    // Relies on the numeric order of the states: ON_REQ (2) to OFF_REQ (5) count as listeners,
    // while NONE, OFF and an invalid 7 do not. The consumer step lowers the count when an OFF_REQ
    // session leaves, so it must have been counted here.
    if (state >= StreamingSession::ON_REQ && state <= StreamingSession::OFF_REQ) ++active_listeners;
    return s;
  }
  BufferQueue& q() { return queue; }
  TxQueue& tx_queue() { return tx; }
  // Length and flags go in before commit(), which hands the Buffer over and moves the write side
  // to the next one.
  void fill(int flags, size_t length = 100) {
    queue.set_write_length(length);
    queue.set_write_flags(flags);
    queue.commit();
  }

  // No lws callback is driven in these tests, so the handlers do nothing and return 0.
  int established(lws*, WssSession**) override { return 0; }
  int closed(lws*, WssSession**) override { return 0; }
  int destroy(lws*, WssSession*) override { return 0; }
  int writable(lws*, WssSession*) override { return 0; }
  int receive(lws*, WssSession*, uint8_t*, size_t) override { return 0; }

 private:
  lws_protocols entry_{};
};

TEST(ConsumerStepTest, EachStateTakesTheBufferItsRulesGive) {
  struct Case {
    int state;
    int flags;
    int expected_state;
    bool queued;
    int listener_change;
  };
  using S = StreamingSession;
  const Case cases[] = {
      {S::OFF, SOF | EOF_, S::OFF, false, 0},
      {S::ON_REQ, SOF, S::ON_FRAME, true, 0},            // joins where an image begins
      {S::ON_REQ, SOF | EOF_, S::ON_FRAME, true, 0},
      {S::ON_REQ, 0, S::ON_REQ, false, 0},               // never inside an image
      {S::ON_REQ, EOF_, S::ON_REQ, false, 0},
      {S::ON_FRAME, 0, S::ON_FRAME, true, 0},
      {S::ON_FRAME, EOF_, S::ON_FRAME, true, 0},
      {S::ON_IDLE, SOF, S::ON_FRAME, true, 0},
      {S::ON_IDLE, SOF | EOF_, S::ON_FRAME, true, 0},
      {S::OFF_REQ, 0, S::OFF_REQ, true, 0},              // finishes its image
      {S::OFF_REQ, EOF_, S::OFF_REQ, true, 0},           // final fragment included
      {S::OFF_REQ, SOF, S::OFF, false, -1},              // next image: it leaves
      {S::OFF_REQ, SOF | EOF_, S::OFF, false, -1},
  };
  for (const Case& c : cases) {
    TestProtocol p;
    TestSession* s = p.add(c.state);
    // Read after add(), which has already counted the session: an OFF_REQ row goes from 1 to 0.
    const int listeners = p.listener_count();
    p.fill(c.flags);
    p.process_consumer();
    const std::string where = std::string(state_name(c.state)) + " flags=" + std::to_string(c.flags);
    EXPECT_EQ(s->state(), c.expected_state) << where;
    EXPECT_EQ(p.tx_queue().contains(s), c.queued) << where;
    EXPECT_EQ(s->writable_requests, c.queued ? 1 : 0) << where;
    EXPECT_EQ(p.listener_count(), listeners + c.listener_change) << where;
    // A Buffer nobody wanted is given back at once; a wanted one is kept.
    EXPECT_EQ(p.q().read_buffer_filled(), c.queued) << where;
  }
}

// A session queued for a Buffer writes it from the start, frame header
// included, whatever it wrote of the previous one.
TEST(ConsumerStepTest, QueuingRestartsTheSessionsWriteAndAsksForItsCallback) {
  TestProtocol p;
  TestSession* s = p.add(StreamingSession::ON_IDLE);
  // Leftovers of an earlier Buffer. If they survived queuing, the write would start at byte 1234
  // and the frame would go out without its header.
  s->set_offset(1234);
  s->set_header_sent(true);
  p.fill(SOF);
  p.process_consumer();
  ASSERT_TRUE(p.tx_queue().contains(s));
  EXPECT_EQ(s->offset(), 0);
  EXPECT_FALSE(s->header_sent());
  EXPECT_EQ(s->writable_requests, 1);
}

TEST(ConsumerStepTest, SessionsInInvalidStatesAreLoggedAndSkipped) {
  struct Case {
    int state;
    const char* text;
  };
  for (const Case c : {Case{StreamingSession::NONE, "in state 0 (NONE) (ignoring)"},
                       Case{7, "in state 7 () (ignoring)"}}) {
    LogCapture logs;
    TestProtocol p;
    TestSession* s = p.add(c.state);
    p.fill(SOF);
    p.fill(EOF_);
    // One call handles both Buffers: when nobody wants the first, it is released and the step goes
    // on to the second.
    p.process_consumer();
    EXPECT_FALSE(p.tx_queue().contains(s));
    EXPECT_EQ(p.q().free_count(), 2) << "both Buffers released, nobody wanted them";
    // One line per Buffer.
    EXPECT_EQ(logs.count_containing("virtual void StreamingProtocol::process_consumer(): Found session", 3), 2);
    EXPECT_EQ(logs.count_containing(c.text, 3), 2);
  }
}

TEST(ConsumerStepTest, OnlyOffSessionsReleaseEveryFilledBufferInOneCall) {
  TestProtocol p;
  p.add(StreamingSession::OFF);
  p.add(StreamingSession::OFF);
  p.fill(SOF);
  p.fill(EOF_);
  p.process_consumer();
  EXPECT_EQ(p.q().free_count(), 2);
  EXPECT_TRUE(p.tx_queue().empty());
}

TEST(ConsumerStepTest, NoSessionsFlushesTheFilledBuffersSilently) {
  LogCapture logs;
  TestProtocol p;
  p.fill(SOF);
  p.fill(0);
  p.process_consumer();
  EXPECT_EQ(p.q().free_count(), 2);
  EXPECT_EQ(logs.count_containing("Tx queue should be empty"), 0);
}

TEST(ConsumerStepTest, ABufferStillBeingWrittenIsNotHandedOutAgain) {
  TestProtocol p;
  TestSession* s = p.add(StreamingSession::ON_REQ);
  p.fill(SOF);
  p.fill(EOF_);
  p.process_consumer();
  ASSERT_TRUE(p.tx_queue().contains(s));
  p.process_consumer();  // the session has not written the first Buffer yet
  // While the Tx queue still holds a session, another pass neither asks again nor touches the
  // second Buffer.
  EXPECT_EQ(s->writable_requests, 1);
  EXPECT_EQ(p.q().free_count(), 0);
  // Written: the next pass hands out the second Buffer.
  p.tx_queue().remove(s);
  // Together with the removal above, this stands for a finished write: the last session leaves the
  // queue, then the Buffer goes back.
  p.q().release_one();
  p.process_consumer();
  // The session joined at the SOF Buffer and is now ON_FRAME, so it takes the EOF_ Buffer that an
  // ON_REQ session would be refused.
  EXPECT_TRUE(p.tx_queue().contains(s));
  EXPECT_EQ(p.q().read_flags(), EOF_);
  EXPECT_EQ(s->writable_requests, 2);
}

TEST(ConsumerStepTest, MixedSessionsAreQueuedInConnectionOrder) {
  TestProtocol p;
  TestSession* idle = p.add(StreamingSession::ON_IDLE);
  p.add(StreamingSession::OFF);
  TestSession* req = p.add(StreamingSession::ON_REQ);
  TestSession* leaving = p.add(StreamingSession::OFF_REQ);
  p.fill(SOF);
  p.process_consumer();
  EXPECT_EQ(p.tx_queue().head(), idle);
  // The OFF session added between the two is passed over and leaves no gap in the links.
  EXPECT_EQ(idle->next(), req);
  EXPECT_EQ(p.tx_queue().tail(), req);
  EXPECT_EQ(leaving->state(), StreamingSession::OFF);
  // Three of the four sessions were counted by add(); the OFF_REQ one left at this SOF.
  EXPECT_EQ(p.listener_count(), 2);
}

TEST(ConsumerStepTest, APendingFaultDropsEveryConnectionAndBufferWithoutDispatching) {
  LogCapture logs;
  TestProtocol p;
  TestSession* s = p.add(StreamingSession::ON_IDLE);
  p.fill(SOF);
  p.fill(EOF_);
  p.q().set_fault_pending(true);
  p.process_consumer();
  // The step clears the flag itself.
  EXPECT_FALSE(p.q().fault_pending());
  EXPECT_EQ(p.q().free_count(), 2);
  EXPECT_FALSE(p.tx_queue().contains(s));
  EXPECT_EQ(s->writable_requests, 0);
  // Without the fault, the SOF Buffer would have moved this session to ON_FRAME, so the unchanged
  // state shows that no Buffer was offered to it.
  EXPECT_EQ(s->state(), StreamingSession::ON_IDLE);
  EXPECT_EQ(logs.count_containing("Tx queue should be empty"), 0);
}

TEST(ConsumerStepTest, StateNames) {
  // Values outside 0 to 5 give an empty string, not null; EXPECT_STREQ tells the two apart. The
  // "state 7 ()" log text above depends on this.
  const char* names[] = {"NONE", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ", "", ""};
  const int states[] = {0, 1, 2, 3, 4, 5, 6, -1};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(state_name(states[i]), names[i]) << states[i];
}

// ---------------------------------------------------------------------------
// Frame transfer format

TEST(FrameFormatTest, HeaderIsMagicThenBigEndianLengthAndNumber) {
  uint8_t h[FRAME_HEADER_SIZE];
  // All eight value bytes differ, so a swapped byte order or swapped fields would show.
  build_frame_header(h, 0x01020304u, 0xA0B0C0D0u);
  const uint8_t expected[] = {'M', 'O', 'v', 'r', 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::memcmp(h, expected, sizeof expected), 0);
}

TEST(FrameFormatTest, WriteTypeFollowsTheBufferFlags) {
  // These are lws write types: 1 is binary, 2 is continuation, and 0x40 is added while more
  // fragments follow. A frame of 3 * 65536 + 5 bytes fills four Buffers and goes out as 0x41,
  // 0x42, 0x42, 2; one that fits a single Buffer goes out as 1.
  EXPECT_EQ(content_write_type(SOF | EOF_), 1);
  EXPECT_EQ(content_write_type(SOF), 0x41);
  EXPECT_EQ(content_write_type(0), 0x42);
  EXPECT_EQ(content_write_type(EOF_), 2);
}

}  // namespace
