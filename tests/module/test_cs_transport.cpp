// The client's request engine: wire bytes, identifiers, resends, reply
// matching, the sender check and throttled logging.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cs_fixture.h"
#include "mvr_log.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// Checks the header of a request and that nothing follows its payload.
void expect_request(const cs_msg& m, uint8_t flags, uint16_t cmd, uint16_t len) {
  EXPECT_EQ(m.key(), 0x42);
  EXPECT_EQ(m.flags(), flags);
  EXPECT_EQ(m.command(), cmd);
  EXPECT_EQ(m.length(), len);
  // Covers the rest of the fixed-size message, so leftovers of an earlier, longer request would
  // show. The ASSERT leaves just this helper at the first such byte; the calling test goes on.
  for (size_t i = CS_HEADER_SIZE + len; i < CS_MSG_SIZE; ++i)
    ASSERT_EQ(m.bytes[i], 0) << "byte " << i << " past the payload";
}

// Builds an acknowledgement by hand for send_raw. The length is merely what the header claims and
// no payload is filled in, so a test can announce 540 bytes or use an identifier that nobody waits
// for.
cs_msg ack(uint16_t status, uint16_t cmd, uint16_t len, uint16_t id) {
  cs_msg m;
  m.clear();
  m.set_ack_header(status, cmd, len, id);
  return m;
}

}  // namespace

using CsTransport = CsFixture;

TEST_F(CsTransport, RequestsCarryExactBytesAndCountingIds) {
  start_local();
  sim->set_reg(0x1234, 0xCAFEBABE);
  int value = 0, status = -1;
  ASSERT_EQ(cs_get_reg_l(0x1234, &value), 1);
  // The value has its top bit set and comes back as a negative int; the cast compares the 32 bits.
  EXPECT_EQ(static_cast<uint32_t>(value), 0xCAFEBABEu);
  ASSERT_EQ(cs_set_reg_l(0x1234, 0x01020304, &status), 1);
  EXPECT_EQ(status, 0);

  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_request(reqs[0], 0x01, GIGE_MSG_READREG_CMD, 4);
  EXPECT_EQ(reqs[0].payload_u32(0), 0x1234u);
  expect_request(reqs[1], 0x01, GIGE_MSG_WRITEREG_CMD, 8);
  EXPECT_EQ(reqs[1].payload_u32(0), 0x1234u);
  EXPECT_EQ(reqs[1].payload_u32(4), 0x01020304u);
  // Identifiers start at 1 for a fresh client, hence 1 and 2 here.
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].req_id(), i + 1);
}

TEST_F(CsTransport, RequestIdWrapsFromFFFFToZero) {
  start_local();
  int v = 0;
  // These exchanges use up identifiers 1 to 65535 (0xFFFF). The next would be 0x10000, which
  // leaves 0 in 16 bits, so 0 is an ordinary identifier after the wrap.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(cs_get_reg_l(0x10, &v), 1) << i;
  sim->clear_requests();
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);  // 65,536th
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].req_id(), 0);
  EXPECT_EQ(reqs[1].req_id(), 1);
}

TEST_F(CsTransport, SilentServerGetsFiveTransmissionsThenFailure) {
  // Five transmissions at 20 ms each end the request after about 100 ms; with the 5 s time-out it
  // would take 25 s.
  use_timeouts(20);
  start_local();
  cssim::SimFaults f;
  f.silent = true;
  sim->set_faults(f);
  int v = 42;
  EXPECT_EQ(cs_get_reg_l(0xE854, &v), 0);
  EXPECT_EQ(v, 42) << "a failed read leaves the value alone";
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 5u);
  // A resend repeats the first transmission byte for byte, identifier included, so a late reply to
  // an earlier one still matches.
  for (const auto& r : reqs) EXPECT_EQ(std::memcmp(r.bytes, reqs[0].bytes, CS_MSG_SIZE), 0);
  // The number in the log counts down: #5 stands for the first time-out and #1 for the last, after
  // which the retries are exhausted.
  for (int t = 5; t >= 1; --t) {
    std::string text = fmtToString(
        "(event_thread) Timeout waiting for Camera Server reply reg: 0xe854 id:1, try #%d", t);
    EXPECT_EQ(logs.count(text, 4), 1) << text;
  }
  EXPECT_EQ(logs.count("(event_thread) retries exhausted", 3), 1);
  EXPECT_EQ(logs.count("(cs_get_reg_from_cs) error reading register e854", 3), 1);

  // The next request still works and takes the next identifier.
  sim->set_faults({});
  sim->clear_requests();
  ASSERT_EQ(cs_get_reg_l(0xE854, &v), 1);
  // The failed request used up identifier 1 because it did go out; compare
  // SendFailureReusesTheIdentifier.
  EXPECT_EQ(sim->requests().at(0).req_id(), 2);
}

