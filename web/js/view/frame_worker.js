// The viewer's work off the page's thread: the histogram of each shown
// frame, and JPEG frames decoded to grey pixels (with their histogram).
//   { kind: "hist", id, pixels }            -> { kind: "hist", id, stats }
//   { kind: "jpeg", id, buffer, offset, length }
//       -> { kind: "jpeg", id, pixels, width, height, stats } or { ..., error }
// The JPEG's buffer comes transferred and the grey pixels go back the same
// way: no copies besides the decoder's own.

import { histogram, sampleStride } from "./histogram.js";
import { decodeJpegGrey } from "./jpeg_decode.js";

// Counting a whole 12-megapixel frame takes tens of ms; a sample of this
// many pixels gives the same shape and keeps the worker ahead of the stream.
const HIST_BUDGET = 4 * 1024 * 1024;

const stats = (pixels) => histogram(pixels, sampleStride(pixels.length, HIST_BUDGET));

self.onmessage = async (e) => {
  const m = e.data;
  if (m.kind === "hist") {
    self.postMessage({ kind: "hist", id: m.id, stats: stats(m.pixels) });
  } else if (m.kind === "jpeg") {
    try {
      const img = await decodeJpegGrey(new Uint8Array(m.buffer, m.offset, m.length));
      const s = stats(img.pixels);
      self.postMessage({ kind: "jpeg", id: m.id, ...img, stats: s }, [img.pixels.buffer]);
    } catch (err) {
      self.postMessage({ kind: "jpeg", id: m.id, error: String(err?.message ?? err) });
    }
  }
};
