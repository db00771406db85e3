// The camera registers this program uses: one table of names and addresses.
//
// Every value is a 32-bit register unless the table gives a byte length; the
// block registers are read and written with cs_read_array / cs_write_array.
// Browser clients may also reach any other address by number.
#pragma once

#include <cstddef>

// Text and block registers.
inline constexpr int GIGE_REG_MAN_NAME_B_LEN = 0x0048;
inline constexpr int GIGE_REG_MODEL_NAME = 0x0068;
inline constexpr int CS_REG_MODEL_NAME_2 = 0x0088;  // unnamed text register beside the model name
inline constexpr int GIGE_REG_MAN_INFO_B_LEN = 0x00A8;
inline constexpr int GIGE_REG_SERIAL_NUM = 0x00D8;
inline constexpr int GIGE_REG_USER_DEF_NAME = 0x00E8;
inline constexpr int GIGE_REG_NTP_SERVER = 0xA02C;
inline constexpr int GIGE_REG_FRAME_METADATA = 0xC104;
inline constexpr int CS_REG_BLOCK_C204 = 0xC204;
inline constexpr int CS_REG_BLOCK_C240 = 0xC240;
inline constexpr int GIGE_REG_IMAGE_TAG = 0xC29C;
inline constexpr int CS_REG_BLOCK_C2B0 = 0xC2B0;  // length chosen by the reader, 1 to 536
inline constexpr int GIGE_REG_COMMENT = 0xC2BC;
inline constexpr int CS_REG_BLOCK_C2C4 = 0xC2C4;  // write only
inline constexpr int GIGE_REG_WIFI_SSID = 0xC320;
inline constexpr int GIGE_REG_WIFI_PASSPHRASE = 0xC340;
inline constexpr int CS_REG_BLOCK_C388 = 0xC388;
inline constexpr int CS_REG_BLOCK_C590 = 0xC590;  // write only
inline constexpr int GIGE_REG_BOOTLOADER_VER = 0xE948;
inline constexpr int GIGE_REG_SENSOR_VER = 0xE94C;

// 32-bit registers.
inline constexpr int CS_REG_STATUS_A050 = 0xA050;  // status registers polled by the status thread
inline constexpr int CS_REG_STATUS_A054 = 0xA054;
inline constexpr int CS_REG_STATUS_A058 = 0xA058;
inline constexpr int GIGE_REG_PB_CONTROL = 0xB800;
inline constexpr int CS_REG_STATUS_C008 = 0xC008;
inline constexpr int GIGE_REG_EVENT_NOTIFY = 0xC074;
inline constexpr int CS_REG_STATUS_C080 = 0xC080;
inline constexpr int CS_REG_STATUS_C08C = 0xC08C;
inline constexpr int CS_REG_STATUS_C090 = 0xC090;
inline constexpr int CS_REG_IGNORED_C0A4 = 0xC0A4;  // changes not passed to listeners
inline constexpr int CS_REG_IGNORED_C0A8 = 0xC0A8;
inline constexpr int GIGE_REG_PART_STATE = 0xC100;
inline constexpr int GIGE_REG_MOVREL_CCP = 0xC58C;
inline constexpr int GIGE_REG_LOCALSTREAM_CONTROL = 0xD400;
inline constexpr int GIGE_REG_CAMERA_STATE = 0xE854;

// Value of GIGE_REG_MOVREL_CCP that takes the camera's control privilege.
inline constexpr int GIGE_MOVREL_CCP_CA_BE = 2;

enum class CsRegKind { U32, TEXT, BLOCK_RO, BLOCK_WO, BLOCK_RW };

struct CsRegisterInfo {
  int address;
  const char* name;  // the program's name, or a descriptive one for unnamed registers
  CsRegKind kind;
  int length;  // bytes for text/block registers, 4 for 32-bit registers
};

