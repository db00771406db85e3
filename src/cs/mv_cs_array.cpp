// Camera Server client: text and block registers, read and written as
// blocks of register space with fixed lengths and copy rules.
#include <algorithm>
#include <cstring>

#include "mv_cs_internal.h"
#include "mvr_log.h"

namespace {

// Largest data_len either operation accepts: the payload minus the address.
constexpr uint16_t kMaxDataLen = CS_PAYLOAD_SIZE - 4;  // 536

enum class Copy { AS_RECEIVED, TEXT, FIXED };

struct ReadEntry {
  int address;
  const char* length_name;  // named in the length warning; nullptr: length not checked
  int length;               // register length; 0: as many bytes as the caller asks
  Copy copy;
};

// Readable registers. The byte count asked of the Camera Server is the
// register length; the longest reply payload taken is that plus the
// 4-byte address echo.
constexpr ReadEntry kReadTable[] = {
    {0x0048, "GIGE_REG_MAN_NAME_B_LEN", 32, Copy::AS_RECEIVED},
    {0x0068, "GIGE_REG_MODEL_NAME", 32, Copy::AS_RECEIVED},
    {0x0088, "GIGE_REG_MODEL_NAME", 32, Copy::AS_RECEIVED},
    {0x00A8, "GIGE_REG_MAN_INFO_B_LEN", 48, Copy::AS_RECEIVED},
    {0x00D8, "GIGE_REG_SERIAL_NUM", 16, Copy::AS_RECEIVED},
    {0x00E8, "GIGE_REG_USER_DEF_NAME", 16, Copy::AS_RECEIVED},
    {0xA02C, "GIGE_REG_NTP_SERVER", 64, Copy::TEXT},
    {0xC104, "GIGE_REG_FRAME_METADATA", 32, Copy::FIXED},
    {0xC204, nullptr, 512, Copy::FIXED},
    {0xC240, nullptr, 512, Copy::FIXED},
    {0xC29C, "GIGE_REG_IMAGE_TAG", 32, Copy::TEXT},
    {0xC2B0, nullptr, 0, Copy::AS_RECEIVED},
    {0xC2BC, "GIGE_REG_COMMENT", 31, Copy::AS_RECEIVED},
    {0xC320, "GIGE_REG_WIFI_SSID", 32, Copy::TEXT},
    {0xC340, "GIGE_REG_WIFI_PASSPHRASE", 64, Copy::TEXT},
    {0xC388, nullptr, 512, Copy::FIXED},
    {0xE948, "GIGE_REG_BOOTLOADER_VER", 32, Copy::AS_RECEIVED},
    {0xE94C, "GIGE_REG_SENSOR_VER", 16, Copy::AS_RECEIVED},
};

struct WriteEntry {
  int address;
  uint16_t max_len;
};

constexpr WriteEntry kWriteTable[] = {
    {0x00E8, 16}, {0xA02C, 64}, {0xC29C, 32},  {0xC2BC, 31},
    {0xC2C4, 64}, {0xC320, 32}, {0xC340, 64}, {0xC590, 512},
};

// Request payload out, reply payload back. Only one array operation runs at
// a time (the register protocol on the service thread), hence no lock.
uint8_t cs_array_buf[CS_PAYLOAD_SIZE];

const ReadEntry* find_read(int address) {
  for (const auto& e : kReadTable)
    if (e.address == address) return &e;
  return nullptr;
}

const WriteEntry* find_write(int address) {
  for (const auto& e : kWriteTable)
    if (e.address == address) return &e;
  return nullptr;
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Copies the reply data (after the address echo) into the caller's buffer
// by the register's rule. `n` counts the reply payload bytes received.
int copy_out(const ReadEntry& e, int n, uint8_t* out, uint16_t data_len) {
  const uint8_t* data = cs_array_buf + 4;
  if (e.copy == Copy::AS_RECEIVED) {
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
  if (e.copy == Copy::TEXT) out[data_len - 1] = 0;
  return count;
}

}  // namespace

int cs_read_array(int reg, void* buf, uint16_t data_len) {
  static constexpr const char* kName = "cs_read_array";
  if (data_len == 0 || data_len > kMaxDataLen || !buf) {
    cs_log(3, fmtToString("%s: sanity check failed. data_len = %u", kName, data_len));
    return -1;
  }
  const ReadEntry* e = find_read(reg);
  if (!e) {
    cs_log(3, fmtToString("%s: Invalid array (%d)", kName, reg));
    return -1;
  }
  if (e->length_name && e->length != data_len)
    cs_log(4, fmtToString("%s: %s data_len (%u) is wrong.", kName, e->length_name, data_len));
  const uint16_t count = static_cast<uint16_t>(e->length > 0 ? e->length : data_len);
  std::memset(cs_array_buf, 0, sizeof cs_array_buf);
  put_u32(cs_array_buf, static_cast<uint32_t>(reg));
  cs_array_buf[6] = static_cast<uint8_t>(count >> 8);
  cs_array_buf[7] = static_cast<uint8_t>(count);
  int n = cs_send_msg(GIGE_MSG_READMEM_CMD, GIGE_MSG_READMEM_ACK, cs_array_buf, 8, cs_array_buf,
                      static_cast<uint16_t>(count + 4));
  if (n <= 0) return n;
  return copy_out(*e, n, static_cast<uint8_t*>(buf), data_len);
}

int cs_write_array(int reg, const void* data, uint16_t data_len) {
  static constexpr const char* kName = "cs_write_array";
  if (!data) {
    cs_log(3, fmtToString("%s: NULL pointer passed to function.", kName));
    return -1;
  }
  if (data_len == 0 || data_len > kMaxDataLen) {
    cs_log(3, fmtToString("%s: Invalid data len (0x%x).", kName, data_len));
    return -1;
  }
  const WriteEntry* e = find_write(reg);
  if (!e) {
    cs_log(3, fmtToString("%s: Invalid update (%d)", kName, reg));
    return -1;
  }
  if (data_len > e->max_len) {
    cs_log(4, fmtToString("%s: Register 0x%04x data_len (%u) is wrong.", kName, reg, data_len));
    return -1;
  }
  put_u32(cs_array_buf, static_cast<uint32_t>(reg));
  std::memcpy(cs_array_buf + 4, data, data_len);
  int ok = cs_send_msg(GIGE_MSG_WRITEMEM_CMD, GIGE_MSG_WRITEMEM_ACK, cs_array_buf,
                       static_cast<uint16_t>(data_len + 4), nullptr, 0);
  return ok == 1 ? data_len : 0;
}