TEST_F(CsTransport, ReplyAfterDroppedOnesIsTakenFromAResend) {
  use_timeouts(30);
  start_local();
  cssim::SimFaults f;
  // The replies to the first two transmissions are lost, so the value can come from the third at
  // the earliest.
  f.drop_replies = 2;
  sim->set_faults(f);
  sim->set_reg(0x500, 77);
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x500, &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_GE(sim->request_count(), 3u);  // more only if a reply was slower than the time-out
}

TEST_F(CsTransport, MismatchedAndStrayRepliesAreLoggedAndIgnored) {
  use_timeouts(30);
  start_local();
  // Every reply carries the wrong identifier: the caller keeps waiting
  // through all transmissions, then fails.
  cssim::SimFaults f;
  f.wrong_ack_id = true;
  sim->set_faults(f);
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x600, &v), 0);
  // The simulator answers request 1 with identifier 2. The line can appear once per transmission,
  // so at least one is asked for rather than an exact count.
  EXPECT_GE(logs.count(
                "(event_thread) Ignoring received msg: msg_id(2) does not match send msg_id(1)", 3),
            1);

  // A reply while nothing waits is an unknown async message.
  sim->set_faults({});
  logs.clear();
  // Identifier 999 belongs to no request made here. The log prints the command in hexadecimal, so
  // 81 is the code that other messages show as 129.
  cs_msg stray = ack(0, GIGE_MSG_READREG_ACK, 4, 999);
  ASSERT_TRUE(sim->send_raw(stray.bytes, CS_MSG_SIZE));
  EXPECT_TRUE(logs.wait_for("(event_thread) unknown async message id:999 cmd:81 received", 2s));
  ASSERT_EQ(cs_get_reg_l(0x600, &v), 1);
}

TEST_F(CsTransport, DuplicateRepliesDoNotDisturbTheNextRequest) {
  start_local();
  cssim::SimFaults f;
  f.duplicate = true;
  sim->set_faults(f);
  // The second copy of a reply may come in while the next request is already waiting, and the
  // identifier is what tells them apart. Register and value change in each round: if round 1 took
  // the copy from round 0 it would read 0 instead of 3.
  for (int i = 0; i < 20; ++i) {
    sim->set_reg(0x700 + 4 * i, static_cast<uint32_t>(i * 3));
    int v = -1;
    ASSERT_EQ(cs_get_reg_l(0x700 + 4 * i, &v), 1);
    ASSERT_EQ(v, i * 3) << "a duplicate of the previous reply was taken";
  }
}

TEST_F(CsTransport, RepliesFromAForeignSenderAreDropped) {
  use_timeouts(20);
  start_local();
  cssim::SimFaults f;
  f.foreign_sender = true;
  sim->set_faults(f);
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x800, &v), 0);
  EXPECT_EQ(sim->request_count(), 5u);
  // Neither message may appear: a foreign reply is discarded before its identifier is looked at,
  // so it counts neither as a mismatch nor as a stray. The request just runs through its five
  // transmissions.
  EXPECT_EQ(logs.count_containing("does not match"), 0);
  EXPECT_EQ(logs.count_containing("unknown async"), 0);
}

TEST_F(CsTransport, ShortDatagramsReadAsZeroFilled) {
  start_local();
  // Atomic because the callback runs on the client's thread while the test polls from its own.
  std::atomic<int> calls{0}, got_reg{-1}, got_value{-1};
  struct Ctx {
    std::atomic<int>*c, *r, *v;
  } ctx{&calls, &got_reg, &got_value};
  cs_register_callback(
      [](void* p, int reg, int value) {
        auto* c = static_cast<Ctx*>(p);
        c->r->store(reg);
        c->v->store(value);
        // Counted last: once the test sees calls at 1, the register and the value are already
        // stored.
        c->c->fetch_add(1);
      },
      &ctx);
  // An event of 12 bytes: the register is there, the value is not.
  uint8_t shortev[12] = {0x42, 0, 0x00, 0xC2, 0, 20, 0, 9, 0, 0, 0xE8, 0x54};
  ASSERT_TRUE(sim->send_raw(shortev, sizeof shortev));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  EXPECT_EQ(got_reg.load(), 0xE854);
  // The missing bytes must read as 0, not as whatever an earlier message left in the buffer.
  EXPECT_EQ(got_value.load(), 0);
}

