// Clients of "mv-mrp-listener-protocol": the changes panel (a subscription
// to ALL or to chosen registers, with a live table of the last values) and
// the camera-state watcher behind the page header.

import { ReconnectingSocket } from "./socket.js";
import { el, $, log, showResult, timeText } from "./ui.js";
import { parseReply, notifyRequest, describeStatus, hex, parseAddress, fieldText } from "./reply.js";
import { NAMED_REGISTERS, registerName, REG, cameraStateText } from "./regtable.js";
import { displayValue } from "./values.js";
import { loadRegister } from "./registers.js";

// The label of a subscribed field, from which the notification's name gives
// the address back ("R" and the hex digits; in ALL mode the camera names
// fields "0x..." itself).
const labelFor = (addr) => `R${hex(addr).slice(2)}`;

function addressOfName(name) {
  const m = /^(?:R|0x)([0-9A-Fa-f]{1,8})$/.exec(name);
  return m ? parseInt(m[1], 16) : NaN;
}

// A subscription is closed by the camera when it is refused (no fields, or
// all sixteen listener slots taken); such a close follows the request at
// once.
const REFUSAL_WINDOW_MS = 2000;

// Everyone who wants to hear of register changes from any of the page's
// subscriptions (the register panel's last change times).
const changeHandlers = [];

// handler(changes: [{ addr, name, value }], when: Date)
export function onRegisterChange(handler) {
  changeHandlers.push(handler);
}

export class ListenerClient {
  // onNotify(changes: [{ addr, name, value }], reply)
  constructor({ name, statusEl, serverUp, onNotify }) {
    this.name = name;
    this.entries = null;
    this.sentAt = 0;
    this.onNotify = onNotify;
    this.socket = new ReconnectingSocket({
      name,
      protocol: "mv-mrp-listener-protocol",
      statusEl,
      log,
      serverUp,
      onOpen: () => this.send(),
      onMessage: (data) => this.received(data),
      onClose: ({ everOpened }) => {
        if (everOpened && this.sentAt && performance.now() - this.sentAt < REFUSAL_WINDOW_MS)
          log("error", `${name}: the camera closed the connection right after the subscription ` +
            "(refused: no valid field, or all listener slots are taken)");
        this.sentAt = 0;
      },
    });
  }

  // entries: field texts, "ALL" or label.0xADDR. Sent now when connected,
  // and again after every reconnect.
  subscribe(entries) {
    this.entries = entries;
    this.socket.start();
    this.send();
  }

  // Subscription by addresses.
  subscribeTo(addrs) {
    this.subscribe(addrs.map((a) => fieldText(labelFor(a), a)));
  }

  send() {
    if (!this.entries || !this.socket.isOpen) return;
    this.socket.send(notifyRequest(this.entries));
    this.sentAt = performance.now();
  }

  received(data) {
    if (typeof data !== "string") {
      log("error", `${this.name}: the camera sent binary data on the listener protocol`);
      return;
    }
    let reply;
    try {
      reply = parseReply(data);
    } catch (e) {
      log("error", `${this.name}: unreadable notification (${e.message}): ${data}`);
      return;
    }
    this.sentAt = 0;
    if (reply.action !== "notify") log("error", `${this.name}: unexpected action "${reply.action}": ${data}`);
    if (reply.status !== 1) log("error", `${this.name}: notification with ${describeStatus(reply)}`);
    const changes = reply.fields.map(([name, value]) => ({ addr: addressOfName(name), name, value }));
    this.onNotify(changes, reply);
    if (reply.action !== "notify") return;
    const when = new Date();
    const named = changes.filter((c) => !Number.isNaN(c.addr));
    for (const h of changeHandlers) h(named, when);
  }
}

