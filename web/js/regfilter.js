// What the register panel shows for people: the named registers grouped by
// what they are, and the search that narrows them down. Pure functions of
// the server's register table, so they run in Node as in the page.

// The groups in the order shown, each with the rule that puts a register
// in it: the first group whose rule holds takes it. The rules read the
// register's address and name, so a register added to the server's table
// lands in a group without a change here (or in "Other", which says so).
export const REGISTER_GROUPS = [
  {
    id: "identity",
    label: "Identity",
    // The bootstrap block below 0x100 names the camera; versions and the
    // serial number identify it too.
    test: (r) => r.addr < 0x100 || /_VER$|SERIAL/.test(r.name),
  },
  { id: "network", label: "Network", test: (r) => /NTP|WIFI|_IP|_MAC|NETWORK/.test(r.name) },
  { id: "control", label: "Control", test: (r) => /CONTROL|NOTIFY|_CCP/.test(r.name) },
  { id: "status", label: "Status", test: (r) => /STATUS|STATE|IGNORED/.test(r.name) },
  { id: "image-data", label: "Image data", test: (r) => /BLOCK|METADATA|TAG|COMMENT/.test(r.name) },
  { id: "other", label: "Other", test: () => true },
];

// A register's name in words for people, from its program name:
// GIGE_REG_CAMERA_STATE -> "Camera state", CS_REG_STATUS_A050 -> "Status
// A050". The program name stays beside it, as the one to search and quote.
const WORDS = {
  PB: "playback", VER: "version", NUM: "number", MAN: "manufacturer", DEF: "defined", INFO: "information",
  LOCALSTREAM: "local stream", WIFI: "Wi-Fi", NTP: "NTP", SSID: "SSID", MOVREL: "", CCP: "control privilege",
  B: "", LEN: "", // "_B_LEN": the register holding the text, not its length
};
export function registerLabel(reg) {
  const words = reg.name.replace(/^(?:GIGE|CS)_REG_/, "").split("_")
    .map((w) => (w in WORDS ? WORDS[w] : /^[0-9A-F]{4}$/.test(w) || /^[0-9]+$/.test(w) ? w : w.toLowerCase()))
    .filter(Boolean);
  const text = words.join(" ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function registerGroup(reg) {
  return REGISTER_GROUPS.find((g) => g.test(reg)).id;
}

// [{ id, label, registers }] for the groups that hold any of `registers`,
// in the groups' order, each group's registers in address order.
export function groupRegisters(registers) {
  const byId = new Map(REGISTER_GROUPS.map((g) => [g.id, []]));
  for (const r of registers) byId.get(registerGroup(r)).push(r);
  return REGISTER_GROUPS.filter((g) => byId.get(g.id).length)
    .map((g) => ({ id: g.id, label: g.label, registers: byId.get(g.id).sort((a, b) => a.addr - b.addr) }));
}

// Names as people type them: case, underscores and spaces do not matter
// ("camera state" finds GIGE_REG_CAMERA_STATE).
const folded = (text) => text.toLowerCase().replace(/[_\s]+/g, " ").trim();

// Whether `reg` matches the search text: every word of it is part of the
// register's name or its name in words, or the text is the start of its address in hex, written
// without leading zeros or with those of four digits ("0xc1", "C10", "e8"
// finds 0xE8 and 0xE854, "0x00E8" only 0xE8).
export function matchesSearch(reg, query) {
  const q = folded(query);
  if (!q) return true;
  const name = `${folded(reg.name)} ${folded(registerLabel(reg))}`;
  if (q.split(" ").every((word) => name.includes(word))) return true;
  const m = /^(?:0x)?([0-9a-f]+)$/.exec(q);
  if (!m) return false;
  const hex = reg.addr.toString(16);
  return m[1].startsWith("0") ? hex.padStart(4, "0").startsWith(m[1]) : hex.startsWith(m[1]);
}

// The registers a search and a group choice ("" or "all": every group)
// leave shown.
export function filterRegisters(registers, { query = "", group = "" } = {}) {
  return registers.filter((r) => (!group || group === "all" || registerGroup(r) === group) && matchesSearch(r, query));
}
