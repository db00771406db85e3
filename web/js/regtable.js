// The camera registers the server knows by name, and what the page reads
// from them. The table itself is the server's (server_tables.js).
import { NAMED_REGISTERS, BASE64_REGISTER } from "./server_tables.js";

export { NAMED_REGISTERS, BASE64_REGISTER };

// Registers the register protocol carries as text, with the most bytes it
// takes; every other address is a 32-bit number.
const STRING_REGISTERS = new Map(NAMED_REGISTERS.filter((r) => r.kind !== "u32").map((r) => [r.addr, r.length]));

export function isStringRegister(addr) {
  return STRING_REGISTERS.has(addr);
}

export function stringRegisterSize(addr) {
  return STRING_REGISTERS.get(addr) ?? 0;
}

export function registerName(addr) {
  return NAMED_REGISTERS.find((r) => r.addr === addr)?.name ?? "";
}

const addressOf = (name) => NAMED_REGISTERS.find((r) => r.name === name).addr;

// The registers the page itself reads and writes.
export const REG = {
  PB_CONTROL: addressOf("GIGE_REG_PB_CONTROL"),
  PART_STATE: addressOf("GIGE_REG_PART_STATE"),
  LOCALSTREAM_CONTROL: addressOf("GIGE_REG_LOCALSTREAM_CONTROL"),
  CAMERA_STATE: addressOf("GIGE_REG_CAMERA_STATE"),
  USER_DEF_NAME: addressOf("GIGE_REG_USER_DEF_NAME"),
  MODEL_NAME: addressOf("GIGE_REG_MODEL_NAME"),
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
