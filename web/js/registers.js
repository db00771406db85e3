// The register panel: the named registers with their values, storing a
// value with the reply's status shown, loading or storing any address, and
// sending a raw request.

import { el, $, log, showResult } from "./ui.js";
import { NAMED_REGISTERS, isStringRegister, registerName } from "./regtable.js";
import { describeStatus, hex, parseAddress, FIELD_ERRORS } from "./reply.js";
import { displayValue, storeData } from "./values.js";

// Label for an address outside the named table.
const labelFor = (addr) => registerName(addr) || `R${hex(addr).slice(2)}`;

// Loads one register. Resolves { ok, text, error } for showing; never rejects.
export async function loadRegister(mrp, addr) {
  try {
    const reply = await mrp.load([{ label: labelFor(addr), addr }]);
    const raw = reply.fields[0]?.[1];
    if (reply.status !== 1 || raw === undefined) {
      const text = `${raw ?? "no value"} — ${describeStatus(reply)}`;
      log("error", `Load ${hex(addr)}: ${text}`);
      return { ok: false, text, raw };
    }
    const shown = displayValue(addr, raw);
    if (shown.error) log("error", `Load ${hex(addr)}: ${shown.text}`);
    return { ok: !shown.error, text: shown.text, raw };
  } catch (e) {
    log("error", `Load ${hex(addr)}: ${e.message}`);
    return { ok: false, text: e.message };
  }
}

// Stores a typed-in value. Resolves { ok, text } where text is the reply's
// status text for the field ("Complete", "Could not lock", ...).
export async function storeRegister(mrp, addr, input) {
  let data;
  try {
    data = storeData(addr, input);
  } catch (e) {
    return { ok: false, text: e.message };
  }
  try {
    const reply = await mrp.store([{ label: labelFor(addr), addr, data }]);
    const fieldText = reply.fields[0]?.[1] ?? "";
    if (reply.status === 1 && fieldText === "Complete") return { ok: true, text: "Complete" };
    // The status says why; the field what happened to it.
    const full = reply.status === 1
      ? fieldText || "no field in the reply"
      : describeStatus(reply) + (fieldText ? `; field: ${fieldText}` : "");
    log("error", `Store ${hex(addr)} = ${input}: ${full}`);
    return { ok: false, text: full };
  } catch (e) {
    log("error", `Store ${hex(addr)} = ${input}: ${e.message}`);
    return { ok: false, text: e.message };
  }
}

export class RegisterPanel {
  constructor(mrp) {
    this.mrp = mrp;
    this.rows = new Map(); // addr -> { value, input, result }
    this.buildTable();
    $("reg-load-all").addEventListener("click", () => this.loadAll());
    $("reg-any").addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.loadAny();
    });
    $("reg-any-store").addEventListener("click", () => this.storeAny());
    $("reg-raw-send").addEventListener("click", () => this.sendRaw());
    // Loaded when the connection opens, and again after a reconnect (the
    // camera or the server restarted), when the values shown may be stale.
    mrp.onOpen(() => this.loadAll());
  }

  buildTable() {
    const body = $("reg-table").tBodies[0];
    for (const r of NAMED_REGISTERS) {
      const value = el("td", { class: "value" }, r.kind === "block-wo" ? "(write only)" : "");
      const result = el("td", { class: "result" });
      const writable = r.kind !== "block";
      const input = writable
        ? el("input", {
            type: "text",
            class: "edit",
            "aria-label": `New value for ${r.name}`,
            placeholder: r.kind === "u32" ? "number or 0x…" : `text, ≤ ${r.length} bytes`,
            onkeydown: (ev) => ev.key === "Enter" && this.storeRow(r.addr),
          })
        : null;
      const actions = el("td", { class: "actions" },
        input,
        writable ? el("button", { type: "button", class: "store", text: "Store", onclick: () => this.storeRow(r.addr) }) : null,
        r.kind !== "block-wo" ? el("button", { type: "button", class: "reload", title: "Load again", text: "↻", onclick: () => this.loadRow(r.addr) }) : null);
      const kind = r.kind === "u32" ? "32-bit" : r.kind === "text" ? `text ${r.length}` : r.kind === "block" ? `block ${r.length}, read only` : `block ${r.length}, write only`;
      body.append(el("tr", { dataset: { addr: hex(r.addr) } },
        el("td", { class: "addr", text: hex(r.addr) }),
        el("td", { class: "name", text: r.name }),
        el("td", { class: "kind", text: kind }),
        value, actions, result));
      this.rows.set(r.addr, { reg: r, value, input, result });
    }
  }

  async loadAll() {
    const summary = $("reg-summary");
    showResult(summary, "loading…", "busy");
    let errors = 0;
    let n = 0;
    for (const [addr, row] of this.rows) {
      if (row.reg.kind === "block-wo") continue;
      if (!(await this.loadRow(addr))) errors++;
      n++;
    }
    showResult(summary, `${n} registers loaded at ${new Date().toLocaleTimeString()}` + (errors ? `, ${errors} with errors` : ""), errors ? "error" : "ok");
  }

  async loadRow(addr) {
    const row = this.rows.get(addr);
    row.value.classList.add("busy");
    const r = await loadRegister(this.mrp, addr);
    row.value.classList.remove("busy");
    showResult(row.value, r.text, r.ok ? "" : "error");
    row.value.title = r.raw ?? "";
    return r.ok;
  }

  async storeRow(addr) {
    const row = this.rows.get(addr);
    showResult(row.result, "storing…", "busy");
    const r = await storeRegister(this.mrp, addr, row.input.value);
    showResult(row.result, r.text, r.ok ? "ok" : "error");
    if (row.reg.kind !== "block-wo") await this.loadRow(addr);
  }

  async loadAny() {
    const addr = parseAddress($("reg-any-addr").value);
    const out = $("reg-any-result");
    if (Number.isNaN(addr)) {
      showResult(out, "an address is a hexadecimal number, for example 0xC100", "error");
      return;
    }
    showResult(out, "loading…", "busy");
    const r = await loadRegister(this.mrp, addr);
    const what = isStringRegister(addr) ? "text" : "32-bit";
    showResult(out, `${hex(addr)} (${what}) = ${r.text}`, r.ok ? "ok" : "error");
  }

  async storeAny() {
    const addr = parseAddress($("reg-any-addr").value);
    const out = $("reg-any-result");
    if (Number.isNaN(addr)) {
      showResult(out, "an address is a hexadecimal number, for example 0xC100", "error");
      return;
    }
    showResult(out, "storing…", "busy");
    const r = await storeRegister(this.mrp, addr, $("reg-any-value").value);
    showResult(out, `Store ${hex(addr)}: ${r.text}`, r.ok ? "ok" : "error");
  }

  async sendRaw() {
    const out = $("reg-raw-reply");
    showResult(out, "waiting…", "busy");
    try {
      const { text, reply, parseError } = await this.mrp.request($("reg-raw").value);
      let note = "";
      let ok = false;
      if (!reply) note = `\n(unreadable reply: ${parseError})`;
      else {
        ok = reply.status === 1;
        note = `\n${describeStatus(reply)}`;
        const bad = reply.fields.filter(([, v]) => FIELD_ERRORS.has(v)).map(([k, v]) => `${k}: ${v}`);
        if (bad.length) note += `; ${bad.join(", ")}`;
        if (!ok) log("error", `Raw request: ${describeStatus(reply)}`);
      }
      showResult(out, text + note, ok ? "ok" : "error");
    } catch (e) {
      showResult(out, e.message, "error");
      log("error", `Raw request: ${e.message}`);
    }
  }
}
