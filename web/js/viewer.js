// The image viewer of the live view and playback panels: shows the frames
// of an image stream, zoomed and panned, with the value under the cursor
// and a live histogram.
//
// Frames are kept only until the next screen refresh, and a newer complete
// frame replaces an older one not yet drawn: when the browser falls behind
// it skips frames instead of queueing them. Frames are received by a
// Worker (view/stream_worker.js) where the browser allows; grey frames go
// to the graphics processor as they came (a one-channel texture, no
// per-pixel work here); JPEG frames are decoded, and histograms counted,
// by Workers too.

import { decodeImage } from "./frames.js";
import { pgmBlob, pngBlob, saveBlob } from "./images.js";
import { bytesText } from "./ui.js";
import { GlRenderer } from "./view/gl_renderer.js";
import { CanvasRenderer } from "./view/canvas_renderer.js";
import { fitView, imagePoint, resizeView, zoomAt, zoomStep } from "./view/zoom.js";
import { buildControls } from "./view/controls.js";
import { wireInput } from "./view/input.js";
import { histogram, sampleStride } from "./view/histogram.js";
import { decodeJpegGrey } from "./view/jpeg_decode.js";
import { longTaskFraction } from "./view/long_tasks.js";
import { openStream } from "./stream.js";
import { openWorkerStream } from "./view/worker_stream.js";

const WINDOW_MS = 1000; // rates are taken over the last second
const HIST_BUDGET = 1024 * 1024; // pixels counted on this thread without a Worker
const DECODES = 3; // JPEG decodes under way at once, each in a frame worker of its own

// ?renderer=2d asks for the fallback drawing path (to compare, or where
// the graphics driver misbehaves).
const FORCE_2D = new URLSearchParams(location.search).get("renderer") === "2d";

