// Camera Server datagrams built by their named constructors: the header and
// payload bytes of each kind, what a constructor does with data that does
// not fit, and that the simulator's request check accepts every request the
// client builds (both sides share these constructors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cs_sim_protocol.h"
#include "mv_cs_packet.h"
#include "mv_cs_regs.h"

namespace {

// Offsets count from the start of the datagram, header included, so payload checks add
// CS_HEADER_SIZE. Nothing bounds the range: from + n must stay within the message.
std::vector<uint8_t> bytes_of(const cs_msg& m, size_t from, size_t n) {
  return std::vector<uint8_t>(m.bytes + from, m.bytes + from + n);
}

// Every byte past the announced payload is zero.
void expect_zero_past_length(const cs_msg& m) {
  // length() leaves the header out, hence the offset. A failed ASSERT_EQ returns from this helper
  // only; the calling test runs on.
  for (size_t i = CS_HEADER_SIZE + m.length(); i < CS_MSG_SIZE; ++i)
    ASSERT_EQ(m.bytes[i], 0) << "byte " << i;
}

std::vector<uint8_t> data_of(size_t n) {
  std::vector<uint8_t> d(n);
  // Counting from 1 makes the first byte differ from zero fill. Values wrap at 256, so d[255] is 0
  // and d[256] is 1 again.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i + 1);
  return d;
}

// The expected fields are plain numbers in the table, so a changed protocol constant shows up as a
// failure instead of moving both sides of the comparison.
struct RequestCase {
  const char* what;
  cs_msg msg;
  uint8_t flags;
  uint16_t command;
  uint16_t length;
  std::vector<uint8_t> payload;  // the first `length` payload bytes
};

std::vector<RequestCase> request_cases() {
  // The first and last entries name the same register with different values, so the three-pair
  // case fails if pairs are merged or reordered. The middle entry doubles as the single write.
  const CsRegWrite three[] = {{0xC58C, 2}, {0xC100, 0xDEADBEEF}, {0xC58C, 0}};
  // Three bytes give a block write length of 4 + 3 = 7: the length is not rounded up to a whole
  // word.
  const std::vector<uint8_t> text = {'c', 'a', 'm'};
  return {
      {"read", cs_make_read_request(0xE854), 0x01, 0x0080, 4, {0x00, 0x00, 0xE8, 0x54}},
      {"write one", cs_make_write_request(three + 1, 1), 0x01, 0x0082, 8,
       {0x00, 0x00, 0xC1, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
      {"write three in order", cs_make_write_request(three, 3), 0x01, 0x0082, 24,
       {0, 0, 0xC5, 0x8C, 0, 0, 0, 2, 0, 0, 0xC1, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0xC5, 0x8C, 0, 0, 0, 0}},
      {"block read", cs_make_block_read(0xC2B0, 100), 0x11, 0x0084, 8, {0, 0, 0xC2, 0xB0, 0, 0, 0, 100}},
      {"block write", cs_make_block_write(0xC29C, text.data(), text.size()), 0x11, 0x0086, 7,
       {0, 0, 0xC2, 0x9C, 'c', 'a', 'm'}},
  };
}

}  // namespace

TEST(CsPacket, RequestsCarryTheirHeaderAndPayload) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.msg.key(), CS_MSG_KEY);
    EXPECT_EQ(c.msg.flags(), c.flags);
    EXPECT_EQ(c.msg.command(), c.command);
    EXPECT_EQ(c.msg.length(), c.length);
    EXPECT_EQ(c.msg.req_id(), 0) << "filled in when the request is posted";
    EXPECT_EQ(bytes_of(c.msg, CS_HEADER_SIZE, c.length), c.payload);
    expect_zero_past_length(c.msg);
  }
}

// The simulator refuses a request whose key, flags or length disagree with
// its code; so a request the client builds wrong would never be answered.
TEST(CsPacket, TheSimulatorAcceptsEveryRequestTheClientBuilds) {
  // One model answers all four requests, so what the two writes stored can be read back after the
  // loop.
  cssim::RegisterModel model;
  const CsRegWrite pair{0xC100, 5};
  const std::vector<uint8_t> tag = {'t', 'a', 'g'};
  const cs_msg requests[] = {
      cs_make_read_request(GIGE_REG_CAMERA_STATE),
      cs_make_write_request(&pair, 1),
      cs_make_block_read(GIGE_REG_SERIAL_NUM, 16),
      cs_make_block_write(GIGE_REG_IMAGE_TAG, tag.data(), tag.size()),
  };
  // Starting at 1 keeps an id left at zero from passing. The last check in the loop advances it,
  // so the requests go out as 1 to 4.
  uint16_t id = 1;
  for (cs_msg req : requests) {
    SCOPED_TRACE(req.command());
    req.set_req_id(id);
    const cssim::Answer a = cssim::answer_request(model, req, CS_MSG_SIZE, cssim::Policy{});
    EXPECT_EQ(a.reply.status(), GEV_STATUS_SUCCESS);
    EXPECT_EQ(a.reply.command(), cssim::ack_code_for(req.command()));
    EXPECT_EQ(a.reply.ack_id(), id++);
  }
  // The reply alone would not prove a write took effect. Finding 'g' at index 2 also shows that
  // the four address bytes are not stored as data.
  EXPECT_EQ(model.reg(0xC100), 5u);
  EXPECT_EQ(model.block(GIGE_REG_IMAGE_TAG)[2], 'g');
}

