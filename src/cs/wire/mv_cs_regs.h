// The camera registers this program uses: one table of names, addresses,
// lengths and block access, from which everything else is derived at
// compile time: the address constants, the block registers that
// cs_read_array / cs_write_array accept (and how a read is copied), the
// simulated camera's registers, and the register protocol's string fields.
//
// Every value is a 32-bit register unless the table gives a byte length.
// Browser clients may also reach any other address by number.
#pragma once

#include <array>
#include <cstddef>

// What a register holds and what a client may do with it as a block.
enum class CsRegKind {
  U32,       // a 32-bit value
  TEXT_RO,   // text the camera fixes (names, versions, serial number)
  TEXT_RW,   // text a client may write
  BLOCK_RO,  // bytes, read only
  BLOCK_WO,  // bytes, write only
  BLOCK_RW,  // bytes, read and written
};

// How cs_read_array copies the data of a block read into the caller's
// buffer, and how many bytes it asks for.
enum class CsReadCopy {
  NONE,         // not readable as a block
  AS_RECEIVED,  // the data that came, at most the caller's length
  TEXT,         // the register's whole length; the caller's last byte becomes 0
  FIXED,        // the register's whole length
  AS_ASKED,     // as received; the Camera Server is asked for the caller's length
};

struct CsRegisterInfo {
  int address = 0;
  const char* name = nullptr;  // the program's name, or a descriptive one for unnamed registers
  CsRegKind kind = CsRegKind::U32;
  int length = 0;  // bytes for text/block registers (AS_ASKED: the most a reader may ask), 4 for U32
  CsReadCopy copy = CsReadCopy::NONE;
  // Named by cs_read_array's warning when a caller's length differs from
  // the register's; null: the length is not checked.
  const char* length_name = nullptr;
  bool base64 = false;  // the register protocol carries the content base64-encoded
};

// The table, in address order. Columns: name, address, kind, length, read
// copy, name in the length warning, base64 on the register protocol.
// The unnamed text register 0x0088 warns under its neighbour's name.
#define MV_CS_REGISTERS(X)                                                                               \
  X(GIGE_REG_MAN_NAME_B_LEN, 0x0048, TEXT_RO, 32, AS_RECEIVED, "GIGE_REG_MAN_NAME_B_LEN", false)        \
  X(GIGE_REG_MODEL_NAME, 0x0068, TEXT_RO, 32, AS_RECEIVED, "GIGE_REG_MODEL_NAME", false)                \
  X(CS_REG_MODEL_NAME_2, 0x0088, TEXT_RO, 32, AS_RECEIVED, "GIGE_REG_MODEL_NAME", false)                \
  X(GIGE_REG_MAN_INFO_B_LEN, 0x00A8, TEXT_RO, 48, AS_RECEIVED, "GIGE_REG_MAN_INFO_B_LEN", false)        \
  X(GIGE_REG_SERIAL_NUM, 0x00D8, TEXT_RO, 16, AS_RECEIVED, "GIGE_REG_SERIAL_NUM", false)                \
  X(GIGE_REG_USER_DEF_NAME, 0x00E8, TEXT_RW, 16, AS_RECEIVED, "GIGE_REG_USER_DEF_NAME", true)           \
  X(GIGE_REG_NTP_SERVER, 0xA02C, TEXT_RW, 64, TEXT, "GIGE_REG_NTP_SERVER", false)                       \
  X(CS_REG_STATUS_A050, 0xA050, U32, 4, NONE, nullptr, false) /* polled by the status thread */         \
  X(CS_REG_STATUS_A054, 0xA054, U32, 4, NONE, nullptr, false)                                           \
  X(CS_REG_STATUS_A058, 0xA058, U32, 4, NONE, nullptr, false)                                           \
  X(GIGE_REG_PB_CONTROL, 0xB800, U32, 4, NONE, nullptr, false)                                          \
  X(CS_REG_STATUS_C008, 0xC008, U32, 4, NONE, nullptr, false)                                           \
  X(GIGE_REG_EVENT_NOTIFY, 0xC074, U32, 4, NONE, nullptr, false)                                        \
  X(CS_REG_STATUS_C080, 0xC080, U32, 4, NONE, nullptr, false)                                           \
  X(CS_REG_STATUS_C08C, 0xC08C, U32, 4, NONE, nullptr, false)                                           \
  X(CS_REG_STATUS_C090, 0xC090, U32, 4, NONE, nullptr, false)                                           \
  X(CS_REG_IGNORED_C0A4, 0xC0A4, U32, 4, NONE, nullptr, false) /* changes not passed to listeners */    \
  X(CS_REG_IGNORED_C0A8, 0xC0A8, U32, 4, NONE, nullptr, false)                                          \
  X(GIGE_REG_PART_STATE, 0xC100, U32, 4, NONE, nullptr, false)                                          \
  X(GIGE_REG_FRAME_METADATA, 0xC104, BLOCK_RO, 32, FIXED, "GIGE_REG_FRAME_METADATA", false)             \
  X(CS_REG_BLOCK_C204, 0xC204, BLOCK_RO, 512, FIXED, nullptr, false)                                    \
  X(CS_REG_BLOCK_C240, 0xC240, BLOCK_RO, 512, FIXED, nullptr, false)                                    \
  X(GIGE_REG_IMAGE_TAG, 0xC29C, TEXT_RW, 32, TEXT, "GIGE_REG_IMAGE_TAG", false)                         \
  X(CS_REG_BLOCK_C2B0, 0xC2B0, BLOCK_RO, 536, AS_ASKED, nullptr, false)                                 \
  X(GIGE_REG_COMMENT, 0xC2BC, TEXT_RW, 31, AS_RECEIVED, "GIGE_REG_COMMENT", false)                      \
  X(CS_REG_BLOCK_C2C4, 0xC2C4, BLOCK_WO, 64, NONE, nullptr, false)                                      \
  X(GIGE_REG_WIFI_SSID, 0xC320, TEXT_RW, 32, TEXT, "GIGE_REG_WIFI_SSID", false)                         \
  X(GIGE_REG_WIFI_PASSPHRASE, 0xC340, TEXT_RW, 64, TEXT, "GIGE_REG_WIFI_PASSPHRASE", false)             \
  X(CS_REG_BLOCK_C388, 0xC388, BLOCK_RO, 512, FIXED, nullptr, false)                                    \
  X(GIGE_REG_MOVREL_CCP, 0xC58C, U32, 4, NONE, nullptr, false) /* control-channel privilege */          \
  X(CS_REG_BLOCK_C590, 0xC590, BLOCK_WO, 512, NONE, nullptr, false)                                     \
  X(GIGE_REG_LOCALSTREAM_CONTROL, 0xD400, U32, 4, NONE, nullptr, false)                                 \
  X(GIGE_REG_CAMERA_STATE, 0xE854, U32, 4, NONE, nullptr, false)                                        \
  X(GIGE_REG_BOOTLOADER_VER, 0xE948, TEXT_RO, 32, AS_RECEIVED, "GIGE_REG_BOOTLOADER_VER", false)        \
  X(GIGE_REG_SENSOR_VER, 0xE94C, TEXT_RO, 16, AS_RECEIVED, "GIGE_REG_SENSOR_VER", false)

