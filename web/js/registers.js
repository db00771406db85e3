// The register panel: the named registers grouped by what they are, with a
// search, their values (edited in place: Enter stores, Esc cancels, the
// store's result beside) and the time each last changed; loading or
// storing any address, and sending a raw request.

import { el, $, log, showResult, timeText } from "./ui.js";
import { NAMED_REGISTERS, isStringRegister, registerName } from "./regtable.js";
import { describeStatus, hex, parseAddress, FIELD_ERRORS } from "./reply.js";
import { displayValue, storeData } from "./values.js";
import { REGISTER_GROUPS, groupRegisters, registerGroup, registerLabel, filterRegisters } from "./regfilter.js";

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

const COLUMNS = ["Address", "Name", "Kind", "Value", "Last change", "Store result", "Actions"];

function kindText(r) {
  if (r.kind === "u32") return "32-bit";
  if (r.kind === "text") return r.writable ? `text ${r.length}` : `text ${r.length}, read only`;
  if (r.kind === "block") return `block ${r.length}, read only`;
  return `block ${r.length}, write only`;
}

// What the editor starts with: the value as it would be typed, or nothing
// where the shown text is not something to type (binary bytes, errors).
function editText(addr, raw, shown) {
  if (raw === undefined || shown.error) return "";
  if (!isStringRegister(addr)) return String(Number(raw));
  return /^[0-9]+ bytes: /.test(shown.text) ? "" : shown.text;
}

export class RegisterPanel {
  constructor(mrp) {
    this.mrp = mrp;
    this.rows = new Map(); // addr -> { reg, tr, shown, value, time, result, editor, typed }
    this.storeHandlers = [];
    this.buildTable();
    $("reg-load-all").addEventListener("click", () => this.loadAll());
    $("reg-search").addEventListener("input", () => this.filter());
    $("reg-group").addEventListener("change", () => this.filter());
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
    const table = $("reg-table");
    const select = $("reg-group");
    for (const g of groupRegisters(NAMED_REGISTERS)) {
      select.append(el("option", { value: g.id, text: `${g.label} (${g.registers.length})` }));
      const body = el("tbody", { dataset: { group: g.id } },
        el("tr", { class: "group" }, el("th", { scope: "colgroup", colspan: String(COLUMNS.length), text: g.label })));
      for (const r of g.registers) body.append(this.buildRow(r));
      table.append(body);
    }
    this.filter();
  }

  buildRow(r) {
    const row = { reg: r, editor: null, raw: undefined, typed: "" };
    const label = registerLabel(r);
    row.shown = el("span", { class: "shown", text: r.kind === "block-wo" ? "(write only)" : "" });
    row.value = el("td", { class: "value", "data-label": "Value" }, row.shown);
    row.time = el("td", { class: "changed", "data-label": "Last change", text: "–" });
    row.result = el("td", { class: "result", "data-label": "Store result" });
    const actions = el("td", { class: "actions" },
      r.writable
        ? el("button", { type: "button", class: "edit-start", "aria-label": `Edit ${label}`, text: "Edit",
            onclick: () => this.startEdit(r.addr) })
        : null,
      r.kind !== "block-wo"
        ? el("button", { type: "button", class: "reload", "aria-label": `Load ${label} again`, title: "Load again",
            text: "↻", onclick: () => this.loadRow(r.addr) })
        : null);
    if (r.writable) row.shown.addEventListener("dblclick", () => this.startEdit(r.addr));
    row.tr = el("tr", { dataset: { addr: hex(r.addr), group: registerGroup(r) } },
      el("td", { class: "addr", "data-label": "Address", text: hex(r.addr) }),
      el("th", { class: "name", scope: "row" }, el("span", { class: "label", text: label }), " ",
        el("code", { class: "raw", text: r.name })),
      el("td", { class: "kind", "data-label": "Kind", text: kindText(r) }),
      row.value, row.time, row.result, actions);
    this.rows.set(r.addr, row);
    return row.tr;
  }

  // handler(addr) after the camera stored a value typed in on this page
  // (text registers send no change notification).
  onStore(handler) {
    this.storeHandlers.push(handler);
  }

  stored(addr) {
    for (const h of this.storeHandlers) h(addr);
  }

