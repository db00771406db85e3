// The image viewer's pure modules in Node: where the zoomed image lies on
// the canvas, the histogram of a frame, the Auto choice of encoding over a
// fast and a slow link, telling raw frames from JPEG ones, and the live
// view request the page sends.
import { test } from "node:test";
import assert from "node:assert/strict";

import { MAX_SCALE, fitView, zoomAt, zoomStep, zoomBy, panBy, imagePoint, canvasPoint, resizeView } from "../../web/js/view/zoom.js";
import { histogram, sampleStride } from "../../web/js/view/histogram.js";
import { AutoChoice, AUTO, keptShare } from "../../web/js/view/auto.js";
import { readEncodingSettings, liveRequest } from "../../web/js/view/encoding.js";
import { decodeImage } from "../../web/js/frames.js";

const view = (iw, ih, cw, ch) => fitView({ iw, ih, cw, ch, scale: 1, tx: 0, ty: 0 });

test("fit shows the whole image centred, at whole canvas pixels", () => {
  const cases = [
    // image, canvas -> scale, tx, ty
    [[640, 360], [1280, 720], 2, 0, 0],
    [[640, 360], [1000, 720], 1000 / 640, 0, Math.round((720 - 360 * (1000 / 640)) / 2)],
    [[4096, 3000], [1024, 768], 0.25, 0, Math.round((768 - 750) / 2)],
    [[100, 100], [300, 100], 1, 100, 0],
  ];
  for (const [[iw, ih], [cw, ch], scale, tx, ty] of cases) {
    const v = view(iw, ih, cw, ch);
    assert.deepEqual([v.scale, v.tx, v.ty], [scale, tx, ty], `${iw}x${ih} on ${cw}x${ch}`);
  }
});

test("zooming keeps the image point under the pointer and stops at whole factors and at 16:1", () => {
  const v = view(4096, 3000, 1024, 768);
  // The pixel under the pointer stays under it.
  const at = [300, 200];
  const before = imagePoint(v, ...at);
  const z = zoomAt(v, 1, ...at);
  assert.equal(z.scale, 1);
  const after = imagePoint(z, ...at);
  assert.ok(Math.abs(after.x - before.x) <= 4 && Math.abs(after.y - before.y) <= 4, JSON.stringify([before, after]));
  // Stepping in from 1:1 passes through 2, 4, 8 and ends at 16 exactly.
  let s = z;
  const seen = new Set();
  for (let i = 0; i < 40; i++) {
    s = zoomStep(s, 1, 512, 384);
    seen.add(s.scale);
  }
  for (const w of [2, 3, 4, 8, 12, MAX_SCALE]) assert.ok(seen.has(w), `scale ${w} reached`);
  assert.equal(s.scale, MAX_SCALE);
  // A wheel's small factors stop at 1:1 on the way out, then at fit.
  assert.equal(zoomBy({ ...s, scale: 1.1 }, 0.8, 0, 0).scale, 1);
  let out = s;
  for (let i = 0; i < 60; i++) out = zoomStep(out, -1, 512, 384);
  assert.equal(out.scale, 0.25);
});

test("pan moves the image by the drag and keeps it on the canvas; 1:1 maps one pixel to one", () => {
  const v = zoomAt(view(4096, 3000, 1024, 768), 1, 0, 0);
  assert.deepEqual([v.tx, v.ty], [0, 0]);
  const p = panBy(v, -100, -50);
  assert.deepEqual([p.tx, p.ty], [-100, -50]);
  assert.deepEqual(imagePoint(p, 10, 20), { x: 110, y: 70 });
  assert.deepEqual(canvasPoint(p, 110, 70), { x: 10, y: 20 });
  // No empty margin past the image's edges.
  const far = panBy(p, -1e6, 1e6);
  assert.deepEqual([far.tx, far.ty], [1024 - 4096, 0]);
  // At 4:1, four canvas pixels show one image pixel.
  const four = zoomAt(p, 4, 0, 0);
  const row = Array.from({ length: 12 }, (_, x) => imagePoint(four, x, 0).x);
  assert.deepEqual(row.map((x) => x - row[0]), [0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2]);
  assert.equal(imagePoint(view(100, 100, 300, 100), 50, 0), null); // beside a centred image
  // A bigger canvas: a fitted view stays fitted, a zoomed one keeps its scale.
  assert.equal(resizeView(view(640, 360, 640, 360), { cw: 1280, ch: 720 }, true).scale, 2);
  assert.equal(resizeView(four, { cw: 2048, ch: 1536 }, false).scale, 4);
});

