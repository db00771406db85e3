// An image stream received off the page's thread. A browser's WebSocket
// assembles each message on the thread that owns it; for frames of
// megabytes that work alone would fill the page's thread. Here the
// connection (reconnecting as on the page) and the frame assembly run in
// this Worker, and the page gets each raw frame's pixels, transferred (no
// copy), as soon as the frame is complete (the newest one, when two are
// still waiting there to be drawn). Nothing else runs here: while this
// thread is busy the browser reads no more of the connection, the bytes
// wait in the socket buffers and every frame comes that much later (a
// histogram of each 2-megapixel frame here, 5 ms, made 1920 x 1080 frames
// arrive 90 to 136 ms after capture instead of 15). The histogram is
// counted by the page's frame worker, and JPEG frames go to the page as
// they come (transferred too) for the decoding workers.
//
// From the page: { kind: "start", protocol, name, refusedText } | "stop" |
//   { kind: "send", text } | { kind: "serverUp", up } | { kind: "drawn" }
// To the page: { kind: "status", state, text } | { kind: "log", level, text }
//   | { kind: "open" } | { kind: "close", info } | { kind: "text", text }
//   | { kind: "arrival", bytes, encoding, seq, captureMs, at } (every frame
//     that came; at: when, ms since 1970)
//   | { kind: "frame", item } (raw, to draw) | { kind: "jpeg", item }
//   | { kind: "error", text }

import { ReconnectingSocket } from "../socket.js";
import { FrameAssembler, FRAME_HEADER_SIZE, decodeImage } from "../frames.js";

// Frames at the page not yet drawn: two keep it busy without queueing.
const IN_FLIGHT = 2;

let socket = null;
let serverUp = false;
let inFlight = 0;
let pending = null; // the newest frame not yet sent to the page

const post = (m, transfer) => self.postMessage(m, transfer ?? []);

function header(image) {
  return { width: image.width, height: image.height, seq: image.seq, captureMs: image.captureMs };
}

function sendNewest() {
  if (!pending || inFlight >= IN_FLIGHT) return;
  const item = pending;
  pending = null;
  inFlight++;
  // When it was handed over, for the page's split of the latency.
  item.t.posted = performance.timeOrigin + performance.now();
  post({ kind: "frame", item }, [item.pixels.buffer]);
}

function ready(item) {
  if (pending) post({ kind: "skipped" });
  pending = item;
  sendNewest();
}

function onFrame(frame) {
  const bytes = frame.data.byteLength + FRAME_HEADER_SIZE;
  const image = decodeImage(frame.data);
  if (image.error) {
    post({ kind: "error", text: `frame ${frame.frameNumber}: ${image.error}` });
    return;
  }
  const at = performance.timeOrigin + performance.now();
  post({ kind: "arrival", bytes, encoding: image.encoding, seq: image.seq, captureMs: image.captureMs, at });
  if (image.encoding === "raw") {
    // The pixels stay in the message's own buffer, which goes to the page.
    ready({ frameNumber: frame.frameNumber, image: header(image), encoding: "raw", bytes, pixels: image.pixels,
      pw: image.width, ph: image.height, t: { arrived: at } });
  } else {
    const jpeg = image.jpeg;
    post({ kind: "jpeg", item: { frameNumber: frame.frameNumber, image: header(image), encoding: "jpeg", bytes, jpeg,
      t: { arrived: at, posted: performance.timeOrigin + performance.now() } } },
      [jpeg.buffer]);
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
