#include "cs_sim_model.h"

#include <algorithm>
#include <cstring>

#include "mv_cs_regs.h"

namespace cssim {

namespace {

struct TextDefault {
  int addr;
  const char* text;
};

// A neutral, invented camera: nothing here names a real product.
constexpr TextDefault TEXT_DEFAULTS[] = {
    {GIGE_REG_MAN_NAME_B_LEN, "Acme Imaging"},
    {GIGE_REG_MODEL_NAME, "AI-1000 Simulated"},
    {CS_REG_MODEL_NAME_2, "AI-1000 rev B"},
    {GIGE_REG_MAN_INFO_B_LEN, "Acme Imaging camera simulator"},
    {GIGE_REG_SERIAL_NUM, "SIM-00012345"},
    {GIGE_REG_USER_DEF_NAME, "camera-1"},
    {GIGE_REG_NTP_SERVER, "pool.ntp.example"},
    {GIGE_REG_IMAGE_TAG, "tag-0001"},
    {GIGE_REG_COMMENT, "simulated camera"},
    {GIGE_REG_WIFI_SSID, "acme-cam"},
    {GIGE_REG_WIFI_PASSPHRASE, "simulator-passphrase"},
    {GIGE_REG_BOOTLOADER_VER, "BL 1.2.3"},
    {GIGE_REG_SENSOR_VER, "SV 4.5.6"},
};

struct RegDefault {
  int addr;
  uint32_t value;
};

// Camera idle in state 2, nothing playing or streaming, plausible non-zero
// status readings so a status poll shows something changing from zero.
constexpr RegDefault REG_DEFAULTS[] = {
    {CS_REG_STATUS_A050, 0x00000021},  // e.g. a temperature reading
    {CS_REG_STATUS_A054, 1000},        {CS_REG_STATUS_A058, 0x00010002}, {GIGE_REG_PB_CONTROL, 0},
    {CS_REG_STATUS_C008, 250},         {GIGE_REG_EVENT_NOTIFY, 0},       {CS_REG_STATUS_C080, 0x00000400},
    {CS_REG_STATUS_C08C, 0x0000ABCD},  {CS_REG_STATUS_C090, 7},          {CS_REG_IGNORED_C0A4, 1},
    {CS_REG_IGNORED_C0A8, 2},          {GIGE_REG_PART_STATE, 0},         {GIGE_REG_MOVREL_CCP, 0},
    {GIGE_REG_LOCALSTREAM_CONTROL, 0}, {GIGE_REG_CAMERA_STATE, 2},
};

const char* default_text(int addr) {
  for (const auto& t : TEXT_DEFAULTS)
    if (t.addr == addr) return t.text;
  return "";
}

}  // namespace

RegisterModel::RegisterModel() {
  for (const auto& r : REG_DEFAULTS) regs_[static_cast<uint32_t>(r.addr)] = r.value;
  for (const auto& info : CS_REGISTER_TABLE) {
    const auto addr = static_cast<uint32_t>(info.address);
    const auto length = static_cast<size_t>(info.length);
    switch (info.kind) {
      case CsRegKind::TEXT_RO:
      case CsRegKind::TEXT_RW:
        // The identity texts (names, serial number, versions) are fixed by
        // the camera and write-protected.
        add_text(addr, length, default_text(info.address), info.kind == CsRegKind::TEXT_RW);
        break;
      case CsRegKind::BLOCK_RO:
      case CsRegKind::BLOCK_RW:
        add_pattern(addr, length, info.name, info.kind == CsRegKind::BLOCK_RW);
        break;
      case CsRegKind::BLOCK_WO:
        blocks_[addr] = Block{std::vector<uint8_t>(length), false, true};
        break;
      case CsRegKind::U32:
        regs_.try_emplace(addr, 0);
        break;
    }
  }
}

void RegisterModel::add_text(uint32_t addr, size_t length, const char* text, bool writable) {
  std::vector<uint8_t> bytes(length);
  std::memcpy(bytes.data(), text, std::min(std::strlen(text), length));
  blocks_[addr] = Block{std::move(bytes), true, writable};
}

// The register's name, then bytes counting up: easy to spot in a dump, and
// any offset error in a copy shows as a wrong byte value.
void RegisterModel::add_pattern(uint32_t addr, size_t length, const char* tag, bool writable) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::memcpy(bytes.data(), tag, std::min(std::strlen(tag), length / 2));
  blocks_[addr] = Block{std::move(bytes), true, writable};
}

uint32_t RegisterModel::reg(uint32_t addr) const {
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

void RegisterModel::set_reg(uint32_t addr, uint32_t value) { regs_[addr] = value; }

bool RegisterModel::is_block(uint32_t addr) const { return blocks_.count(addr) != 0; }

std::vector<uint8_t> RegisterModel::block(uint32_t addr) const {
  auto it = blocks_.find(addr);
  return it == blocks_.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

void RegisterModel::set_block(uint32_t addr, std::vector<uint8_t> bytes) {
  auto it = blocks_.find(addr);
  if (it == blocks_.end()) {
    if (!bytes.empty()) blocks_[addr] = Block{std::move(bytes), true, true};  // no empty registers
    return;
  }
  bytes.resize(it->second.bytes.size(), 0);
  it->second.bytes = std::move(bytes);
}

uint16_t RegisterModel::read_block(uint32_t addr, size_t count, std::vector<uint8_t>& out) const {
  auto it = blocks_.find(addr);
  // A write-only block has nothing to read back: to a reader the address is
  // as empty as one that holds no register at all.
  if (it == blocks_.end() || !it->second.readable) return GEV_STATUS_INVALID_ADDRESS;
  if (count == 0) return GEV_STATUS_INVALID_PARAMETER;
  const auto& bytes = it->second.bytes;
  out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
  return GEV_STATUS_SUCCESS;
}

uint16_t RegisterModel::check_block_write(uint32_t addr, size_t len) const {
  auto it = blocks_.find(addr);
  if (it == blocks_.end()) return GEV_STATUS_INVALID_ADDRESS;
  if (!it->second.writable) return GEV_STATUS_WRITE_PROTECT;
  if (len == 0 || len > it->second.bytes.size()) return GEV_STATUS_INVALID_PARAMETER;
  return GEV_STATUS_SUCCESS;
}

uint16_t RegisterModel::write_block(uint32_t addr, const uint8_t* data, size_t len) {
  const uint16_t status = check_block_write(addr, len);
  if (status != GEV_STATUS_SUCCESS) return status;
  auto& bytes = blocks_[addr].bytes;
  std::fill(bytes.begin(), bytes.end(), 0);
  std::memcpy(bytes.data(), data, len);
  return GEV_STATUS_SUCCESS;
}

}  // namespace cssim