// Every register above, in address order.
inline constexpr CsRegisterInfo CS_REGISTER_TABLE[] = {
    {GIGE_REG_MAN_NAME_B_LEN, "GIGE_REG_MAN_NAME_B_LEN", CsRegKind::TEXT, 32},
    {GIGE_REG_MODEL_NAME, "GIGE_REG_MODEL_NAME", CsRegKind::TEXT, 32},
    {CS_REG_MODEL_NAME_2, "CS_REG_MODEL_NAME_2", CsRegKind::TEXT, 32},
    {GIGE_REG_MAN_INFO_B_LEN, "GIGE_REG_MAN_INFO_B_LEN", CsRegKind::TEXT, 48},
    {GIGE_REG_SERIAL_NUM, "GIGE_REG_SERIAL_NUM", CsRegKind::TEXT, 16},
    {GIGE_REG_USER_DEF_NAME, "GIGE_REG_USER_DEF_NAME", CsRegKind::TEXT, 16},
    {GIGE_REG_NTP_SERVER, "GIGE_REG_NTP_SERVER", CsRegKind::TEXT, 64},
    {CS_REG_STATUS_A050, "CS_REG_STATUS_A050", CsRegKind::U32, 4},
    {CS_REG_STATUS_A054, "CS_REG_STATUS_A054", CsRegKind::U32, 4},
    {CS_REG_STATUS_A058, "CS_REG_STATUS_A058", CsRegKind::U32, 4},
    {GIGE_REG_PB_CONTROL, "GIGE_REG_PB_CONTROL", CsRegKind::U32, 4},
    {CS_REG_STATUS_C008, "CS_REG_STATUS_C008", CsRegKind::U32, 4},
    {GIGE_REG_EVENT_NOTIFY, "GIGE_REG_EVENT_NOTIFY", CsRegKind::U32, 4},
    {CS_REG_STATUS_C080, "CS_REG_STATUS_C080", CsRegKind::U32, 4},
    {CS_REG_STATUS_C08C, "CS_REG_STATUS_C08C", CsRegKind::U32, 4},
    {CS_REG_STATUS_C090, "CS_REG_STATUS_C090", CsRegKind::U32, 4},
    {CS_REG_IGNORED_C0A4, "CS_REG_IGNORED_C0A4", CsRegKind::U32, 4},
    {CS_REG_IGNORED_C0A8, "CS_REG_IGNORED_C0A8", CsRegKind::U32, 4},
    {GIGE_REG_PART_STATE, "GIGE_REG_PART_STATE", CsRegKind::U32, 4},
    {GIGE_REG_FRAME_METADATA, "GIGE_REG_FRAME_METADATA", CsRegKind::BLOCK_RO, 32},
    {CS_REG_BLOCK_C204, "CS_REG_BLOCK_C204", CsRegKind::BLOCK_RO, 512},
    {CS_REG_BLOCK_C240, "CS_REG_BLOCK_C240", CsRegKind::BLOCK_RO, 512},
    {GIGE_REG_IMAGE_TAG, "GIGE_REG_IMAGE_TAG", CsRegKind::TEXT, 32},
    {CS_REG_BLOCK_C2B0, "CS_REG_BLOCK_C2B0", CsRegKind::BLOCK_RO, 536},
    {GIGE_REG_COMMENT, "GIGE_REG_COMMENT", CsRegKind::TEXT, 31},
    {CS_REG_BLOCK_C2C4, "CS_REG_BLOCK_C2C4", CsRegKind::BLOCK_WO, 64},
    {GIGE_REG_WIFI_SSID, "GIGE_REG_WIFI_SSID", CsRegKind::TEXT, 32},
    {GIGE_REG_WIFI_PASSPHRASE, "GIGE_REG_WIFI_PASSPHRASE", CsRegKind::TEXT, 64},
    {CS_REG_BLOCK_C388, "CS_REG_BLOCK_C388", CsRegKind::BLOCK_RO, 512},
    {GIGE_REG_MOVREL_CCP, "GIGE_REG_MOVREL_CCP", CsRegKind::U32, 4},
    {CS_REG_BLOCK_C590, "CS_REG_BLOCK_C590", CsRegKind::BLOCK_WO, 512},
    {GIGE_REG_LOCALSTREAM_CONTROL, "GIGE_REG_LOCALSTREAM_CONTROL", CsRegKind::U32, 4},
    {GIGE_REG_CAMERA_STATE, "GIGE_REG_CAMERA_STATE", CsRegKind::U32, 4},
    {GIGE_REG_BOOTLOADER_VER, "GIGE_REG_BOOTLOADER_VER", CsRegKind::TEXT, 32},
    {GIGE_REG_SENSOR_VER, "GIGE_REG_SENSOR_VER", CsRegKind::TEXT, 16},
};

// The table entry for an address, or nullptr.
constexpr const CsRegisterInfo* cs_register_info(int address) {
  for (const auto& r : CS_REGISTER_TABLE)
    if (r.address == address) return &r;
  return nullptr;
}
