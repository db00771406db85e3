// The live view panel: switches live view on and off, chooses how frames
// travel (raw, JPEG, or Auto) and shows them. Live view starts by itself
// when the page opens unless the user switched it off last time, and
// stays as the user left it across reconnects: after the server or the
// camera restarts, "ON" is sent again.
//
// Auto starts with JPEG frames (small; they show quickly on any link) and
// tries raw ones from time to time; it stays raw while the link brings
// nearly every image the camera takes (see view/auto.js).

import { $, log } from "./ui.js";
import { FrameView, openViewStream } from "./viewer.js";
import { REG, liveViewAllowed } from "./regtable.js";
import { AutoChoice } from "./view/auto.js";
import { liveRequest, readEncodingSettings } from "./view/encoding.js";

const ON_KEY = "mv.liveview.on";
const ENCODING_KEY = "mv.liveview.encoding";
const AUTO_TICK_MS = 250;

const stored = (key) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const store = (key, value) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Private windows may refuse; the page works without remembering.
  }
};

export class LiveViewPanel {
  constructor({ serverUp, cameraState }) {
    this.on = false;
    this.settings = readEncodingSettings(stored(ENCODING_KEY));
    this.asked = null; // the request text last sent
    this.auto = null;
    this.refused = ""; // the server's reason when it would not send JPEG
    this.view = new FrameView("lv", {
      frame: $("lv-frame"), seq: $("lv-seq"), size: $("lv-size"), fps: $("lv-fps"), rate: $("lv-rate"),
      latency: $("lv-latency"), dropped: $("lv-dropped"), note: $("lv-note"), encoding: $("lv-enc"), bytes: $("lv-bytes"),
    }, log, "Live view", "Live image");
    this.view.onImage = (encoding, seq) => this.auto?.frame(performance.now(), encoding, seq);
    this.view.describeJpeg = () => `JPEG q${this.settings.quality}${this.settings.scale > 1 ? ` 1/${this.settings.scale}` : ""}`;
    const socket = openViewStream(this.view, {
      name: "Live view",
      protocol: "mv-liveview-protocol",
      statusEl: $("conn-liveview"),
      serverUp,
      onText: (text) => this.serverSaid(text),
      onOpen: () => {
        this.asked = null;
        this.refused = "";
        if (this.settings.mode === "auto") this.auto = new AutoChoice(performance.now());
        if (this.on) this.ask();
      },
    });
    this.socket = socket;
    socket.start();
    $("lv-toggle").addEventListener("click", () => this.set(!this.on, true));
    this.wireEncoding();
    // The camera streams live images only in some states; say so rather
    // than leave a still image looking live.
    cameraState.onChange((s) => {
      const state = s.get(REG.CAMERA_STATE);
      const hint = $("lv-hint");
      hint.hidden = state === undefined || liveViewAllowed(state);
      hint.textContent = `The camera sends no live images in its present state (${state}); live view resumes when it returns to state 1, 2 or 4.`;
    });
    setInterval(() => this.tick(), AUTO_TICK_MS);
    window.mvLiveStats = () => {
      const f = this.view.figures();
      return { drawn: f.drawn, fps: f.fps, latencyP50Ms: f.latencyP50Ms, latencyMs: f.latencyMs, encoding: f.encoding,
        bytesPerFrame: f.bytesPerFrame, seq: f.seq, frameNumber: f.frameNumber, width: f.width, height: f.height,
        longTaskFraction: f.longTaskFraction };
    };
    (window.mvViewers ??= {}).live = this.view;
    this.set(stored(ON_KEY) !== "0", false);
  }

  // remember: the user's own choice, kept for the next visit.
  set(on, remember) {
    this.on = on;
    if (remember) store(ON_KEY, on ? "1" : "0");
    const b = $("lv-toggle");
    b.textContent = on ? "Live view OFF" : "Live view ON";
    b.setAttribute("aria-pressed", String(on));
    $("lv-panel").classList.toggle("streaming", on);
    if (on) {
      if (this.settings.mode === "auto") this.auto = new AutoChoice(performance.now());
      this.ask();
    } else {
      this.asked = null;
      // Sent now if connected; otherwise on connecting.
      this.socket.send('{"liveview":"OFF"}');
    }
    this.showChoice();
  }

  // The encoding to ask for now.
  wanted() {
    const s = this.settings;
    if (this.refused) return "raw";
    if (s.mode === "auto") return this.auto ? this.auto.decide(performance.now()) : "jpeg";
    return s.mode;
  }

  ask() {
    if (!this.on) return;
    const text = liveRequest(this.wanted(), this.settings);
    if (text === this.asked) return;
    if (this.socket.send(text)) this.asked = text;
  }

  tick() {
    if (this.on && this.socket.isOpen) this.ask();
    this.showChoice();
  }

  // A text on the live view stream is the server's answer to a request it
  // did not act on: say so, and show raw frames (always available).
  serverSaid(text) {
    let reason = text;
    try {
      reason = JSON.parse(text).error ?? text;
    } catch {
      // Shown as it came.
    }
    this.refused = String(reason);
    this.view.note(`the camera would not send JPEG frames: ${this.refused}; showing raw frames`);
    this.ask();
  }

  wireEncoding() {
    const s = this.settings;
    for (const r of document.querySelectorAll('input[name="lv-encoding"]')) {
      r.checked = r.value === s.mode;
      r.addEventListener("change", () => r.checked && this.changeEncoding({ mode: r.value }));
    }
    const q = $("lv-quality");
    q.value = String(s.quality);
    q.addEventListener("change", () => {
      const v = Number(q.value);
      if (Number.isInteger(v) && v >= 1 && v <= 100) this.changeEncoding({ quality: v });
      else q.value = String(this.settings.quality);
    });
    const sc = $("lv-scale");
    sc.value = String(s.scale);
    sc.addEventListener("change", () => this.changeEncoding({ scale: Number(sc.value) }));
  }

  changeEncoding(change) {
    this.settings = { ...this.settings, ...change };
    store(ENCODING_KEY, JSON.stringify(this.settings));
    this.refused = "";
    this.auto = this.settings.mode === "auto" ? new AutoChoice(performance.now()) : null;
    this.view.note("");
    this.ask();
    this.showChoice();
  }

  showChoice() {
    const out = $("lv-auto");
    const s = this.settings;
    let text;
    if (!this.on) text = "";
    else if (this.refused) text = `raw (the camera refused JPEG: ${this.refused})`;
    else if (s.mode === "auto" && this.auto) text = `Auto: ${this.auto.reason}`;
    else text = s.mode === "raw" ? "raw frames: exact pixels" : `JPEG, quality ${s.quality}`;
    if (out.textContent !== text) out.textContent = text;
    out.dataset.mode = s.mode;
    out.dataset.asking = this.on ? this.wanted() : "off";
    out.dataset.trials = this.auto ? String(this.auto.trials) : "0";
  }
}
