// Text and block registers: lengths asked, copy rules, refused arguments.
#include <cstring>
#include <vector>

#include "cs_fixture.h"
#include "mvr_log.h"

namespace {

// Bytes count up from base and wrap at 256, so neighbours differ and a shifted copy shows up:
// filled(64, 'a') runs from 97 to 160.
std::vector<uint8_t> filled(size_t n, uint8_t base) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(base + i);
  return v;
}

}  // namespace

using CsArray = CsFixture;

// One read and what must come of it. data_len is the caller's length, count_asked what goes out in
// the request: for 0x00D8 a data_len of 20 still asks for 16, returns 16 and logs the warning.
struct ReadCase {
  int reg;
  uint16_t data_len;
  uint16_t count_asked;  // byte count in the request
  int result;
  const char* warning;   // level-4 length message, or nullptr
};

TEST_F(CsArray, ReadsAskTheRegistersCountAndReturnByItsCopyRule) {
  start_local();
  const ReadCase cases[] = {
      {0x00D8, 16, 16, 16, nullptr},                                             // serial: as received
      {0x00D8, 20, 16, 16, "cs_read_array: GIGE_REG_SERIAL_NUM data_len (20) is wrong."},
      {0x0088, 40, 32, 32, "cs_read_array: GIGE_REG_MODEL_NAME data_len (40) is wrong."},
      {0xC2BC, 32, 31, 31, "cs_read_array: GIGE_REG_COMMENT data_len (32) is wrong."},
      {0xC320, 32, 32, 32, nullptr},                                             // SSID: text
      {0xA02C, 64, 64, 64, nullptr},                                             // NTP: text
      {0xC104, 32, 32, 32, nullptr},                                             // metadata: fixed
      {0xC204, 536, 512, 512, nullptr},  // fixed, length not checked
      {0xC2B0, 100, 100, 100, nullptr},                                          // count from the caller
      {0xC2B0, 536, 536, 536, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmtToString("reg 0x%04x data_len %u", c.reg, c.data_len));
    // Requests and logs are emptied for each row, so the counts and requests()[0] below belong to
    // this read alone.
    sim->clear_requests();
    logs.clear();
    std::vector<uint8_t> buf(c.data_len, 0xEE);
    EXPECT_EQ(cs_read_array(c.reg, buf.data(), c.data_len), c.result);
    ASSERT_EQ(sim->request_count(), 1u);
    const cs_msg req = sim->requests()[0];
    EXPECT_EQ(req.flags(), 0x11);
    EXPECT_EQ(req.command(), GIGE_MSG_READMEM_CMD);
    EXPECT_EQ(req.length(), 8);
    EXPECT_EQ(req.payload_u32(0), static_cast<uint32_t>(c.reg));
    // The 8 payload bytes are a 4-byte register address, two zero bytes and the 2-byte count.
    EXPECT_EQ(req.u16(CS_OFF_PAYLOAD + 4), 0);
    EXPECT_EQ(req.u16(CS_OFF_PAYLOAD + 6), c.count_asked);
    // Matches the part common to the length warnings, so a row with nullptr also proves that none
    // was logged, as for 0xC204, where 536 is given and 512 asked.
    EXPECT_EQ(logs.count_containing("data_len ("), c.warning ? 1 : 0);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning, 4), 1);
    }
    std::vector<uint8_t> expect = sim->block(c.reg);
    expect.resize(c.count_asked);
    // The last byte is left out because a text register may end in a terminator where the
    // simulator holds data: a result of 32 compares 31 bytes. A row with result 0 would wrap the
    // size, so such reads need a test of their own.
    EXPECT_EQ(std::memcmp(buf.data(), expect.data(), std::min<size_t>(c.result, c.count_asked) - 1), 0);
  }
}

TEST_F(CsArray, TextRegisterIsAlwaysTerminated) {
  start_local();
  // All 32 bytes are filled, leaving no room for a terminator; the read has to give up the last
  // one, so 31 letters come back.
  sim->set_block(GIGE_REG_WIFI_SSID, std::vector<uint8_t>(32, 'S'));
  char buf[32];
  ASSERT_EQ(cs_read_array(GIGE_REG_WIFI_SSID, buf, 32), 32);
  EXPECT_EQ(buf[31], 0);
  EXPECT_EQ(std::string(buf), std::string(31, 'S'));
}

