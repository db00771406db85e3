// An image stream received off the page's thread. A browser's WebSocket
// assembles each message on the thread that owns it; for frames of
// megabytes that work alone would fill the page's thread. Here the
// connection (reconnecting as on the page), the frame assembly, the
// histogram and the JPEG decoding run in this Worker, and the page gets
// the newest frame's grey pixels, transferred (no copy), when it has drawn
// the one before.
//
// From the page: { kind: "start", protocol, name, refusedText } | "stop" |
//   { kind: "send", text } | { kind: "serverUp", up } | { kind: "drawn" }
// To the page: { kind: "status", state, text } | { kind: "log", level, text }
//   | { kind: "open" } | { kind: "close", info } | { kind: "text", text }
//   | { kind: "arrival", bytes, encoding, seq } (every frame that came)
//   | { kind: "frame", item } (to draw) | { kind: "error", text }

import { ReconnectingSocket } from "../socket.js";
import { FrameAssembler, FRAME_HEADER_SIZE, decodeImage } from "../frames.js";
import { histogram } from "./histogram.js";
import { decodeJpegGrey } from "./jpeg_decode.js";

// Frames at the page not yet drawn: two keep it busy without queueing.
const IN_FLIGHT = 2;

let socket = null;
let serverUp = false;
let inFlight = 0;
let pending = null; // the newest frame not yet sent to the page
let decoding = false;
let pendingJpeg = null; // the newest JPEG frame waiting for the decoder

const post = (m, transfer) => self.postMessage(m, transfer ?? []);

function header(image) {
  return { width: image.width, height: image.height, seq: image.seq, captureMs: image.captureMs };
}

function sendNewest() {
  if (!pending || inFlight >= IN_FLIGHT) return;
  const item = pending;
  pending = null;
  inFlight++;
  // Counted here, on the frame the page will draw, rather than on the page.
  item.stats ??= histogram(item.pixels);
  post({ kind: "frame", item }, [item.pixels.buffer]);
}

function ready(item) {
  if (pending) post({ kind: "skipped" });
  pending = item;
  sendNewest();
}

async function decodeNext() {
  if (decoding || !pendingJpeg) return;
  const f = pendingJpeg;
  pendingJpeg = null;
  decoding = true;
  try {
    const img = await decodeJpegGrey(f.image.jpeg);
    ready({ frameNumber: f.frameNumber, image: header(f.image), encoding: "jpeg", bytes: f.bytes, pixels: img.pixels,
      pw: img.width, ph: img.height, stats: histogram(img.pixels) });
  } catch (e) {
    post({ kind: "error", text: `frame ${f.frameNumber}: the JPEG did not decode: ${e?.message ?? e}` });
  }
  decoding = false;
  decodeNext();
}

function onFrame(frame) {
  const bytes = frame.data.byteLength + FRAME_HEADER_SIZE;
  const image = decodeImage(frame.data);
  if (image.error) {
    post({ kind: "error", text: `frame ${frame.frameNumber}: ${image.error}` });
    return;
  }
  post({ kind: "arrival", bytes, encoding: image.encoding, seq: image.seq });
  if (image.encoding === "raw") {
    // The pixels stay in the message's own buffer, which goes to the page.
    ready({ frameNumber: frame.frameNumber, image: header(image), encoding: "raw", bytes, pixels: image.pixels,
      pw: image.width, ph: image.height });
  } else {
    if (pendingJpeg) post({ kind: "skipped" });
    pendingJpeg = { frameNumber: frame.frameNumber, image, bytes };
    decodeNext();
  }
}

function start(m) {
  if (socket) return;
  const assembler = new FrameAssembler(onFrame, (text) => post({ kind: "error", text }));
  socket = new ReconnectingSocket({
    name: m.name,
    protocol: m.protocol,
    binary: true,
    refusedText: m.refusedText,
    serverUp: () => serverUp,
    log: (level, text) => post({ kind: "log", level, text }),
    onStatus: (state, text) => post({ kind: "status", state, text }),
    onOpen: () => {
      assembler.reset();
      pending = null;
      post({ kind: "open" });
    },
    onMessage: (data) => (typeof data === "string" ? post({ kind: "text", text: data }) : assembler.push(data)),
    onClose: (info) => post({ kind: "close", info }),
  });
  socket.start();
}

self.onmessage = (e) => {
  const m = e.data;
  if (m.kind === "start") {
    if (socket) socket.start();
    else start(m);
  } else if (m.kind === "stop") {
    socket?.stop();
    pending = null;
  } else if (m.kind === "send") {
    socket?.send(m.text);
  } else if (m.kind === "serverUp") {
    serverUp = m.up;
  } else if (m.kind === "drawn") {
    inFlight = Math.max(0, inFlight - 1);
    sendNewest();
  }
};