export class ChangesPanel {
  constructor({ serverUp }) {
    this.rows = new Map();
    this.client = new ListenerClient({
      name: "Listener",
      statusEl: $("conn-listener"),
      serverUp,
      onNotify: (changes, reply) => this.show(changes, reply),
    });
    const choices = $("sub-choices");
    for (const r of NAMED_REGISTERS.filter((r) => r.kind === "u32")) {
      choices.append(el("label", {},
        el("input", { type: "checkbox", value: hex(r.addr), checked: r.addr === REG.CAMERA_STATE }),
        ` ${hex(r.addr)} ${r.name}`));
    }
    $("sub-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.apply();
    });
    $("changes-clear").addEventListener("click", () => {
      this.rows.clear();
      $("changes-table").tBodies[0].replaceChildren();
    });
    this.apply();
  }

  apply() {
    const status = $("sub-status");
    if ($("sub-all").checked) {
      this.client.subscribe(["ALL"]);
      showResult(status, "subscribed to every register change (ALL)", "ok");
      return;
    }
    const addrs = [...$("sub-choices").querySelectorAll("input:checked")].map((c) => parseAddress(c.value));
    for (const t of $("sub-extra").value.split(/[\s,]+/).filter(Boolean)) {
      const a = parseAddress(t);
      if (Number.isNaN(a)) {
        showResult(status, `"${t}" is not a register address (hex, for example 0xC100)`, "error");
        return;
      }
      addrs.push(a);
    }
    if (addrs.length === 0) {
      showResult(status, "choose at least one register, or ALL", "error");
      return;
    }
    this.client.subscribeTo([...new Set(addrs)]);
    showResult(status, `subscribed to ${addrs.map(hex).join(", ")}`, "ok");
  }

  show(changes, reply) {
    $("changes-sn").textContent = reply.sn ?? "";
    const now = new Date();
    const body = $("changes-table").tBodies[0];
    for (const c of changes) {
      const key = Number.isNaN(c.addr) ? c.name : c.addr;
      let row = this.rows.get(key);
      if (!row) {
        row = {
          value: el("td", { class: "value" }),
          time: el("td", { class: "time" }),
          count: el("td", { class: "count", text: "0" }),
          n: 0,
        };
        const addrText = Number.isNaN(c.addr) ? c.name : hex(c.addr);
        row.tr = el("tr", { dataset: { addr: addrText } },
          el("td", { class: "addr", text: addrText }),
          el("td", { class: "name", text: Number.isNaN(c.addr) ? "" : registerName(c.addr) }),
          row.value, row.time, row.count);
        this.rows.set(key, row);
        // Rows in address order.
        const after = [...this.rows.entries()].filter(([k]) => typeof k === "number" && typeof key === "number" && k > key)
          .sort((a, b) => a[0] - b[0])[0];
        if (after) body.insertBefore(row.tr, after[1].tr);
        else body.append(row.tr);
      }
      const shown = Number.isNaN(c.addr) ? { text: c.value, error: false } : displayValue(c.addr, c.value);
      showResult(row.value, shown.text, shown.error ? "error" : "");
      row.time.textContent = timeText(now);
      row.count.textContent = String(++row.n);
      row.tr.classList.remove("flash");
      void row.tr.offsetWidth; // restarts the highlight
      row.tr.classList.add("flash");
    }
  }
}

// Follows the registers that say what the camera is doing: the state for
// the header and the playback panel, the local stream mode for the
// download panel. Loads them when the register protocol connects, then
// follows their changes.
export class CameraState {
  constructor({ mrp, serverUp }) {
    this.mrp = mrp;
    this.values = new Map();
    this.handlers = [];
    this.watched = [REG.CAMERA_STATE, REG.PART_STATE, REG.PB_CONTROL, REG.LOCALSTREAM_CONTROL];
    this.client = new ListenerClient({
      name: "Camera state",
      statusEl: $("conn-state"),
      serverUp,
      onNotify: (changes) => {
        for (const c of changes) if (!Number.isNaN(c.addr)) this.set(c.addr, Number(c.value));
      },
    });
    this.client.subscribeTo(this.watched);
    mrp.onOpen(() => this.reload());
  }

  async reload() {
    for (const addr of this.watched) {
      const r = await loadRegister(this.mrp, addr);
      if (r.ok) this.set(addr, Number(r.raw));
    }
  }

  get(addr) {
    return this.values.get(addr);
  }

  onChange(handler) {
    this.handlers.push(handler);
  }

  set(addr, value) {
    this.values.set(addr, value);
    const state = this.get(REG.CAMERA_STATE);
    const text = cameraStateText(state, this.get(REG.PART_STATE));
    const out = $("camera-state");
    out.textContent = text;
    out.dataset.state = state ?? "";
    for (const h of this.handlers) h(this);
  }
}