function ramp(width, height, seq) {
  const px = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) px[y * width + x] = (x + y + 3 * seq) & 255;
  return px;
}

test("the histogram counts every value; the ramp is flat, a saturated image is counted", () => {
  // Rows as wide as a multiple of 256 hold every value equally often.
  const flat = histogram(ramp(1280, 720, 7));
  assert.equal(flat.count, 1280 * 720);
  assert.ok(flat.bins.every((b) => b === (1280 * 720) / 256));
  assert.deepEqual([flat.min, flat.max, flat.mean], [0, 255, 127.5]);
  assert.deepEqual([flat.zeros, flat.saturated], [3600, 3600]);

  // A bright scene clipped at 255 in its middle, and a dark corner at 0.
  const w = 200, h = 100;
  const img = new Uint8Array(w * h).fill(180);
  for (let y = 30; y < 70; y++) img.fill(255, y * w + 50, y * w + 150);
  for (let y = 0; y < 10; y++) img.fill(0, y * w, y * w + 20);
  img[w * h - 1] = 3; // an odd length for the unrolled loop's tail
  const s = histogram(img.subarray(0, w * h - 1 + 1));
  assert.equal(s.saturated, 40 * 100);
  assert.equal(s.zeros, 10 * 20);
  assert.equal(s.bins[180], w * h - 4000 - 200 - 1);
  assert.equal(s.bins[3], 1);
  assert.deepEqual([s.min, s.max], [0, 255]);
  assert.ok(Math.abs(s.mean - (180 * (w * h - 4201) + 255 * 4000 + 3) / (w * h)) < 1e-9);

  // An empty image has no figures; a sample counts every stride-th pixel.
  assert.deepEqual([histogram(new Uint8Array(0)).min, histogram(new Uint8Array(0)).mean], [null, null]);
  assert.equal(sampleStride(4096 * 3000, 4 << 20), 3);
  assert.equal(histogram(ramp(1024, 4, 0), 4).count, 1024);
});

// Feeds an AutoChoice with frames of a camera at `fps` over a link that
// brings every `every`-th image (1: all of them) for `ms`; the page asks
// for what decide() says, and the server switches at once.
function drive(auto, { fps = 30, every = 1, ms, start = 0, seq = 0 }) {
  const period = 1000 / fps;
  let asked = auto.decide(start);
  const timeline = [];
  for (let t = start; t < start + ms; t += period) {
    seq++;
    if (seq % every === 0) auto.frame(t, asked, seq);
    asked = auto.decide(t);
    timeline.push(asked);
  }
  return { asked, seq, end: start + ms, timeline };
}

test("Auto starts with JPEG, moves to raw on a link that keeps up and back when it stops keeping up", () => {
  const auto = new AutoChoice(0);
  assert.equal(auto.decide(0), "jpeg");
  const fast = drive(auto, { ms: 6000 });
  assert.equal(fast.timeline[0], "jpeg");
  assert.equal(fast.asked, "raw");
  assert.equal(auto.trials, 1);
  // The link slows to one image in five: back to JPEG within the window,
  // and it stays there.
  const slow = drive(auto, { ms: AUTO.windowMs + 1000, every: 5, start: fast.end, seq: fast.seq });
  assert.equal(slow.asked, "jpeg");
  assert.match(auto.reason, /^compressed: raw brought \d+ % of the images$/);
  assert.equal(drive(auto, { ms: 3000, every: 5, start: slow.end, seq: slow.seq }).asked, "jpeg");
});