  // Shows the rows the search and the group choice leave.
  filter() {
    const query = $("reg-search").value;
    const group = $("reg-group").value;
    const keep = new Set(filterRegisters(NAMED_REGISTERS, { query, group }).map((r) => r.addr));
    for (const body of $("reg-table").tBodies) {
      let inGroup = 0;
      for (const tr of body.rows) {
        if (!tr.dataset.addr) continue;
        tr.hidden = !keep.has(parseAddress(tr.dataset.addr));
        inGroup += tr.hidden ? 0 : 1;
      }
      body.hidden = inGroup === 0;
    }
    const shown = keep.size;
    const total = this.rows.size;
    $("reg-shown").textContent = shown === total ? `all ${total} registers` : `${shown} of ${total} registers`;
    const none = $("reg-none");
    none.hidden = shown > 0;
    none.textContent = shown ? "" : `No register matches "${query.trim()}"` +
      (group === "all" ? "." : ` in ${REGISTER_GROUPS.find((g) => g.id === group)?.label ?? group}.`);
  }

  // Opens the value's editor in its cell (or focuses the open one).
  startEdit(addr) {
    const row = this.rows.get(addr);
    if (row.editor) {
      row.editor.input.focus();
      return;
    }
    const r = row.reg;
    const input = el("input", {
      type: "text", class: "edit", "aria-label": `New value for ${registerLabel(r)}`, spellcheck: "false",
      placeholder: r.kind === "u32" ? "number or 0x…" : `text, ≤ ${r.length} bytes`,
    });
    input.value = row.typed;
    const store = el("button", { type: "button", class: "store", text: "Store", onclick: () => this.storeRow(addr) });
    const cancel = el("button", { type: "button", class: "cancel", text: "Cancel", onclick: () => this.endEdit(addr, true) });
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        this.storeRow(addr);
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        this.endEdit(addr, true);
      }
    });
    const box = el("span", { class: "editor" }, input, store, cancel);
    row.editor = { box, input };
    row.shown.hidden = true;
    row.value.append(box);
    row.tr.classList.add("editing");
    input.focus();
    input.select();
  }

  // Closes the editor; `focusBack` returns the keyboard to the row's Edit
  // button (Esc, Cancel), so the user stays where they were.
  endEdit(addr, focusBack) {
    const row = this.rows.get(addr);
    if (!row.editor) return;
    const hadFocus = row.value.contains(document.activeElement);
    row.editor.box.remove();
    row.editor = null;
    row.shown.hidden = false;
    row.tr.classList.remove("editing");
    if (focusBack || hadFocus) row.tr.querySelector("button.edit-start")?.focus();
  }

  // A register's value as the camera reported it, from a load or a change
  // notification.
  showValue(row, raw) {
    const shown = displayValue(row.reg.addr, raw);
    showResult(row.shown, shown.text, shown.error ? "error" : "");
    row.shown.title = raw ?? "";
    row.raw = raw;
    row.typed = editText(row.reg.addr, raw, shown);
  }

  // Change notifications of the listener protocol: the new value and when
  // it came.
  changed(changes, when = new Date()) {
    for (const c of changes) {
      const row = this.rows.get(c.addr);
      if (!row) continue;
      if (row.reg.kind !== "block-wo") this.showValue(row, c.value);
      row.time.replaceChildren(el("time", { datetime: when.toISOString(), title: when.toLocaleString(), text: timeText(when) }));
      row.tr.classList.remove("flash");
      void row.tr.offsetWidth; // restarts the highlight
      row.tr.classList.add("flash");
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
    if (r.raw !== undefined) this.showValue(row, r.raw);
    else showResult(row.shown, r.text, "error");
    return r.ok;
  }

  // Stores what the editor holds. A stored value closes the editor and is
  // loaded again; a refused one keeps it open to be corrected.
  async storeRow(addr) {
    const row = this.rows.get(addr);
    if (!row.editor || row.storing) return;
    const input = row.editor.input.value;
    row.storing = true;
    showResult(row.result, "storing…", "busy");
    const r = await storeRegister(this.mrp, addr, input);
    row.storing = false;
    showResult(row.result, r.text, r.ok ? "ok" : "error");
    if (!r.ok) return;
    this.stored(addr);
    this.endEdit(addr, false);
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
    if (r.ok) this.stored(addr);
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
