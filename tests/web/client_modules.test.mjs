// The web client's protocol modules in Node (no browser needed): reading
// the camera's replies by its no-escape rules, writing requests it can
// parse, the image stream's framing, the simulated camera's image header,
// the tar archive of saved images, and the register panel's groups and
// search.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { parseReply, describeStatus, loadRequest, storeRequest, notifyRequest, parseU32 } from "../../web/js/reply.js";
import { displayValue, storeData } from "../../web/js/values.js";
import { FrameAssembler, decodeImage } from "../../web/js/frames.js";
import { tarBlob } from "../../web/js/images.js";
import { parseMetrics, summarize, uptimeText } from "../../web/js/metrics.js";
import { NAMED_REGISTERS } from "../../web/js/server_tables.js";
import { REGISTER_GROUPS, registerGroup, registerLabel, groupRegisters, matchesSearch, filterRegisters } from "../../web/js/regfilter.js";

const COMPLETE = '"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"}';

test("replies are read with their escapes; raw backslashes are the register's own", () => {
  const r = parseReply(`{"action":"load","sn":7,${COMPLETE},"fields":[{"SERIAL":"C:\\\\temp \\"x\\" \\u00e9\\u0001"},{"STATE":"2"}]}`);
  assert.equal(r.action, "load");
  assert.equal(r.sn, 7);
  assert.equal(r.status, 1);
  assert.deepEqual(r.fields, [["SERIAL", 'C:\\temp "x" \u00e9\u0001'], ["STATE", "2"]]);
  // Not JSON escapes: a camera that sends its text raw.
  const raw = parseReply(`{"action":"load","sn":7,${COMPLETE},"fields":[{"PATH":"C:\\x\\"}]}`);
  assert.deepEqual(raw.fields, [["PATH", "C:\\x\\"]]);
  // Binary block content shows as bytes.
  assert.equal(displayValue(0xc204, "AB\u0001\u0080").text, "4 bytes: 41 42 01 80");
  assert.equal(displayValue(0xd8, "A1234").text, "A1234");
});

test("error statuses keep their texts and the reader's code", () => {
  const r = parseReply('{"action":"unknown","pkginfo":{"status_code":"3","status_info":"Invalid_JSON_Format","json_parser_code":"2"},"fields":[]}');
  assert.equal(describeStatus(r), "Invalid_JSON_Format (status 3; reader code 2: non-whitespace when expecting attribute start)");
  const lock = parseReply('{"action":"store","pkginfo":{"status_code":"14","status_info":"Could not lock","json_parser_code":"0"},"fields":[{"X":"Skipped"}]}');
  assert.equal(describeStatus(lock), "Could not lock (status 14)");
  assert.equal(displayValue(0xc100, "Skipped").error, true);
});

test("texts that are not replies are refused, not half-read", () => {
  for (const bad of ["", "hello", '{"action":"load"}', `{"action":"load",${COMPLETE},"fields":[{"A":"x"y"}]}`, `{"a":"b"} x`])
    assert.throws(() => parseReply(bad), bad);
});

test("requests put the array last and carry no escapes", () => {
  assert.equal(loadRequest([{ label: "SERIAL", addr: 0xd8 }, { label: "STATE", addr: 0xe854 }]),
    '{"action":"load","fields":["SERIAL.0xD8","STATE.0xE854"]}');
  assert.equal(storeRequest([{ label: "X", addr: 0xc100, data: "16" }]), '{"action":"store","fields":[{"X.0xC100":"16"}]}');
  assert.equal(notifyRequest(["ALL"]), '{"action":"notify","fields":["ALL"]}');
  assert.throws(() => storeRequest([{ label: "X", addr: 0xc100, data: 'a"b' }]), /double quote/);
  assert.throws(() => storeRequest([{ label: "X", addr: 0xc100, data: "" }]), /empty/);
});

