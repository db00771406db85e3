// A canvas that shows the frames of an image stream. Frames are kept only
// until the next screen refresh, and a newer complete frame replaces an
// older one not yet drawn: when the browser falls behind it skips frames
// instead of queueing them.

import { decodeImage } from "./frames.js";
import { greyToImageData } from "./images.js";
import { bytesText } from "./ui.js";

const WINDOW_MS = 1000; // rates are taken over the last second

export class FrameView {
  // els: { canvas, frame, seq, size, fps, rate, latency, dropped, note }
  // (all but canvas optional).
  constructor(els, log, name) {
    this.els = els;
    this.log = log;
    this.name = name;
    this.ctx = els.canvas.getContext("2d");
    this.imageData = null;
    this.pending = null;
    this.scheduled = false;
    this.drawn = 0;
    this.received = 0;
    this.dropped = 0;
    this.draws = []; // times of the last second's draws
    this.arrivals = []; // [time, bytes] of the last second
    this.latencies = []; // [time, ms]
    this.lastError = "";
    this.statsTimer = setInterval(() => this.showStats(), 250);
  }

  // A frame as FrameAssembler gives it, with the bytes that carried it.
  submit(frame, bytes) {
    const now = performance.now();
    this.received++;
    this.arrivals.push([now, bytes]);
    if (this.pending) this.dropped++;
    this.pending = frame;
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(() => this.draw());
    }
  }

  draw() {
    this.scheduled = false;
    const frame = this.pending;
    this.pending = null;
    if (!frame) return;
    const image = decodeImage(frame.data);
    if (image.error) {
      this.note(`frame ${frame.frameNumber}: ${image.error}`);
      return;
    }
    const c = this.els.canvas;
    if (c.width !== image.width || c.height !== image.height) {
      c.width = image.width;
      c.height = image.height;
      this.imageData = null;
    }
    this.imageData = greyToImageData(image, this.imageData);
    this.ctx.putImageData(this.imageData, 0, 0);
    const now = performance.now();
    this.drawn++;
    this.draws.push(now);
    // The camera stamps the capture with its real-time clock.
    this.latencies.push([now, performance.timeOrigin + now - image.captureMs]);
    c.dataset.frame = frame.frameNumber;
    c.dataset.seq = image.seq;
    c.dataset.drawn = this.drawn;
    this.last = { frameNumber: frame.frameNumber, image };
    if (this.lastError) this.note("");
  }

  // Shows a problem with the stream once (and in the message list).
  note(text) {
    if (text && text !== this.lastError) this.log("error", `${this.name}: ${text}`);
    this.lastError = text;
    if (this.els.note) {
      this.els.note.textContent = text;
      this.els.note.hidden = !text;
    }
  }

  showStats() {
    const now = performance.now();
    const cut = now - WINDOW_MS;
    while (this.draws.length && this.draws[0] < cut) this.draws.shift();
    while (this.arrivals.length && this.arrivals[0][0] < cut) this.arrivals.shift();
    while (this.latencies.length && this.latencies[0][0] < cut) this.latencies.shift();
    const e = this.els;
    const set = (el, text) => el && el.textContent !== text && (el.textContent = text);
    if (this.last) {
      set(e.frame, String(this.last.frameNumber));
      set(e.seq, String(this.last.image.seq));
      set(e.size, `${this.last.image.width} × ${this.last.image.height}`);
    }
    set(e.fps, `${this.draws.length} shown, ${this.arrivals.length} received`);
    set(e.rate, `${bytesText(this.arrivals.reduce((s, a) => s + a[1], 0))}/s`);
    const lat = this.latencies.map((l) => l[1]);
    set(e.latency, lat.length ? `${Math.round(lat.reduce((s, v) => s + v, 0) / lat.length)} ms (max ${Math.round(Math.max(...lat))})` : "–");
    set(e.dropped, `${this.dropped} of ${this.received}`);
  }
}
