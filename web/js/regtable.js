// The camera registers the server knows by name (as src/mv_cs_regs.h lists
// them), and how the register protocol carries each register's value.

// kind: "u32" a 32-bit number; "text" a text register; "block" a block
// register read as text; "block-wo" a block register that can only be
// written. length: bytes of a text or block register.
export const NAMED_REGISTERS = [
  { addr: 0x0048, name: "GIGE_REG_MAN_NAME_B_LEN", kind: "text", length: 32 },
  { addr: 0x0068, name: "GIGE_REG_MODEL_NAME", kind: "text", length: 32 },
  { addr: 0x0088, name: "CS_REG_MODEL_NAME_2", kind: "text", length: 32 },
  { addr: 0x00a8, name: "GIGE_REG_MAN_INFO_B_LEN", kind: "text", length: 48 },
  { addr: 0x00d8, name: "GIGE_REG_SERIAL_NUM", kind: "text", length: 16 },
  { addr: 0x00e8, name: "GIGE_REG_USER_DEF_NAME", kind: "text", length: 16 },
  { addr: 0xa02c, name: "GIGE_REG_NTP_SERVER", kind: "text", length: 64 },
  { addr: 0xa050, name: "CS_REG_STATUS_A050", kind: "u32" },
  { addr: 0xa054, name: "CS_REG_STATUS_A054", kind: "u32" },
  { addr: 0xa058, name: "CS_REG_STATUS_A058", kind: "u32" },
  { addr: 0xb800, name: "GIGE_REG_PB_CONTROL", kind: "u32" },
  { addr: 0xc008, name: "CS_REG_STATUS_C008", kind: "u32" },
  { addr: 0xc074, name: "GIGE_REG_EVENT_NOTIFY", kind: "u32" },
  { addr: 0xc080, name: "CS_REG_STATUS_C080", kind: "u32" },
  { addr: 0xc08c, name: "CS_REG_STATUS_C08C", kind: "u32" },
  { addr: 0xc090, name: "CS_REG_STATUS_C090", kind: "u32" },
  { addr: 0xc0a4, name: "CS_REG_IGNORED_C0A4", kind: "u32" },
  { addr: 0xc0a8, name: "CS_REG_IGNORED_C0A8", kind: "u32" },
  { addr: 0xc100, name: "GIGE_REG_PART_STATE", kind: "u32" },
  { addr: 0xc104, name: "GIGE_REG_FRAME_METADATA", kind: "block", length: 32 },
  { addr: 0xc204, name: "CS_REG_BLOCK_C204", kind: "block", length: 512 },
  { addr: 0xc240, name: "CS_REG_BLOCK_C240", kind: "block", length: 512 },
  { addr: 0xc29c, name: "GIGE_REG_IMAGE_TAG", kind: "text", length: 32 },
  { addr: 0xc2b0, name: "CS_REG_BLOCK_C2B0", kind: "block", length: 512 },
  { addr: 0xc2bc, name: "GIGE_REG_COMMENT", kind: "text", length: 31 },
  { addr: 0xc2c4, name: "CS_REG_BLOCK_C2C4", kind: "block-wo", length: 64 },
  { addr: 0xc320, name: "GIGE_REG_WIFI_SSID", kind: "text", length: 32 },
  { addr: 0xc340, name: "GIGE_REG_WIFI_PASSPHRASE", kind: "text", length: 64 },
  { addr: 0xc388, name: "CS_REG_BLOCK_C388", kind: "block", length: 512 },
  { addr: 0xc58c, name: "GIGE_REG_MOVREL_CCP", kind: "u32" },
  { addr: 0xc590, name: "CS_REG_BLOCK_C590", kind: "block-wo", length: 512 },
  { addr: 0xd400, name: "GIGE_REG_LOCALSTREAM_CONTROL", kind: "u32" },
  { addr: 0xe854, name: "GIGE_REG_CAMERA_STATE", kind: "u32" },
  { addr: 0xe948, name: "GIGE_REG_BOOTLOADER_VER", kind: "text", length: 32 },
  { addr: 0xe94c, name: "GIGE_REG_SENSOR_VER", kind: "text", length: 16 },
];

// Registers the register protocol carries as text, with the most bytes it
// takes; every other address is a 32-bit number. The user-defined name
// travels base64-encoded ("b64_...").
const STRING_REGISTERS = new Map([
  [0x48, 32], [0x68, 32], [0x88, 32], [0xa8, 48], [0xd8, 16], [0xe8, 16], [0xa02c, 64], [0xc104, 32],
  [0xc204, 512], [0xc240, 512], [0xc29c, 32], [0xc2b0, 512], [0xc2bc, 31], [0xc2c4, 64], [0xc320, 32],
  [0xc340, 64], [0xc388, 512], [0xc590, 512], [0xe948, 32], [0xe94c, 16],
]);
export const BASE64_REGISTER = 0xe8;

export function isStringRegister(addr) {
  return STRING_REGISTERS.has(addr);
}

export function stringRegisterSize(addr) {
  return STRING_REGISTERS.get(addr) ?? 0;
}

export function registerName(addr) {
  return NAMED_REGISTERS.find((r) => r.addr === addr)?.name ?? "";
}

export const REG = {
  PB_CONTROL: 0xb800,
  PART_STATE: 0xc100,
  LOCALSTREAM_CONTROL: 0xd400,
  CAMERA_STATE: 0xe854,
  USER_DEF_NAME: 0xe8,
  MODEL_NAME: 0x68,
};

// The camera state in words. The server lets live view run in states 1, 2
// and 4, reads the status registers for the listeners in 2 and 4, and plays
// back in state 8 once the part state is 3.
// Whether the server lets live view run in this camera state.
export const liveViewAllowed = (state) => state === 1 || state === 2 || state === 4;

export function cameraStateText(state, partState) {
  if (state === undefined || state === null || Number.isNaN(state)) return "unknown";
  switch (state) {
    case 0: return "not ready: no live view (state 0)";
    case 1: return "ready: live view available (state 1)";
    case 2: return "running: live view available, status updates on (state 2)";
    case 3: return "busy: live view paused (state 3)";
    case 4: return "running: live view available, status updates on (state 4)";
    case 8:
      if (partState === undefined) return "playback state (state 8)";
      return partState === 3
        ? "ready for playback (state 8, part state 3)"
        : `playback state, recording not ready (state 8, part state ${partState})`;
    default: return `state ${state}: no live view`;
  }
}