test("typed values become the data the camera stores", () => {
  assert.equal(storeData(0xc100, "0x10"), "16");
  assert.equal(storeData(0xc100, "-1"), "4294967295");
  assert.throws(() => storeData(0xc100, "abc"), /not a 32-bit number/);
  assert.throws(() => storeData(0xc100, "4294967296"), /not a 32-bit number/);
  assert.equal(parseU32("0xFFFFFFFF"), 0xffffffff);
  assert.equal(storeData(0xd8, "A1234"), "A1234");
  // Quotes, a leading "b64_" and emptiness only survive base64.
  assert.equal(storeData(0xd8, 'say "hi"'), "b64_" + Buffer.from('say \\"hi\\"').toString("base64"));
  // Backslashes and control characters are stored as JSON escapes, which
  // the server passes back unchanged for the reply's parser to undo.
  assert.equal(storeData(0xd8, "C:\\new\tx"), "C:\\\\new\\tx");
  assert.equal(storeData(0xd8, "café"), "café");
  assert.equal(storeData(0xd8, "b64_x"), "b64_" + Buffer.from("b64_x").toString("base64"));
  assert.equal(storeData(0xd8, ""), "b64_AA==");
  // The user-defined name always travels base64-encoded, and loads decode.
  assert.equal(storeData(0xe8, "cam1"), "b64_Y2FtMQ==");
  assert.deepEqual(displayValue(0xe8, "b64_Y2FtMQAAAA=="), { text: "cam1", error: false });
  assert.equal(displayValue(0xe854, "2").text, "2 (0x2) — running: live view available, status updates on (state 2)");
});

function header(length, frameNumber) {
  const b = Buffer.alloc(12);
  b.write("MOvr", 0, "latin1");
  b.writeUInt32BE(length, 4);
  b.writeUInt32BE(frameNumber, 8);
  return b.buffer.slice(b.byteOffset, b.byteOffset + 12);
}

function simImage(width, height, seq, captureNs) {
  const b = Buffer.alloc(32 + width * height);
  b.write("SIMG", 0, "latin1");
  b.writeUInt16LE(1, 4);
  b.writeUInt16LE(32, 6);
  b.writeUInt32LE(width, 8);
  b.writeUInt32LE(height, 12);
  b.writeUInt32LE(1, 16);
  b.writeUInt32LE(seq, 20);
  b.writeBigUInt64LE(captureNs, 24);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) b[32 + y * width + x] = (x + y + 3 * seq) & 255;
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
}

test("the stream's header and data messages make frames; breaches are reported", () => {
  const frames = [];
  const errors = [];
  const a = new FrameAssembler((f) => frames.push(f), (e) => errors.push(e));
  const img = simImage(4, 2, 5, 1700000000123456789n);
  a.push(header(img.byteLength, 1));
  a.push(img);
  // A header sent twice (the server may repeat it after back-pressure).
  a.push(header(img.byteLength, 2));
  a.push(header(img.byteLength, 2));
  a.push(img);
  assert.deepEqual(frames.map((f) => f.frameNumber), [1, 2]);
  assert.deepEqual(errors, []);
  a.push(img); // no header
  a.push(header(img.byteLength + 1, 3));
  a.push(img); // shorter than announced
  a.push("text");
  assert.equal(frames.length, 2);
  assert.equal(errors.length, 3);
  assert.match(errors[1], /frame 3: the header announced 41 bytes, the data has 40/);
});

test("the simulated camera's image header is read", () => {
  const d = decodeImage(simImage(4, 2, 5, 1700000000123456789n));
  assert.equal(d.width, 4);
  assert.equal(d.height, 2);
  assert.equal(d.seq, 5);
  assert.equal(d.captureMs, 1700000000123.456);
  assert.deepEqual([...d.pixels], [15, 16, 17, 18, 16, 17, 18, 19]);
  const wrongMagic = new Uint8Array(simImage(4, 2, 5, 0n));
  wrongMagic[0] = 0x58;
  assert.match(decodeImage(wrongMagic.buffer).error, /unknown image header/);
  assert.match(decodeImage(simImage(4, 2, 5, 0n).slice(0, 36)).error, /needs 40 bytes/);
});

