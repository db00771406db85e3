// The download panel: receives the camera's recording over the download
// stream (one client at a time: the camera refuses a second one), shows
// the progress, previews a received frame and saves frames as PGM or PNG
// files, or all of them as one tar archive of PGM files.

import { $, el, log, showResult, bytesText } from "./ui.js";
import { openStream } from "./stream.js";
import { decodeImage } from "./frames.js";
import { greyToImageData, pgmBlob, pngBlob, tarBlob, saveBlob } from "./images.js";
import { storeRegister } from "./registers.js";
import { REG } from "./regtable.js";

const REFUSED = "refused: another download client is connected to the camera";

export class DownloadPanel {
  constructor({ mrp, cameraState, serverUp }) {
    this.mrp = mrp;
    this.frames = [];
    this.bytes = 0;
    this.arrivals = [];
    const { socket } = openStream({
      name: "Download",
      protocol: "mv-download-protocol",
      statusEl: $("conn-download"),
      serverUp,
      refusedText: REFUSED,
      onFrame: (frame, bytes) => this.add(frame, bytes),
      onOpen: () => this.note(""),
      onClose: ({ reason, everOpened }) => this.note(everOpened ? "" : reason === REFUSED ? `The camera ${REFUSED}. Retrying…` : ""),
    });
    this.socket = socket;
    $("dl-toggle").addEventListener("click", () => this.toggle());
    $("dl-start").addEventListener("click", () => this.mode("3"));
    $("dl-stop").addEventListener("click", () => this.mode("0"));
    $("dl-expected").addEventListener("input", () => this.progress());
    $("dl-frames").addEventListener("change", () => this.preview());
    $("dl-save-png").addEventListener("click", () => this.saveSelected("png"));
    $("dl-save-pgm").addEventListener("click", () => this.saveSelected("pgm"));
    $("dl-save-all").addEventListener("click", () => this.saveAll());
    $("dl-clear").addEventListener("click", () => this.clear());
    cameraState.onChange((s) => {
      const v = s.get(REG.LOCALSTREAM_CONTROL);
      $("dl-mode").textContent = v === undefined ? "unknown" : v === 3 ? "download (3)" : `${v}`;
    });
    setInterval(() => this.progress(), 500);
  }

  toggle() {
    const on = !this.socket.wanted;
    if (on) this.socket.start();
    else this.socket.stop();
    $("dl-toggle").textContent = on ? "Disconnect" : "Connect and receive";
    $("dl-toggle").setAttribute("aria-pressed", String(on));
    if (!on) this.note("");
  }

  note(text) {
    const n = $("dl-note");
    n.textContent = text;
    n.hidden = !text;
  }

  async mode(value) {
    const out = $("dl-mode-result");
    showResult(out, "storing…", "busy");
    const r = await storeRegister(this.mrp, REG.LOCALSTREAM_CONTROL, value);
    showResult(out, r.text, r.ok ? "ok" : "error");
  }

  add(frame, bytes) {
    this.frames.push(frame);
    this.bytes += bytes;
    this.arrivals.push([performance.now(), bytes]);
    const image = decodeImage(frame.data);
    const label = image.error
      ? `#${frame.frameNumber}: ${image.error}`
      : `#${frame.frameNumber} (seq ${image.seq}, ${image.width}×${image.height})`;
    if (image.error) log("error", `Download: frame ${frame.frameNumber}: ${image.error}`);
    const list = $("dl-frames");
    list.append(el("option", { value: String(this.frames.length - 1), text: label }));
    if (list.selectedIndex < 0) {
      list.selectedIndex = 0;
      this.preview();
    }
  }

  progress() {
    const now = performance.now();
    while (this.arrivals.length && this.arrivals[0][0] < now - 1000) this.arrivals.shift();
    const rate = this.arrivals.reduce((s, a) => s + a[1], 0);
    const expected = Number($("dl-expected").value) || 0;
    const n = this.frames.length;
    const bar = $("dl-progress");
    if (expected > 0) {
      bar.max = expected;
      bar.value = Math.min(n, expected);
    } else {
      bar.removeAttribute("value");
      if (n === 0 || rate === 0) bar.value = n ? 1 : 0;
      bar.max = 1;
    }
    const last = n ? `, last frame #${this.frames[n - 1].frameNumber}` : "";
    const text = `${n}${expected ? ` of ${expected}` : ""} frames, ${bytesText(this.bytes)}${last}, ${bytesText(rate)}/s`;
    const c = $("dl-count");
    if (c.textContent !== text) c.textContent = text;
    c.dataset.frames = n;
  }

  selected() {
    const i = Number($("dl-frames").value);
    const frame = this.frames[i];
    if (!frame) return null;
    const image = decodeImage(frame.data);
    return image.error ? null : { frame, image };
  }

  preview() {
    const s = this.selected();
    const c = $("dl-canvas");
    if (!s) return;
    c.width = s.image.width;
    c.height = s.image.height;
    c.getContext("2d").putImageData(greyToImageData(s.image), 0, 0);
  }

  async saveSelected(kind) {
    const s = this.selected();
    if (!s) {
      showResult($("dl-save-result"), "select a received image first", "error");
      return;
    }
    const name = `frame-${String(s.frame.frameNumber).padStart(6, "0")}.${kind}`;
    try {
      saveBlob(kind === "png" ? await pngBlob(s.image) : pgmBlob(s.image), name);
      showResult($("dl-save-result"), `saved ${name}`, "ok");
    } catch (e) {
      showResult($("dl-save-result"), e.message, "error");
    }
  }

  async saveAll() {
    const files = [];
    for (const frame of this.frames) {
      const image = decodeImage(frame.data);
      if (image.error) continue;
      const head = `P5\n${image.width} ${image.height}\n255\n`;
      files.push({ name: `frame-${String(frame.frameNumber).padStart(6, "0")}.pgm`, parts: [head, image.pixels] });
    }
    if (!files.length) {
      showResult($("dl-save-result"), "no images received yet", "error");
      return;
    }
    saveBlob(await tarBlob(files), "recording.tar");
    showResult($("dl-save-result"), `saved recording.tar (${files.length} images)`, "ok");
  }

  clear() {
    this.frames = [];
    this.bytes = 0;
    $("dl-frames").replaceChildren();
    this.progress();
  }
}