// The address constants: GIGE_REG_SERIAL_NUM == 0x00D8 and so on.
#define MV_CS_REG_ADDRESS(name, address, ...) inline constexpr int name = address;
MV_CS_REGISTERS(MV_CS_REG_ADDRESS)
#undef MV_CS_REG_ADDRESS

// Value of GIGE_REG_MOVREL_CCP that takes the camera's control privilege.
inline constexpr int GIGE_MOVREL_CCP_CA_BE = 2;

#define MV_CS_REG_ROW(name, address, kind, length, copy, length_name, base64) \
  CsRegisterInfo{address, #name, CsRegKind::kind, length, CsReadCopy::copy, length_name, base64},
inline constexpr CsRegisterInfo CS_REGISTER_TABLE[] = {MV_CS_REGISTERS(MV_CS_REG_ROW)};
#undef MV_CS_REG_ROW

// ---- Properties of one entry ---------------------------------------------

// Text and block registers, reached with cs_read_array / cs_write_array.
constexpr bool cs_reg_is_block(const CsRegisterInfo& r) { return r.kind != CsRegKind::U32; }
constexpr bool cs_reg_block_readable(const CsRegisterInfo& r) { return r.copy != CsReadCopy::NONE; }
constexpr bool cs_reg_block_writable(const CsRegisterInfo& r) {
  return r.kind == CsRegKind::TEXT_RW || r.kind == CsRegKind::BLOCK_WO || r.kind == CsRegKind::BLOCK_RW;
}

// ---- Lookups and derived tables ------------------------------------------

// The table entry for an address, or nullptr.
constexpr const CsRegisterInfo* cs_register_info(int address) {
  for (const auto& r : CS_REGISTER_TABLE)
    if (r.address == address) return &r;
  return nullptr;
}

template <bool (*Keep)(const CsRegisterInfo&)>
constexpr size_t cs_register_count() {
  size_t n = 0;
  for (const auto& r : CS_REGISTER_TABLE) n += Keep(r) ? 1 : 0;
  return n;
}

// The entries for which Keep holds, in table order, as a compile-time array.
template <bool (*Keep)(const CsRegisterInfo&)>
constexpr auto cs_registers_where() {
  std::array<CsRegisterInfo, cs_register_count<Keep>()> out{};
  size_t i = 0;
  for (const auto& r : CS_REGISTER_TABLE)
    if (Keep(r)) out[i++] = r;
  return out;
}

namespace mv_cs_regs_checks {
constexpr bool addresses_ascend() {
  for (size_t i = 1; i < std::size(CS_REGISTER_TABLE); ++i)
    if (CS_REGISTER_TABLE[i - 1].address >= CS_REGISTER_TABLE[i].address) return false;
  return true;
}
constexpr bool lengths_fit() {
  for (const auto& r : CS_REGISTER_TABLE) {
    if (r.kind == CsRegKind::U32 && (r.length != 4 || r.copy != CsReadCopy::NONE)) return false;
    // A block travels with its 4-byte address in one 540-byte payload.
    if (r.kind != CsRegKind::U32 && (r.length < 1 || r.length > 536)) return false;
    if ((r.kind == CsRegKind::BLOCK_WO) != (r.kind != CsRegKind::U32 && r.copy == CsReadCopy::NONE)) return false;
  }
  return true;
}
static_assert(addresses_ascend(), "one entry per address, in address order");
static_assert(lengths_fit(), "lengths and read rules must match the kinds");
}  // namespace mv_cs_regs_checks