test("saved recordings are tar archives that tar reads back", async () => {
  const dir = mkdtempSync(join(tmpdir(), "web-tar-"));
  try {
    const files = [
      { name: "frame-000001.pgm", parts: ["P5\n2 1\n255\n", new Uint8Array([1, 2])] },
      { name: "frame-000002.pgm", parts: [new Uint8Array(700).fill(7)] },
    ];
    writeFileSync(join(dir, "r.tar"), Buffer.from(await (await tarBlob(files)).arrayBuffer()));
    assert.equal(execFileSync("tar", ["-tf", "r.tar"], { cwd: dir }).toString(), "frame-000001.pgm\nframe-000002.pgm\n");
    execFileSync("tar", ["-xf", "r.tar"], { cwd: dir });
    assert.equal(readFileSync(join(dir, "frame-000001.pgm")).toString("latin1"), "P5\n2 1\n255\n\x01\x02");
    assert.deepEqual(readFileSync(join(dir, "frame-000002.pgm")), Buffer.alloc(700, 7));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the status panel's figures come from two /metrics readings over the server's uptime", () => {
  const page = (uptime, frames, bytes, dlBytes, rttSum, rttCount, up = 1) => parseMetrics([
    "# HELP mv_wss_uptime_seconds Seconds.", "# TYPE mv_wss_uptime_seconds gauge",
    `mv_wss_uptime_seconds ${uptime}`,
    `mv_wss_camera_server_up ${up}`,
    'mv_wss_clients{protocol="mv-liveview-protocol"} 2',
    'mv_wss_clients{protocol="mv-mrp-protocol"} 1',
    `mv_wss_frames_sent_total{protocol="mv-liveview-protocol"} ${frames}`,
    `mv_wss_bytes_sent_total{protocol="mv-liveview-protocol"} ${bytes}`,
    `mv_wss_bytes_sent_total{protocol="mv-download-protocol"} ${dlBytes}`,
    'mv_wss_camera_server_round_trip_seconds_bucket{le="+Inf"} ' + rttCount,
    `mv_wss_camera_server_round_trip_seconds_sum ${rttSum}`,
    `mv_wss_camera_server_round_trip_seconds_count ${rttCount}`, "",
  ].join("\n"));
  const first = summarize(page(100, 1000, 5e6, 0, 0.5, 100));
  assert.equal(first.fps, null);  // a rate needs two readings
  assert.equal(first.rttMs, 5);    // the mean so far
  assert.equal(first.clients["mv-liveview-protocol"], 2);
  assert.equal(first.clients["mv-playback-protocol"], 0);
  assert.equal(first.csUp, true);
  const s = summarize(page(104, 1100, 7e6, 2e6, 0.9, 110), page(100, 1000, 5e6, 0, 0.5, 100));
  assert.equal(s.fps, 25);
  assert.equal(s.bytesPerS, 1e6);       // live view and download together
  assert.equal(s.liveBytesPerS, 5e5);
  assert.ok(Math.abs(s.rttMs - 40) < 1e-9);  // the recent exchanges only
  // A server that started again: no rates from readings of two processes.
  assert.equal(summarize(page(3, 10, 10, 0, 0, 0, 0), page(100, 1000, 5e6, 0, 0.5, 100)).fps, null);
  assert.equal(summarize(page(3, 10, 10, 0, 0, 0, 0)).csUp, false);
  assert.equal(uptimeText(93784), "1 d 2 h 3 min");
  assert.equal(uptimeText(59.9), "59 s");
  assert.equal(uptimeText(null), "–");
});

test("every named register lands in a group of what it is, each group in address order", () => {
  const cases = [
    ["GIGE_REG_MODEL_NAME", "identity"], ["GIGE_REG_SERIAL_NUM", "identity"], ["GIGE_REG_USER_DEF_NAME", "identity"],
    ["GIGE_REG_SENSOR_VER", "identity"], ["GIGE_REG_NTP_SERVER", "network"], ["GIGE_REG_WIFI_PASSPHRASE", "network"],
    ["GIGE_REG_PB_CONTROL", "control"], ["GIGE_REG_EVENT_NOTIFY", "control"], ["GIGE_REG_MOVREL_CCP", "control"],
    ["GIGE_REG_CAMERA_STATE", "status"], ["GIGE_REG_PART_STATE", "status"], ["CS_REG_IGNORED_C0A4", "status"],
    ["CS_REG_STATUS_A050", "status"], ["GIGE_REG_FRAME_METADATA", "image-data"], ["CS_REG_BLOCK_C590", "image-data"],
    ["GIGE_REG_COMMENT", "image-data"],
  ];
  for (const [name, group] of cases) assert.equal(registerGroup(NAMED_REGISTERS.find((r) => r.name === name)), group, name);
  // None of the server's registers is left to "Other"; one it adds later is.
  assert.deepEqual(NAMED_REGISTERS.filter((r) => registerGroup(r) === "other").map((r) => r.name), []);
  assert.equal(registerGroup({ addr: 0xf000, name: "CS_REG_SOMETHING_NEW" }), "other");
  const groups = groupRegisters(NAMED_REGISTERS);
  assert.deepEqual(groups.map((g) => g.id), REGISTER_GROUPS.map((g) => g.id).filter((id) => id !== "other"));
  assert.equal(groups.flatMap((g) => g.registers).length, NAMED_REGISTERS.length);
  for (const g of groups) assert.deepEqual(g.registers.map((r) => r.addr), g.registers.map((r) => r.addr).sort((a, b) => a - b));
});

test("the register search finds names as people type them and addresses by their start", () => {
  const reg = (name) => NAMED_REGISTERS.find((r) => r.name === name);
  // [register, search text, matches]
  const cases = [
    ["GIGE_REG_CAMERA_STATE", "", true],
    ["GIGE_REG_CAMERA_STATE", "camera state", true],
    ["GIGE_REG_CAMERA_STATE", "  Camera_State ", true],
    ["GIGE_REG_CAMERA_STATE", "state camera", true],
    ["GIGE_REG_CAMERA_STATE", "camera status", false],
    ["GIGE_REG_CAMERA_STATE", "0xE854", true],
    ["GIGE_REG_CAMERA_STATE", "e8", true],
    ["GIGE_REG_CAMERA_STATE", "0x00e8", false],
    ["GIGE_REG_USER_DEF_NAME", "0x00E8", true],
    ["GIGE_REG_USER_DEF_NAME", "0xe8", true],
    ["GIGE_REG_MAN_NAME_B_LEN", "0x00", true],
    ["GIGE_REG_MAN_NAME_B_LEN", "48", true],
    ["GIGE_REG_PART_STATE", "0xC1", true],
    ["GIGE_REG_PART_STATE", "c1000", false],
    ["GIGE_REG_PART_STATE", "0x", false],
    ["CS_REG_STATUS_A050", "a050", true],
    ["GIGE_REG_SERIAL_NUM", "serial number", true],
    ["GIGE_REG_PB_CONTROL", "playback", true],
    ["GIGE_REG_WIFI_SSID", "wi-fi", true],
  ];
  for (const [name, query, want] of cases) assert.equal(matchesSearch(reg(name), query), want, `${name} "${query}"`);
  const names = (opts) => filterRegisters(NAMED_REGISTERS, opts).map((r) => r.name);
  assert.deepEqual(names({ query: "wifi" }), ["GIGE_REG_WIFI_SSID", "GIGE_REG_WIFI_PASSPHRASE"]);
  assert.deepEqual(names({ group: "network", query: "" }), ["GIGE_REG_NTP_SERVER", "GIGE_REG_WIFI_SSID", "GIGE_REG_WIFI_PASSPHRASE"]);
  assert.deepEqual(names({ group: "status", query: "wifi" }), []);
  assert.equal(names({ group: "all" }).length, NAMED_REGISTERS.length);
});

test("registers are named in words from their program names; the names in words are all different", () => {
  const cases = [
    ["GIGE_REG_CAMERA_STATE", "Camera state"], ["CS_REG_STATUS_A050", "Status A050"],
    ["GIGE_REG_MAN_NAME_B_LEN", "Manufacturer name"], ["GIGE_REG_SERIAL_NUM", "Serial number"],
    ["GIGE_REG_PB_CONTROL", "Playback control"], ["GIGE_REG_LOCALSTREAM_CONTROL", "Local stream control"],
    ["GIGE_REG_WIFI_SSID", "Wi-Fi SSID"], ["CS_REG_MODEL_NAME_2", "Model name 2"], ["GIGE_REG_MOVREL_CCP", "Control privilege"],
  ];
  for (const [name, label] of cases) assert.equal(registerLabel({ addr: 0, name }), label);
  const labels = NAMED_REGISTERS.map(registerLabel);
  assert.equal(new Set(labels).size, labels.length);
});