function median(values) {
  if (!values.length) return null;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Now, in ms since 1970 (the clock of the Workers' time stamps).
const wallNow = () => performance.timeOrigin + performance.now();

function startWorker() {
  try {
    return new Worker(new URL("./view/frame_worker.js", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

export class FrameView {
  // els: { frame, seq, size, fps, rate, latency, dropped, note, encoding,
  // bytes } (all optional); prefix: the ids' prefix ("lv", "pb").
  constructor(prefix, els, log, name, label) {
    this.els = els;
    this.log = log;
    this.name = name;
    this.prefix = prefix;
    this.ui = buildControls(prefix, label);
    this.canvas = this.ui.canvas;
    this.renderer = (!FORCE_2D && GlRenderer.create(this.canvas)) || new CanvasRenderer(this.canvas);
    this.canvas.dataset.renderer = this.renderer.kind;
    this.view = { iw: 0, ih: 0, cw: this.canvas.width, ch: this.canvas.height, scale: 1, tx: 0, ty: 0 };
    this.fitted = true;
    this.paused = false;
    this.pendingRaw = null; // newest frame ready to draw, not yet drawn
    this.pendingJpeg = null; // newest JPEG frame waiting for the decoder
    this.decoding = new Map(); // id -> JPEG frame at the decoder
    this.newestDecoded = 0;
    this.shown = null; // { frameNumber, image, pixels, pw, ph, encoding, bytes }
    this.scheduled = false;
    this.drawn = 0;
    this.received = 0;
    this.dropped = 0;
    this.draws = [];
    this.arrivals = []; // [time, bytes, capture to arrival ms] of the last second
    this.latencies = []; // [time, ms]
    // Where the time of each frame from the stream's Worker went (ms):
    // capture to its arrival there, held there, handed over, (a JPEG
    // frame:) waiting for a decoder and decoded, waiting here for the
    // screen's refresh, uploaded and drawn.
    this.stages = []; // [time, { arrive, wait, post, queue?, decode?, raf, draw }]
    this.lastError = "";
    this.pointer = null; // last pointer position over the canvas, canvas pixels
    this.hist = null;
    this.histBusy = false;
    this.histWanted = false;
    this.nextId = 1;
    this.onImage = null; // (encoding, seq, bytes) for each frame that came
    this.onDrawn = null; // a frame of the stream's Worker is done with
    this.describeJpeg = () => "JPEG";
    this.helpers = null; // the frame workers, started when first needed
    wireInput(this);
    this.statsTimer = setInterval(() => this.showStats(), 250);
  }

  // --- frames ---------------------------------------------------------

  // A frame came (received here or by the stream's Worker); receiptMs:
  // from its capture to its arrival.
  arrived(bytes, encoding, seq, receiptMs = null) {
    this.received++;
    this.arrivals.push([performance.now(), bytes, receiptMs]);
    this.onImage?.(encoding, seq, bytes);
  }

  // A frame as FrameAssembler gives it, with the bytes that carried it
  // (received on this thread).
  submit(frame, bytes) {
    const image = decodeImage(frame.data);
    if (image.error) {
      this.received++;
      this.note(`frame ${frame.frameNumber}: ${image.error}`);
      return;
    }
    this.arrived(bytes, image.encoding, image.seq, Date.now() - image.captureMs);
    if (this.paused) return;
    const item = { frameNumber: frame.frameNumber, image, encoding: image.encoding, bytes };
    if (image.encoding === "raw") {
      item.pixels = image.pixels;
      item.pw = image.width;
      item.ph = image.height;
      this.toDraw(item);
    } else {
      this.acceptJpeg(item);
    }
  }

  // A frame the stream's Worker made ready: grey pixels and histogram.
  // Each one is acknowledged once, drawn or not, so the Worker sends the
  // next.
  accept(item) {
    item.acked = false;
    if (item.t) item.t.accepted = wallNow();
    if (this.paused) {
      this.ack(item);
      return;
    }
    this.toDraw(item);
  }

  // A JPEG frame the stream's Worker passed on as it came: to the decoder.
  acceptJpeg(item) {
    if (this.paused) return;
    if (item.t) item.t.accepted = wallNow();
    if (this.pendingJpeg) this.dropped++;
    this.pendingJpeg = item;
    this.decodeNext();
  }

  ack(item) {
    if (item && item.acked === false) {
      item.acked = true;
      this.onDrawn?.();
    }
  }

  toDraw(item) {
    if (item.t) item.t.ready = wallNow();
    item.jpegText = item.encoding === "jpeg" ? this.describeJpeg() : "";
    const old = this.pendingRaw;
    if (old) {
      this.dropped++;
      this.ack(old);
    }
    this.pendingRaw = item;
    this.schedule();
  }

  // The Worker that decodes and counts for frames received on this thread.
  // Frame workers: JPEG decodes take turns among them (a decode keeps its
  // worker's thread busy), histograms go to the first.
  helperAt(i) {
    this.helpers ??= [];
    if (this.helpers[i] === undefined) {
      const w = startWorker();
      if (w) w.onmessage = (e) => this.fromWorker(e.data);
      this.helpers[i] = w;
    }
    return this.helpers[i];
  }

  get worker() {
    return this.helperAt(0);
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.drawNewest());
  }

  // Up to DECODES decodes under way, each in a frame worker of its own: a
  // decode keeps its worker's thread busy, and a frame of megapixels takes
  // longer to decode than the camera takes to make the next (a 4096 x 3000
  // JPEG 85 ms in headless Chromium: three keep up with 30 frames/s, two
  // managed 23). One that ends after a newer one is dropped.
  decodeNext() {
    if (this.decoding.size >= DECODES || !this.pendingJpeg) return;
    const item = this.pendingJpeg;
    this.pendingJpeg = null;
    if (item.t) item.t.decoding = wallNow();
    item.id = this.nextId++;
    const busy = new Set([...this.decoding.values()].map((d) => d.worker));
    item.worker = [...Array(DECODES).keys()].find((i) => !busy.has(i));
    this.decoding.set(item.id, item);
    const jpeg = item.image.jpeg ?? item.jpeg;
    const worker = this.helperAt(item.worker);
    if (worker) {
      // The frame's buffer goes to the worker as it is; the grey pixels
      // come back. The header was read already.
      worker.postMessage({ kind: "jpeg", id: item.id, buffer: jpeg.buffer, offset: jpeg.byteOffset,
        length: jpeg.byteLength }, [jpeg.buffer]);
    } else {
      decodeJpegGrey(jpeg).then(
        (img) => this.decoded(item, { ...img, stats: histogram(img.pixels, sampleStride(img.pixels.length, HIST_BUDGET)) }),
        (e) => this.decoded(item, { error: String(e?.message ?? e) }));
    }
  }

  decoded(item, r) {
    this.decoding.delete(item.id);
    if (item.t) item.t.decoded = wallNow();
    if (r.error) {
      this.note(`frame ${item.frameNumber}: the JPEG did not decode: ${r.error}`);
    } else if (item.id < this.newestDecoded) {
      this.dropped++;
    } else if (!this.paused) {
      this.newestDecoded = item.id;
      item.pixels = r.pixels;
      item.pw = r.width;
      item.ph = r.height;
      item.stats = r.stats;
      this.toDraw(item);
    }
    this.decodeNext();
  }

  fromWorker(m) {
    if (m.kind === "jpeg" && this.decoding.has(m.id)) this.decoded(this.decoding.get(m.id), m);
    else if (m.kind === "hist") {
      // Of the shown frame, or of one shown a moment ago (the next is
      // counted as soon as the worker is free).
      this.histBusy = false;
      if (this.shown && m.id <= this.shown.id && m.id > (this.histId ?? 0)) {
        this.histId = m.id;
        if (this.shown.id === m.id) this.shown.stats = m.stats;
        this.showHistogram(m.stats);
      }
      if (this.histWanted) this.requestHistogram();
    }
  }

  drawNewest() {
    this.scheduled = false;
    const item = this.pendingRaw;
    this.pendingRaw = null;
    if (!item) return;
    const image = item.image;
    const t0 = wallNow();
    this.renderer.upload(item.pixels, item.pw, item.ph);
    if (image.width !== this.view.iw || image.height !== this.view.ih) this.imageSize(image.width, image.height);
    this.renderer.draw(this.view);
    const now = performance.now();
    this.drawn++;
    this.draws.push(now);
    // The camera stamps the capture with its real-time clock.
    this.latencies.push([now, performance.timeOrigin + now - image.captureMs]);
    if (item.t) {
      const t = item.t, end = performance.timeOrigin + now;
      const common = { arrive: t.arrived - image.captureMs, wait: t.posted - t.arrived, post: t.accepted - t.posted };
      const jpeg = t.decoded ? { queue: t.decoding - t.accepted, decode: t.decoded - t.decoding } : {};
      this.stages.push([now, { ...common, ...jpeg, raf: t0 - t.ready, draw: end - t0 }]);
    }
    item.id ??= this.nextId++;
    this.shown = item;
    const c = this.canvas;
    c.dataset.frame = item.frameNumber;
    c.dataset.seq = image.seq;
    c.dataset.drawn = this.drawn;
    c.dataset.encoding = item.encoding;
    if (item.stats) this.showHistogram(item.stats);
    else this.requestHistogram();
    this.showReadout();
    this.ack(item);
    if (this.lastError) this.note("");
  }

  // The histogram of the shown raw frame, counted by the worker: one at a
  // time, the newest shown frame when the worker is free again.
  requestHistogram() {
    const item = this.shown;
    if (!item || item.stats) return;
    if (!this.worker) {
      this.showHistogram(histogram(item.pixels, sampleStride(item.pixels.length, HIST_BUDGET)));
      return;
    }
    if (this.histBusy) {
      this.histWanted = true;
      return;
    }
    this.histWanted = false;
    this.histBusy = true;
    this.worker.postMessage({ kind: "hist", id: item.id, pixels: item.pixels });
  }

  // --- the view -------------------------------------------------------

  imageSize(w, h) {
    this.ui.stage.style.aspectRatio = `${w} / ${h}`;
    this.view = resizeView(this.view, { iw: w, ih: h }, this.fitted);
    this.showZoom();
  }

  setView(v, fitted = false) {
    this.view = v;
    this.fitted = fitted;
    this.redraw();
    this.showZoom();
    this.showReadout();
  }

  redraw() {
    if (this.shown || this.renderer.texSize) this.renderer.draw(this.view);
  }

  showZoom() {
    const s = this.view.scale;
    const text = this.fitted ? `fit (${Math.round(s * 100)} %)` : s >= 1 && Number.isInteger(s) ? `${s}:1` : `${Math.round(s * 100)} %`;
    if (this.ui.zoom.textContent !== text) this.ui.zoom.textContent = text;
    const c = this.canvas;
    c.dataset.scale = s;
    c.dataset.tx = this.view.tx;
    c.dataset.ty = this.view.ty;
  }

  canvasResized(cw, ch) {
    if (cw === this.canvas.width && ch === this.canvas.height) return;
    this.canvas.width = cw;
    this.canvas.height = ch;
    this.view = resizeView(this.view, { cw, ch }, this.fitted);
    this.redraw();
    this.showZoom();
  }

  centre() {
    return [this.view.cw / 2, this.view.ch / 2];
  }

  zoomIn() { this.setView(zoomStep(this.view, 1, ...this.centre())); }
  zoomOut() { this.setView(zoomStep(this.view, -1, ...this.centre())); }
  fit() { this.setView(fitView(this.view), true); }
  oneToOne(px, py) { this.setView(zoomAt(this.view, 1, px ?? this.view.cw / 2, py ?? this.view.ch / 2)); }

  setPaused(p) {
    this.paused = p;
    this.ui.pause.setAttribute("aria-pressed", String(p));
    this.ui.pause.textContent = p ? "Resume" : "Pause";
    this.canvas.dataset.paused = String(p);
    if (p) {
      this.ack(this.pendingRaw);
      this.pendingRaw = null;
      this.pendingJpeg = null;
    }
  }

  toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen?.();
    else this.ui.root.requestFullscreen?.().catch((e) => this.note(`fullscreen: ${e.message}`));
  }

  // --- pixel truth ----------------------------------------------------

  // The value of image pixel (x, y) of the shown frame: exact for a raw
  // frame, from the decoded JPEG (of its own size) otherwise.
  pixelAt(x, y) {
    const s = this.shown;
    if (!s) return null;
    const px = Math.min(s.pw - 1, Math.floor((x * s.pw) / s.image.width));
    const py = Math.min(s.ph - 1, Math.floor((y * s.ph) / s.image.height));
    return { x, y, value: s.pixels[py * s.pw + px], exact: s.encoding === "raw" };
  }

  showReadout() {
    const r = this.ui.readout;
    const p = this.pointer && imagePoint(this.view, ...this.pointer);
    const v = p && this.pixelAt(p.x, p.y);
    const text = v ? `Pixel x ${v.x}, y ${v.y}: ${v.exact ? "" : "≈ "}${v.value}${v.exact ? "" : " (from JPEG, approximate)"}`
      : "Pixel: point at the image";
    if (r.textContent !== text) r.textContent = text;
    if (v) Object.assign(r.dataset, { x: v.x, y: v.y, value: v.value, exact: String(v.exact), seq: this.shown.image.seq });
    else for (const k of ["x", "y", "value", "exact", "seq"]) delete r.dataset[k];
  }

  showHistogram(stats) {
    this.hist = stats;
    const ui = this.ui;
    const set = (e, t) => e.textContent !== t && (e.textContent = t);
    const pct = (n) => (stats.count ? ` (${((100 * n) / stats.count).toFixed(n && n < stats.count / 1000 ? 3 : 1)} %)` : "");
    set(ui.histMin, stats.min === null ? "–" : String(stats.min));
    set(ui.histMax, stats.max === null ? "–" : String(stats.max));
    set(ui.histMean, stats.mean === null ? "–" : stats.mean.toFixed(1));
    // Of a sample (every stride-th pixel of a large frame): scaled up.
    const k = stats.stride ?? 1;
    const n = (c) => (k > 1 ? `≈ ${c * k}` : String(c));
    set(ui.histZeros, `${n(stats.zeros)}${pct(stats.zeros)}`);
    set(ui.histSaturated, `${n(stats.saturated)}${pct(stats.saturated)}`);
    ui.histCanvas.title = k > 1 ? `every ${k}th pixel counted` : "every pixel counted";
    const c = ui.histCanvas;
    const g = c.getContext("2d");
    const top = Math.max(1, ...stats.bins);
    g.clearRect(0, 0, c.width, c.height);
    g.fillStyle = getComputedStyle(c).color || "#888";
    for (let v = 0; v < 256; v++) {
      const h = Math.round((stats.bins[v] / top) * c.height);
      if (h) g.fillRect(v, c.height - h, 1, h);
    }
  }

  // --- saving ---------------------------------------------------------

  async save(kind) {
    const s = this.shown;
    const out = this.ui.saveResult;
    if (!s) {
      out.textContent = "no frame shown yet";
      return;
    }
    const raw = s.encoding === "raw";
    const image = { width: s.pw, height: s.ph, pixels: s.pixels };
    const base = `${this.prefix === "pb" ? "playback" : "live"}-${String(s.image.seq).padStart(6, "0")}`;
    const name = raw ? `${base}.${kind}` : `${base}-from-jpeg.${kind}`;
    const comment = raw ? null : `decoded from a ${s.jpegText} frame: values are approximate`;
    try {
      saveBlob(kind === "png" ? await pngBlob(image) : pgmBlob(image, comment), name);
      out.textContent = raw ? `saved ${name} (exact: the frame came raw)`
        : `saved ${name}: decoded from a ${s.jpegText} frame, the values are approximate`;
      out.className = raw ? "result ok" : "result warn";
    } catch (e) {
      out.textContent = e.message;
      out.className = "result error";
    }
  }

  // --- figures --------------------------------------------------------

  // Shows a problem with the stream once (and in the message list).
  note(text) {
    if (text && text !== this.lastError) this.log("error", `${this.name}: ${text}`);
    this.lastError = text;
    if (this.els.note) {
      this.els.note.textContent = text;
      this.els.note.hidden = !text;
    }
  }

  figures() {
    const now = performance.now();
    const cut = now - WINDOW_MS;
    while (this.draws.length && this.draws[0] < cut) this.draws.shift();
    while (this.arrivals.length && this.arrivals[0][0] < cut) this.arrivals.shift();
    while (this.latencies.length && this.latencies[0][0] < cut) this.latencies.shift();
    while (this.stages.length && this.stages[0][0] < cut) this.stages.shift();
    const stages = {};
    for (const k of ["arrive", "wait", "post", "queue", "decode", "raf", "draw"]) {
      const v = this.stages.map((s) => s[1][k]).filter((x) => x !== undefined);
      if (v.length) stages[k] = median(v);
    }
    const lat = this.latencies.map((l) => l[1]);
    const bytes = this.arrivals.reduce((s, a) => s + a[1], 0);
    const s = this.shown;
    return {
      drawn: this.drawn,
      fps: this.draws.length,
      received: this.arrivals.length,
      bytesPerSecond: bytes,
      latencyP50Ms: median(lat),
      latencyMs: lat.length ? lat.reduce((a, v) => a + v, 0) / lat.length : null,
      latencyMaxMs: lat.length ? Math.max(...lat) : null,
      // Capture to arrival: the link's and the server's share of the latency.
      receiptP50Ms: median(this.arrivals.map((a) => a[2]).filter((v) => v !== null)),
      encoding: s ? s.encoding : null,
      bytesPerFrame: this.arrivals.length ? Math.round(bytes / this.arrivals.length) : s ? s.bytes : null,
      seq: s ? s.image.seq : null,
      frameNumber: s ? s.frameNumber : null,
      width: s ? s.image.width : null,
      height: s ? s.image.height : null,
      longTaskFraction: longTaskFraction(now),
      stages,
    };
  }

  showStats() {
    const f = this.figures();
    const e = this.els;
    const set = (el, text) => el && el.textContent !== text && (el.textContent = text);
    const s = this.shown;
    if (s) {
      set(e.frame, String(s.frameNumber));
      set(e.seq, String(s.image.seq));
      set(e.size, `${s.image.width} × ${s.image.height}`);
      set(e.encoding, s.encoding === "raw" ? "raw (exact)" : `${s.jpegText}${s.pw !== s.image.width ? `, sent at ${s.pw} × ${s.ph}` : ""}`);
    }
    set(e.bytes, f.bytesPerFrame === null ? "–" : bytesText(f.bytesPerFrame));
    set(e.fps, `${f.fps} shown, ${f.received} received`);
    set(e.rate, `${bytesText(f.bytesPerSecond)}/s`);
    set(e.latency, f.latencyMs !== null ? `${Math.round(f.latencyMs)} ms (max ${Math.round(f.latencyMaxMs)})` : "–");
    set(e.dropped, `${this.dropped} of ${this.received}`);
  }

  // For scripts and tests: the RGBA bytes of a canvas rectangle as the
  // view draws the shown frame now, and the view's geometry.
  readCanvas(x, y, w, h) {
    return this.renderer.read(this.view, x, y, w, h);
  }

  state() {
    const s = this.shown;
    return { ...this.view, fitted: this.fitted, renderer: this.renderer.kind, paused: this.paused,
      seq: s ? s.image.seq : null, encoding: s ? s.encoding : null, hist: this.hist};
  }
}

// The stream of a viewer: received by a Worker where the browser can run
// one (frames of megabytes then cost the page's thread only their
// drawing), on the page's thread otherwise. options: name, protocol,
// statusEl, serverUp, refusedText, onText, onOpen, onClose.
export function openViewStream(view, o) {
  const w = new URLSearchParams(location.search).get("receive") !== "page" && openWorkerStream({
    ...o,
    onFrame: (item) => view.accept(item),
    onJpeg: (item) => view.acceptJpeg(item),
    onArrival: (bytes, encoding, seq, receiptMs) => view.arrived(bytes, encoding, seq, receiptMs),
    onSkipped: () => view.dropped++,
    onError: (text) => view.note(text),
  });
  if (w) {
    view.onDrawn = w.drawn;
    view.canvas.dataset.receiver = "worker";
    return w.socket;
  }
  view.canvas.dataset.receiver = "page";
  return openStream({ ...o, onFrame: (frame, bytes) => view.submit(frame, bytes) }).socket;
}
