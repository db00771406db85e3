// Reading the camera's JSON texts and building its requests.
//
// The camera's request reader knows no escape sequences: a backslash is an
// ordinary character and the first double quote after an opening one ends
// a string. Requests are therefore written by hand, with the array as the
// last attribute, which that reader requires; text with a double quote
// travels base64-encoded (values.js). Replies escape quotes, backslashes
// and bytes that are not UTF-8 as JSON does. A reply whose backslashes do
// not make JSON escapes (a camera that sends register text raw) is read
// again taking every backslash as an ordinary character.

// The field values that mean a register operation did not happen, and the
// JSON reader's texts, are the server's.
import { READER_TEXTS, FIELD_ERRORS } from "./server_tables.js";

export { READER_TEXTS, FIELD_ERRORS };

const ESCAPES = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };

// Parses one JSON text of the camera; `raw` reads backslashes as ordinary
// characters. Throws an Error naming the position on anything it cannot
// read.
export function parseCameraJson(text, raw = false) {
  let i = 0;
  const fail = (what) => {
    throw new Error(`${what} at character ${i}`);
  };
  const ws = () => {
    while (i < text.length && " \t\n\r\v\f".includes(text[i])) i++;
  };
  const value = () => {
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      const obj = {};
      const entries = [];
      ws();
      if (text[i] === "}") {
        i++;
        return Object.defineProperty(obj, "$entries", { value: entries });
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail("expected a name");
        const name = string();
        ws();
        if (text[i] !== ":") fail("expected ':'");
        i++;
        const v = value();
        if (!(name in obj)) obj[name] = v;
        entries.push([name, v]);
        ws();
        if (text[i] === ",") { i++; continue; }
        if (text[i] === "}") { i++; break; }
        fail("expected ',' or '}'");
      }
      return Object.defineProperty(obj, "$entries", { value: entries });
    }
    if (c === "[") {
      i++;
      const arr = [];
      ws();
      if (text[i] === "]") { i++; return arr; }
      for (;;) {
        arr.push(value());
        ws();
        if (text[i] === ",") { i++; continue; }
        if (text[i] === "]") { i++; break; }
        fail("expected ',' or ']'");
      }
      return arr;
    }
    if (c === '"') return string();
    const m = /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?/.exec(text.slice(i));
    if (m) { i += m[0].length; return Number(m[0]); }
    for (const [word, v] of [["true", true], ["false", false], ["null", null]]) {
      if (text.startsWith(word, i)) { i += word.length; return v; }
    }
    fail("unexpected character");
  };
  const string = () => {
    if (raw) {
      const end = text.indexOf('"', i + 1);
      if (end < 0) fail("unterminated string");
      const s = text.slice(i + 1, end);
      i = end + 1;
      return s;
    }
    let s = "";
    for (i++; ; i++) {
      if (i >= text.length) fail("unterminated string");
      const c = text[i];
      if (c === '"') break;
      if (c !== "\\") {
        s += c;
        continue;
      }
      const e = text[++i];
      if (e in ESCAPES) s += ESCAPES[e];
      else if (e === "u" && /^[0-9a-fA-F]{4}$/.test(text.slice(i + 1, i + 5))) {
        s += String.fromCharCode(parseInt(text.slice(i + 1, i + 5), 16));
        i += 4;
      } else fail("bad escape");
    }
    i++;
    return s;
  };
  const v = value();
  ws();
  if (i !== text.length) fail("text after the end");
  return v;
}

// A reply or notification of the register protocols, flattened:
// { action, sn, status, statusInfo, parserCode, fields: [[name, value], ...] }.
// Throws when the text is not such a reply.
export function parseReply(text) {
  let r;
  try {
    r = parseCameraJson(text);
  } catch (e) {
    if (!text.includes("\\")) throw e;
    r = parseCameraJson(text, true);
  }
  if (r === null || typeof r !== "object" || Array.isArray(r)) throw new Error("not an object");
  const info = r.pkginfo;
  if (!info || typeof info !== "object") throw new Error('no "pkginfo"');
  const status = Number(info.status_code);
  if (!Number.isInteger(status)) throw new Error("no status code");
  const fields = [];
  for (const f of Array.isArray(r.fields) ? r.fields : []) {
    for (const entry of f?.$entries ?? []) fields.push([entry[0], String(entry[1])]);
  }
  return {
    action: r.action,
    sn: r.sn,
    status,
    statusInfo: String(info.status_info ?? ""),
    parserCode: Number(info.json_parser_code ?? 0),
    fields,
  };
}

// "Invalid_JSON_Format (status 3; reader code 2: non-whitespace when ...)".
export function describeStatus(reply) {
  let s = `${reply.statusInfo || "?"} (status ${reply.status}`;
  if (reply.status === 3) s += `; reader code ${reply.parserCode}: ${READER_TEXTS[reply.parserCode] ?? READER_TEXTS[0]}`;
  return s + ")";
}

// Register address as the camera writes it: 0x plus upper-case hex.
export function hex(addr) {
  return "0x" + (addr >>> 0).toString(16).toUpperCase();
}

// Reads "0xC100", "C100" or "c100" as an address; NaN when it is not one.
export function parseAddress(text) {
  const t = String(text).trim().replace(/^0x/i, "");
  if (!/^[0-9a-fA-F]{1,8}$/.test(t)) return NaN;
  return parseInt(t, 16);
}

// Reads a 32-bit register value: decimal, or hex with 0x; negative values
// down to -2^31 are taken as their two's complement. NaN otherwise.
export function parseU32(text) {
  const t = String(text).trim();
  let v;
  if (/^0x[0-9a-fA-F]{1,8}$/i.test(t)) v = parseInt(t.slice(2), 16);
  else if (/^-?[0-9]{1,10}$/.test(t)) v = Number(t);
  else return NaN;
  if (v > 0xffffffff || v < -0x80000000) return NaN;
  return v >>> 0;
}

// The field text for a register: a label, a dot and the address.
export function fieldText(label, addr) {
  return `${label}.${hex(addr)}`;
}

function checkText(what, s) {
  if (s.includes('"')) throw new Error(`${what} cannot contain a double quote`);
}

export function loadRequest(fields) {
  const list = fields.map((f) => (checkText("a label", f.label), `"${fieldText(f.label, f.addr)}"`));
  return `{"action":"load","fields":[${list.join(",")}]}`;
}

export function storeRequest(fields) {
  const list = fields.map((f) => {
    checkText("a label", f.label);
    checkText("a value", f.data);
    if (f.data === "") throw new Error("a value to store cannot be empty");
    return `{"${fieldText(f.label, f.addr)}":"${f.data}"}`;
  });
  return `{"action":"store","fields":[${list.join(",")}]}`;
}

// `entries` are field texts ("ALL", or label.0xADDR).
export function notifyRequest(entries) {
  for (const e of entries) checkText("a field", e);
  return `{"action":"notify","fields":[${entries.map((e) => `"${e}"`).join(",")}]}`;
}

// Standard base64 of bytes, and back (null when the text is not base64).
export function toBase64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function fromBase64(text) {
  try {
    const s = atob(text);
    return Uint8Array.from(s, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// Register bytes as text: up to the first NUL, UTF-8 where it is valid.
export function bytesToText(bytes) {
  const end = bytes.indexOf(0);
  return new TextDecoder("utf-8").decode(end < 0 ? bytes : bytes.subarray(0, end));
}