TEST_F(CsArray, ShortReplyLeavesZerosOrFails) {
  start_local();
  cssim::SimFaults f;
  f.error_status = GEV_STATUS_INVALID_ADDRESS;  // answered with the address echo only
  sim->set_faults(f);
  uint8_t buf[64];
  // Filled with a non-zero value so that the zeros checked below can only come from the read.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(cs_read_array(GIGE_REG_SERIAL_NUM, buf, 16), 0) << "as received: no data is failure";
  EXPECT_EQ(cs_read_array(GIGE_REG_NTP_SERVER, buf, 64), 64) << "text: whole length, zero-filled";
  for (int i = 0; i < 64; ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST_F(CsArray, RefusedReadsSendNothing) {
  start_local();
  uint8_t buf[600];
  // 0xC2C4 is the 49860 of the logged message, which prints the register in decimal.
  EXPECT_EQ(cs_read_array(0xC2C4, buf, 64), -1);  // write-only block
  EXPECT_EQ(logs.count("cs_read_array: Invalid array (49860)", 3), 1);
  EXPECT_EQ(cs_read_array(0x00D8, buf, 0), -1);
  // One more than 536, the longest read that succeeds in the table test. The buffer holds 600, so
  // the length alone is at fault.
  EXPECT_EQ(cs_read_array(0x00D8, buf, 537), -1);
  EXPECT_EQ(cs_read_array(0x00D8, nullptr, 16), -1);
  EXPECT_EQ(logs.count("cs_read_array: sanity check failed. data_len = 537", 3), 1);
  EXPECT_EQ(sim->request_count(), 0u);
}

TEST_F(CsArray, WritesSendTheDataAndRefuseTooLong) {
  start_local();
  const auto data = filled(64, 'a');
  // The source holds 64 bytes, so 33 is refused for the register's sake, not for want of data.
  EXPECT_EQ(cs_write_array(GIGE_REG_IMAGE_TAG, data.data(), 33), -1);
  EXPECT_EQ(logs.count("cs_write_array: Register 0xc29c data_len (33) is wrong.", 4), 1);
  EXPECT_EQ(cs_write_array(0x00D8, data.data(), 10), -1);  // readable only
  EXPECT_EQ(logs.count("cs_write_array: Invalid update (216)", 3), 1);
  EXPECT_EQ(cs_write_array(GIGE_REG_IMAGE_TAG, nullptr, 10), -1);
  EXPECT_EQ(cs_write_array(GIGE_REG_IMAGE_TAG, data.data(), 0), -1);
  EXPECT_EQ(logs.count("cs_write_array: Invalid data len (0x0).", 3), 1);
  // Checked before the first valid write, which also makes that write's request the one at index 0
  // below.
  EXPECT_EQ(sim->request_count(), 0u);

  EXPECT_EQ(cs_write_array(GIGE_REG_IMAGE_TAG, data.data(), 10), 10);
  const cs_msg req = sim->requests().at(0);
  EXPECT_EQ(req.flags(), 0x11);
  EXPECT_EQ(req.command(), GIGE_MSG_WRITEMEM_CMD);
  // 4 address bytes and 10 data bytes; the length is not rounded up to a multiple of 4.
  EXPECT_EQ(req.length(), 14);
  EXPECT_EQ(req.payload_u32(0), static_cast<uint32_t>(GIGE_REG_IMAGE_TAG));
  EXPECT_EQ(std::memcmp(req.payload() + 4, data.data(), 10), 0);
  // Index 14 is the first byte after the 14 counted ones.
  EXPECT_EQ(req.payload()[14], 0);
  auto stored = sim->block(GIGE_REG_IMAGE_TAG);
  EXPECT_EQ(std::memcmp(stored.data(), data.data(), 10), 0);

  // The temporary vector lives until the whole expression ends, so its data stays valid during the
  // call.
  EXPECT_EQ(cs_write_array(0xC590, filled(512, 0).data(), 512), 512);
}

TEST_F(CsArray, UnacknowledgedWriteReturnsZero) {
  use_timeouts(5);
  start_local();
  cssim::SimFaults f;
  // The simulator gives no answer, so the write runs into its timeout. It then returns 0, which a
  // caller can tell from the -1 of a write refused before sending.
  f.silent = true;
  sim->set_faults(f);
  const auto data = filled(16, 'x');
  EXPECT_EQ(cs_write_array(GIGE_REG_USER_DEF_NAME, data.data(), 16), 0);
  EXPECT_EQ(logs.count("(cs_send_msg) error reading GIGE_REG_SENSOR_TYPE", 3), 1);
}