TEST(CsPacket, DataThatDoesNotFitIsCutAndTheLengthSaysSo) {
  // 600 must stay above CS_BLOCK_DATA_MAX: otherwise nothing is cut, and the expected range below
  // would run past the end of big.
  const std::vector<uint8_t> big = data_of(600);
  const cs_msg write = cs_make_block_write(0xC590, big.data(), big.size());
  EXPECT_EQ(write.length(), 4 + CS_BLOCK_DATA_MAX);
  EXPECT_EQ(bytes_of(write, CS_HEADER_SIZE + 4, CS_BLOCK_DATA_MAX),
            std::vector<uint8_t>(big.begin(), big.begin() + CS_BLOCK_DATA_MAX));

  std::vector<CsRegWrite> pairs(CS_WRITE_PAIRS_MAX + 5, CsRegWrite{0x10, 1});
  // Marks the last pair that fits. Each pair takes 8 bytes, so it must appear at payload offset 8
  // * (CS_WRITE_PAIRS_MAX - 1), with the five pairs after it dropped.
  pairs[CS_WRITE_PAIRS_MAX - 1] = {0xAB, 0xCD};
  const cs_msg writes = cs_make_write_request(pairs.data(), pairs.size());
  EXPECT_EQ(writes.length(), 8 * CS_WRITE_PAIRS_MAX);
  EXPECT_EQ(writes.payload_u32(8 * (CS_WRITE_PAIRS_MAX - 1)), 0xABu);
  EXPECT_EQ(writes.payload_u32(8 * (CS_WRITE_PAIRS_MAX - 1) + 4), 0xCDu);

  // No data at all: the address alone.
  const cs_msg empty = cs_make_block_write(0xC29C, nullptr, 10);
  // The claimed size of 10 is ignored when the pointer is null: the length is 4, not 14.
  EXPECT_EQ(empty.length(), 4);
  expect_zero_past_length(empty);
}

TEST(CsPacket, AnswersCarryStatusCodeIdAndPayload) {
  const cs_msg ack = cs_make_ack(GEV_STATUS_ACCESS_DENIED, GIGE_MSG_WRITEREG_ACK, 0x1234);
  // Four big-endian 16-bit fields: status 0x8006, code 0x0083, length 0, id 0x1234.
  EXPECT_EQ(bytes_of(ack, 0, 8), (std::vector<uint8_t>{0x80, 0x06, 0x00, 0x83, 0x00, 0x00, 0x12, 0x34}));
  expect_zero_past_length(ack);

  const cs_msg read = cs_make_read_ack(0, 7, 0xCAFEF00D);
  EXPECT_EQ(read.command(), GIGE_MSG_READREG_ACK);
  EXPECT_EQ(read.ack_low(), 0x81);
  EXPECT_EQ(read.length(), 4);
  EXPECT_EQ(read.payload_u32(0), 0xCAFEF00Du);

  // One byte too many, so the address and the data kept fill the payload exactly and the
  // datagram's last byte is the last one that fits.
  const std::vector<uint8_t> data = data_of(CS_BLOCK_DATA_MAX + 1);
  const cs_msg block = cs_make_block_ack(0, GIGE_MSG_READMEM_ACK, 9, 0xC204, data.data(), data.size());
  EXPECT_EQ(block.length(), CS_PAYLOAD_SIZE);
  EXPECT_EQ(block.payload_u32(0), 0xC204u) << "address echo";
  EXPECT_EQ(block.bytes[CS_HEADER_SIZE + 4], 1);
  EXPECT_EQ(block.bytes[CS_MSG_SIZE - 1], data[CS_BLOCK_DATA_MAX - 1]);

  const cs_msg echo = cs_make_block_ack(GEV_STATUS_WRITE_PROTECT, GIGE_MSG_WRITEMEM_ACK, 9, 0xC204, nullptr, 0);
  EXPECT_EQ(echo.length(), 4);
  EXPECT_EQ(echo.status(), GEV_STATUS_WRITE_PROTECT);
}

TEST(CsPacket, EventRoundTrip) {
  const cs_msg ev = cs_make_event(0xFFFE, 0xE854, 0x80000001, 0x0102030405060708ull);
  EXPECT_EQ(ev.key(), CS_MSG_KEY);
  EXPECT_EQ(ev.flags(), 0);
  EXPECT_EQ(ev.command(), GIGE_MSG_EVENTDATA_CMD);
  EXPECT_EQ(ev.length(), CS_EVENT_PAYLOAD_LEN);
  // This offset is from the start of the datagram, so no header size is added. Eight different
  // bytes make any swap in the timestamp visible.
  EXPECT_EQ(bytes_of(ev, CS_OFF_EVENT_TIMESTAMP, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  expect_zero_past_length(ev);
  const CsEvent e = cs_read_event(ev);
  EXPECT_EQ(e.id, 0xFFFE);
  EXPECT_EQ(e.reg, 0xE854);
  EXPECT_EQ(e.value, 0x80000001u);

  // The register field is 16 bits wide.
  EXPECT_EQ(cs_read_event(cs_make_event(1, 0x1E854, 0, 0)).reg, 0xE854);
  // A short datagram reads as zeros past what it carried.
  cs_msg cut = ev;
  // The first 12 bytes stay, header and announced length among them; the value lies beyond and
  // must read as zero.
  std::memset(cut.bytes + 12, 0, CS_MSG_SIZE - 12);
  EXPECT_EQ(cs_read_event(cut).value, 0u);
}

TEST(CsPacket, BlockReadCountRoundTrip) {
  // Unlike block data, the count is not cut to what one datagram holds: even 0xFFFF comes back
  // unchanged.
  for (uint16_t count : {uint16_t{1}, uint16_t{512}, uint16_t{536}, uint16_t{0xFFFF}})
    EXPECT_EQ(cs_block_read_count(cs_make_block_read(0xC2B0, count)), count);
}
