// Camera Server client: text and block registers, read and written as
// blocks of register space with fixed lengths and copy rules.
#include <algorithm>
#include <cstring>

#include "mv_cs_internal.h"
#include "mvr_log.h"

namespace {

// Largest data_len either operation accepts: the payload minus the address.
constexpr uint16_t kMaxDataLen = CS_BLOCK_DATA_MAX;  // 536

// The registers each operation accepts, taken from the register table.
constexpr auto kReadTable = cs_registers_where<cs_reg_block_readable>();
constexpr auto kWriteTable = cs_registers_where<cs_reg_block_writable>();

// Reply payload of the last exchange (address echo, then the data). One per
// thread: the worker's two lanes may each run an array operation (a load
// and a store), and no lock may be held across an exchange.
thread_local uint8_t cs_array_buf[CS_PAYLOAD_SIZE];

template <size_t N>
const CsRegisterInfo* find_in(const std::array<CsRegisterInfo, N>& table, int address) {
  for (const auto& e : table)
    if (e.address == address) return &e;
  return nullptr;
}

// Bytes asked of the Camera Server: the register's length, or the caller's
// for a register read as long as it is asked.
uint16_t read_count(const CsRegisterInfo& e, uint16_t data_len) {
  return e.copy == CsReadCopy::AS_ASKED ? data_len : static_cast<uint16_t>(e.length);
}

// Copies the reply data (after the address echo) into the caller's buffer
// by the register's rule. `n` counts the reply payload bytes received.
int copy_out(const CsRegisterInfo& e, int n, uint8_t* out, uint16_t data_len) {
  const uint8_t* data = cs_array_buf + 4;
  if (e.copy == CsReadCopy::AS_RECEIVED || e.copy == CsReadCopy::AS_ASKED) {
    if (n <= 4) return n - 4;
    // Never more than the caller said its buffer holds.
    int count = std::min(n - 4, static_cast<int>(data_len));
    std::memcpy(out, data, static_cast<size_t>(count));
    return count;
  }
  // Text and fixed copies take the register's whole length; what a short
  // reply did not carry reads as zero.
  std::memset(cs_array_buf + std::max(n, 0), 0, sizeof cs_array_buf - static_cast<size_t>(std::max(n, 0)));
  int count = std::min(e.length, static_cast<int>(data_len));
  std::memcpy(out, data, static_cast<size_t>(count));
  if (e.copy == CsReadCopy::TEXT) out[data_len - 1] = 0;
  return count;
}

}  // namespace

int cs_read_array(int reg, void* buf, uint16_t data_len) {
  static constexpr const char* kName = "cs_read_array";
  if (data_len == 0 || data_len > kMaxDataLen || !buf) {
    cs_log(mv_log::ERR, fmtToString("%s: sanity check failed. data_len = %u", kName, data_len));
    return -1;
  }
  const CsRegisterInfo* e = find_in(kReadTable, reg);
  if (!e) {
    cs_log(mv_log::ERR, fmtToString("%s: Invalid array (%d)", kName, reg));
    return -1;
  }
  if (e->length_name && e->length != data_len)
    cs_log(mv_log::WARN, fmtToString("%s: %s data_len (%u) is wrong.", kName, e->length_name, data_len));
  const uint16_t count = read_count(*e, data_len);
  std::memset(cs_array_buf, 0, sizeof cs_array_buf);
  cs_msg req = cs_make_block_read(static_cast<uint32_t>(reg), count);
  int n = cs_exchange_block(req, GIGE_MSG_READMEM_ACK, cs_array_buf, static_cast<uint16_t>(count + 4));
  if (n <= 0) return n;
  return copy_out(*e, n, static_cast<uint8_t*>(buf), data_len);
}

int cs_write_array(int reg, const void* data, uint16_t data_len) {
  static constexpr const char* kName = "cs_write_array";
  if (!data) {
    cs_log(mv_log::ERR, fmtToString("%s: NULL pointer passed to function.", kName));
    return -1;
  }
  if (data_len == 0 || data_len > kMaxDataLen) {
    cs_log(mv_log::ERR, fmtToString("%s: Invalid data len (0x%x).", kName, data_len));
    return -1;
  }
  const CsRegisterInfo* e = find_in(kWriteTable, reg);
  if (!e) {
    cs_log(mv_log::ERR, fmtToString("%s: Invalid update (%d)", kName, reg));
    return -1;
  }
  if (data_len > e->length) {
    cs_log(mv_log::WARN, fmtToString("%s: Register 0x%04x data_len (%u) is wrong.", kName, reg, data_len));
    return -1;
  }
  cs_msg req = cs_make_block_write(static_cast<uint32_t>(reg), data, data_len);
  int ok = cs_exchange_block(req, GIGE_MSG_WRITEMEM_ACK, nullptr, 0);
  return ok == 1 ? data_len : 0;
}
