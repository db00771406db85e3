// Register values between the register protocol and people: what a loaded
// value means, and what to send for a value typed in.

import { fromBase64, toBase64, bytesToText, hex, parseU32, FIELD_ERRORS } from "./reply.js";
import { isStringRegister, BASE64_REGISTER, REG, cameraStateText } from "./regtable.js";

// Register text as it reads, or its bytes in hex when it holds control
// characters (block registers carry binary data).
const SHOWN_BYTES = 48;
function printable(text) {
  if (!/[\u0000-\u001f\u007f-\u009f]/.test(text)) return text;
  const bytes = [...text].map((c) => c.charCodeAt(0));
  const shown = bytes.slice(0, SHOWN_BYTES).map((b) => (b < 256 ? b.toString(16).padStart(2, "0") : "??")).join(" ");
  return `${bytes.length} bytes: ${shown}${bytes.length > SHOWN_BYTES ? " …" : ""}`;
}

// { text, error } for a value the camera returned for `addr`.
export function displayValue(addr, raw) {
  if (FIELD_ERRORS.has(raw)) return { text: raw, error: true };
  if (addr === BASE64_REGISTER && raw.startsWith("b64_")) {
    const bytes = fromBase64(raw.slice(4));
    if (!bytes) return { text: `${raw} (not base64)`, error: true };
    return { text: bytesToText(bytes), error: false };
  }
  if (isStringRegister(addr)) return { text: printable(raw), error: false };
  const n = Number(raw);
  if (!/^[0-9]+$/.test(raw) || n > 0xffffffff) return { text: `${raw} (not a number)`, error: true };
  let text = `${n} (${hex(n)})`;
  if (addr === REG.CAMERA_STATE) text += ` — ${cameraStateText(n)}`;
  return { text, error: false };
}

// The store data for a value typed in for `addr`. Throws with a message a
// person understands when the value cannot be stored as typed.
export function storeData(addr, input) {
  if (addr === BASE64_REGISTER) {
    const bytes = new TextEncoder().encode(input);
    return "b64_" + toBase64(bytes.length ? bytes : new Uint8Array(1));
  }
  if (isStringRegister(addr)) {
    // Register text comes back as JSON string content, passed on as stored,
    // so it is stored JSON-escaped: a typed backslash reads back as one.
    const text = JSON.stringify(input).slice(1, -1);
    // The base64 form carries any bytes, quotes included; an empty value is
    // sent as one NUL byte, which empties the register.
    if (text === "" || text.includes('"') || text.startsWith("b64_")) {
      const bytes = new TextEncoder().encode(text);
      return "b64_" + toBase64(bytes.length ? bytes : new Uint8Array(1));
    }
    return text;
  }
  const v = parseU32(input);
  if (Number.isNaN(v)) throw new Error(`"${input}" is not a 32-bit number (decimal, or hex with 0x)`);
  return String(v);
}