TEST_F(CsTransport, GarbageDatagramsNeverStopTheClient) {
  start_local();
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x900, &v), 1);  // the simulator learns where we are
  std::vector<std::vector<uint8_t>> garbage = {
      {},                                       // empty
      {0xFF},                                   // one byte
      std::vector<uint8_t>(7, 0xAA),            // shorter than a header
      std::vector<uint8_t>(548, 0xFF),          // all ones: unknown reply
      std::vector<uint8_t>(2000, 0x5A),         // longer than a datagram
  };
  // The garbage is queued ahead of the reply to the next request, so that reply is reached only
  // after the client has got through all five datagrams.
  for (const auto& g : garbage) ASSERT_TRUE(sim->send_raw(g.data(), g.size()));
  sim->set_reg(0x900, 5);
  ASSERT_EQ(cs_get_reg_l(0x900, &v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(CsTransport, ReadStatusAndAcknowledgementCodes) {
  start_local();
  sim->set_reg(0xA000, 0x11223344);
  int v = 9, status = -1;

  // An error status fails the read and leaves the value alone.
  cssim::SimFaults f;
  f.error_status = 0x8006;
  sim->set_faults(f);
  EXPECT_EQ(cs_get_reg_l(0xA000, &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(logs.count("(cs_get_reg_from_cs) received error 0x8006 in response to GIGE_MSG_READREG_CMD", 6), 1);
  EXPECT_EQ(logs.count("(cs_get_reg_from_cs) error reading register a000", 3), 1);
  // A refused write reports the Camera Server's status.
  EXPECT_EQ(cs_set_reg_l(0xA000, 1, &status), 0);
  EXPECT_EQ(status, 0x8006);

  // Only the low byte of the acknowledgement code counts.
  f = {};
  // The low byte of 0x1281 is 0x81, or 129, which a read expects. A write expects 131 (0x83), so
  // the same code makes the write below fail.
  f.ack_code = 0x1281;
  sim->set_faults(f);
  EXPECT_EQ(cs_get_reg_l(0xA000, &v), 1);
  EXPECT_EQ(v, 0x11223344);
  // A write answered with a read acknowledgement: status 1.
  EXPECT_EQ(cs_set_reg_l(0xA000, 1, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(logs.count("(cs_set_reg_l) received invalid command type:129 expected GIGE_MSG_WRITEREG_ACK:131", 3), 1);

}

TEST_F(CsTransport, WriteWithoutReplyReportsStatusZero) {
  use_timeouts(10);
  start_local();
  cssim::SimFaults f;
  f.silent = true;
  sim->set_faults(f);
  int status = -1;
  EXPECT_EQ(cs_set_reg_l(0xB000, 1, &status), 0);
  // The -1 is overwritten with 0 although the write failed, so a status of 0 does not mean
  // success; callers have to look at the return value.
  EXPECT_EQ(status, 0);
}

TEST_F(CsTransport, NullOutputsAreRefusedWithoutSending) {
  start_local();
  EXPECT_EQ(cs_get_reg_l(1, nullptr), 0);
  EXPECT_EQ(logs.count("(cs_get_reg_l) NULL pointer in parameters", 3), 1);
  EXPECT_EQ(sim->request_count(), 0u);
}

TEST_F(CsTransport, FailureMessagesAreThrottledAndResumeAfterSuccess) {
  start_local();
  // With the Camera Server gone every send fails at once.
  sim->stop();
  int v = 0;
  // A failed send ends the request without waiting for time-outs; otherwise 60 requests of five 5
  // s waits would take 25 minutes.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(cs_get_reg_l(0xC0, &v), 0);
  // Two of the messages are throttled and leave 49 lines for 60 failures, while "error sending
  // message:" is logged for all 60.
  EXPECT_EQ(logs.count("(cs_get_reg_from_cs) error reading register 00c0", 3), 49);
  EXPECT_EQ(logs.count_containing("(event_thread) error sending message:"), 60);
  EXPECT_EQ(logs.count_containing("(event_thread) error sending, errno:"), 49);

  // A reply resets the counters; the next failure is reported again.
  ASSERT_TRUE(sim->start());
  ASSERT_EQ(cs_get_reg_l(0xC0, &v), 1);
  sim->stop();
  logs.clear();
  EXPECT_EQ(cs_get_reg_l(0xC0, &v), 0);
  // Without the reset this failure would still fall under the throttling and leave no line.
  EXPECT_EQ(logs.count("(cs_get_reg_from_cs) error reading register 00c0", 3), 1);
}

TEST_F(CsTransport, SendFailureReusesTheIdentifier) {
  start_local();
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);  // id 1
  sim->stop();
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 0);  // id 2, never sent
  ASSERT_TRUE(sim->start());
  sim->clear_requests();
  ASSERT_EQ(cs_get_reg_l(0x10, &v), 1);
  // Identifier 2 was given to the request that could not be sent. As it never reached the server,
  // the next request takes it again and the server sees no gap.
  EXPECT_EQ(sim->requests().at(0).req_id(), 2);
}

TEST_F(CsTransport, ConcurrentCallersQueueAndEachGetsItsOwnReply) {
  start_local();
  constexpr int kThreads = 4, kEach = 150;
  // Each thread reads its own register with its own value, 1000 to 1003, so a reply handed to the
  // wrong caller shows up as a wrong number.
  for (int t = 0; t < kThreads; ++t) sim->set_reg(0x4000 + 4 * t, static_cast<uint32_t>(1000 + t));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        int v = 0;
        if (cs_get_reg_l(0x4000 + 4 * t, &v) != 1 || v != 1000 + t) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Exactly 600 requests: the 5 s time-out leaves room for callers to queue without a resend.
  EXPECT_EQ(sim->request_count(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(CsTransport, StoppingWakesACallerWaitingForAReply) {
  start_local();  // 5 s reply time-out: only the stop can end the wait soon
  cssim::SimFaults f;
  f.silent = true;
  sim->set_faults(f);
  std::atomic<int> result{-1};
  std::thread caller([&] {
    int v = 0;
    result.store(cs_get_reg_l(0x10, &v));
  });
  // The stop must come while the caller is really waiting, so the test goes on only when the
  // request has reached the simulator.
  ASSERT_TRUE(sim->wait_for_requests(1, 2s));
  auto t0 = std::chrono::steady_clock::now();
  cs_destroy();
  caller.join();
  EXPECT_EQ(result.load(), 0);
  // Well below a single 5 s time-out, so the wait cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 0);
  EXPECT_GE(logs.count("(cs_send_msg_get_ack) CS work thread exiting", 3), 1);
}

TEST_F(CsTransport, EventThreadWithoutSignalDescriptorFailsExchangesAtOnce) {
  cs_settings s = cs_get_settings();
  // Has to be set before cs_init, which starts the event thread that reads it.
  s.fail_signalfd = true;
  cs_set_settings(s);
  // cs_init still reports success: the descriptor fails later, in the event thread, and shows up
  // in the log and in failing requests.
  ASSERT_EQ(cs_init(0, 0), 1);
  ASSERT_TRUE(logs.wait_for("(event_thread) signalfd failed 24(Too many open files)", 2s));
  int v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cs_get_reg_l(0x10, &v), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(sim->request_count(), 0u);
}

TEST_F(CsTransport, BlockExchangeChecksTheAcknowledgement) {
  start_local();
  uint8_t buf[16];
  // A reply whose length says more than the request asked for (16 bytes
  // and the address echo): the copy stops at the buffer, with a warning.
  cssim::SimFaults f;
  // Drops the simulator's own answer to the first transmission, so the reply made by the hook is
  // the one the client gets.
  f.drop_replies = 1;
  sim->set_faults(f);
  sim->set_request_hook([this](const cs_msg& request) {
    // Carries the identifier of the request, as the client would otherwise ignore it before
    // looking at the length.
    cs_msg reply = ack(0, GIGE_MSG_READMEM_ACK, 540, request.req_id());
    sim->send_raw(reply.bytes, CS_MSG_SIZE);
  });
  // The result is the 16 bytes asked for, not the 540 announced. The 20 in the warning is those 16
  // plus 4 for the address echo.
  EXPECT_EQ(cs_read_array(GIGE_REG_SERIAL_NUM, buf, 16), 16);
  EXPECT_EQ(logs.count("cs_send_msg: Response length (540) > recv_buf_len (20)", 4), 1);
  // The hook goes first, so that the next reply is the simulator's own with the changed
  // acknowledgement code.
  sim->set_request_hook(nullptr);
  // A reply with another acknowledgement code than the request's.
  f = {};
  f.ack_code = GIGE_MSG_WRITEMEM_ACK;
  sim->set_faults(f);
  EXPECT_EQ(cs_read_array(GIGE_REG_SERIAL_NUM, buf, 16), 0);
  EXPECT_EQ(logs.count("(cs_send_msg) received invalid command type:135 expected GIGE_MSG_READREG_ACK:133", 3), 1);
}

TEST_F(CsTransport, InetTransportExchangesWithTheServersUdpPort) {
  ASSERT_EQ(cs_init(0x7F000001, static_cast<uint16_t>(sim->udp_port())), 1);
  sim->set_reg(0x44, 1234);
  int v = 0;
  ASSERT_EQ(cs_get_reg_l(0x44, &v), 1);
  EXPECT_EQ(v, 1234);
}

TEST_F(CsTransport, InetRepliesFromAnotherPortAreDropped) {
  use_timeouts(20);
  ASSERT_EQ(cs_init(0x7F000001, static_cast<uint16_t>(sim->udp_port())), 1);
  cssim::SimFaults f;
  f.foreign_sender = true;
  sim->set_faults(f);
  int v = 0;
  EXPECT_EQ(cs_get_reg_l(0x44, &v), 0);
  // As on the local socket, a dropped reply does not end the wait, so the request is sent five
  // times before it fails.
  EXPECT_EQ(sim->request_count(), 5u);
}