test("Auto stays with JPEG on a slow link, trying raw less and less often", () => {
  const auto = new AutoChoice(0);
  const r = drive(auto, { ms: 60000, every: 6 });
  assert.equal(r.asked, "jpeg");
  // Tries at 1.5 s, then after 5, 10, 20 s of waiting (plus the tries).
  assert.ok(auto.trials >= 3 && auto.trials <= 5, `${auto.trials} tries in a minute`);
  const rawShare = r.timeline.filter((e) => e === "raw").length / r.timeline.length;
  assert.ok(rawShare < 0.25, `raw asked ${Math.round(rawShare * 100)} % of the time`);
  // A camera that sends nothing gives nothing to judge: tried again soon.
  const idle = new AutoChoice(0);
  idle.decide(AUTO.firstTrialMs);
  assert.equal(idle.decide(AUTO.firstTrialMs + AUTO.trialMs), "jpeg");
  assert.equal(idle.decide(AUTO.firstTrialMs + AUTO.trialMs + AUTO.backoffMs), "raw");
  // Sequence numbers wrap at 2^32.
  assert.equal(keptShare([{ seq: 0xfffffffe }, { seq: 0xffffffff }, { seq: 0 }, { seq: 1 }, { seq: 2 }, { seq: 3 }]), 1);
});

function frame(headerFields, body) {
  const b = Buffer.alloc(32 + body.length);
  b.write("SIMG", 0, "latin1");
  b.writeUInt16LE(1, 4);
  b.writeUInt16LE(32, 6);
  b.writeUInt32LE(headerFields.width, 8);
  b.writeUInt32LE(headerFields.height, 12);
  b.writeUInt32LE(1, 16);
  b.writeUInt32LE(headerFields.seq, 20);
  b.writeBigUInt64LE(1700000000000000000n, 24);
  b.set(body, 32);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
}

test("a frame's data is a raw image or a JPEG behind the same image header", () => {
  const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xdb, 0, 0x43, 1, 2, 3, 0xff, 0xd9]);
  const cases = [
    // header, body -> encoding (or error)
    [{ width: 4, height: 2, seq: 9 }, new Uint8Array(8).fill(7), "raw"],
    [{ width: 1920, height: 1080, seq: 9 }, jpeg, "jpeg"],
    // Raw pixels that happen to start like a JPEG are still raw.
    [{ width: 4, height: 2, seq: 9 }, Uint8Array.from([0xff, 0xd8, 0xff, 0, 0, 0, 0, 0]), "raw"],
    [{ width: 1920, height: 1080, seq: 9 }, Uint8Array.from([0xff, 0xd8, 0x00, 0x00, 1]), /needs 2073632 bytes/],
  ];
  for (const [h, body, want] of cases) {
    const d = decodeImage(frame(h, body));
    if (want instanceof RegExp) {
      assert.match(d.error, want);
      continue;
    }
    assert.equal(d.encoding, want);
    assert.deepEqual([d.width, d.height, d.seq], [h.width, h.height, h.seq]);
    if (want === "jpeg") assert.deepEqual([...d.jpeg], [...jpeg]);
    else assert.equal(d.pixels.length, h.width * h.height);
  }
});

test("the stored encoding choice and the requests it makes", () => {
  assert.deepEqual(readEncodingSettings(null), { mode: "auto", quality: 75, scale: 1 });
  assert.deepEqual(readEncodingSettings('{"mode":"jpeg","quality":90,"scale":2}'), { mode: "jpeg", quality: 90, scale: 2 });
  assert.deepEqual(readEncodingSettings('{"mode":"x","quality":101,"scale":3}'), { mode: "auto", quality: 75, scale: 1 });
  assert.deepEqual(readEncodingSettings("not json"), { mode: "auto", quality: 75, scale: 1 });
  assert.equal(liveRequest("raw", { quality: 90, scale: 2 }), '{"liveview":"ON","encoding":"raw"}');
  assert.equal(liveRequest("jpeg", { quality: 90, scale: 2 }), '{"liveview":"ON","encoding":"jpeg","quality":90,"scale":2}');
});
