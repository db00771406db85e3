// The page's image viewer in a real browser against the real mv_wss and
// the real Camera Server simulator (1280 x 720 images: rows of a multiple
// of 256 pixels, so the ramp's histogram is exactly flat). Run by
// sandbox.sh inside private namespaces; the shaped link is the sandbox's
// own loopback.
//
// What it checks, reading what the viewer drew on its canvas (WebGL's
// drawing buffer, or the fallback's 2D canvas) against the simulator's
// pattern (x + y + 3 * seq) mod 256 for the frame shown:
// - live view starts by itself, its frames received by a Worker and drawn
//   by WebGL; mvLiveStats() gives the figures scripts read; fullscreen
//   gives the image the screen and gives it back;
// - at 1:1 each canvas pixel is one image
//   pixel; a drag pans by exactly the drag; the wheel zooms about the
//   pointer, and so does a pinch; 16:1 shows crisp 16-pixel squares; "0"
//   fits again;
// - paused, the frame stays while frames still come, and the pixel readout
//   at several pointer positions is the pattern's value there;
// - the histogram of the ramp is flat (every bin exactly 1/256 of the
//   pixels), with min, max, mean and the counts at 0 and 255;
// - a raw frame saves as a PGM equal to the pattern;
// - the fallbacks (a 2D canvas, frames received on the page's thread)
//   draw the same pixels;
// - JPEG frames: drawn pixels within a mean error of 3 grey levels, the
//   readout marked approximate, a saved PGM says it came from a JPEG;
// - live view switched off stays off on the next visit;
// - with MV_VIEWER_TEST=links instead: Auto starts with JPEG and moves to
//   raw on the plain loopback; over a link shaped to 50 Mbit/s (tc tbf) it
//   tries raw and stays with JPEG.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  BASE, WAIT, args, check, launchContext, main, pageErrors, startServer, startSimulator, step, until,
} from "./harness.mjs";

const TOTAL_MS = 100000; // the whole test
const WIDTH = 1280;
const HEIGHT = 720;
const JPEG_MEAN_ERROR = 3; // grey levels, mean over the sampled pixels
// MV_VIEWER_TEST=links runs the checks of Auto over the two links (a
// CTest of its own), anything else the checks of the image.
const PART = process.env.MV_VIEWER_TEST === "links" ? "links" : "image";

// --- the page ----------------------------------------------------------

const state = (page) => page.evaluate(() => window.mvViewers.live.state());
const drawnCount = (page) => page.evaluate(() => window.mvLiveStats().drawn);

// Waits for `n` more frames drawn of `encoding`.
async function framesDrawn(page, encoding, n = 3) {
  const from = await drawnCount(page);
  await until(page, ([e, want]) => document.querySelector("#lv-canvas").dataset.encoding === e &&
    window.mvLiveStats().drawn >= want, [encoding, from + n]);
}

// The grey values the viewer draws now on canvas rectangle (x, y, w, h),
// with the view's geometry and the number of the frame they belong to.
const canvasGrey = (page, rect) =>
  page.evaluate(([x, y, w, h]) => {
    const v = window.mvViewers.live;
    const s = v.state();
    const rgba = v.readCanvas(x, y, w, h);
    const grey = [];
    let notGrey = 0;
    for (let i = 0; i < w * h; i++) {
      const [r, g, b, a] = rgba.subarray(i * 4, i * 4 + 4);
      if (r !== g || g !== b || a !== 255) notGrey++;
      grey.push(r);
    }
    return { grey, notGrey, s };
  }, rect);

const pattern = (x, y, seq) => (x + y + 3 * seq) & 255;
const circular = (a, b) => Math.min((a - b + 256) & 255, (b - a + 256) & 255);

// Differences of drawn canvas pixels from the pattern at the image pixels
// the view maps them to: [wrong count, mean error].
function against(grey, s, x0, y0, w) {
  let wrong = 0, err = 0;
  grey.forEach((g, i) => {
    const cx = x0 + (i % w), cy = y0 + Math.floor(i / w);
    const ix = Math.floor((cx - s.tx) / s.scale), iy = Math.floor((cy - s.ty) / s.scale);
    const d = circular(g, pattern(ix, iy, s.seq));
    if (d) wrong++;
    err += d;
  });
  return [wrong, err / grey.length];
}

// A block of canvas pixels around the canvas's centre.
const centreBlock = (s, w = 64, h = 16) => [Math.floor(s.cw / 2 - w / 2), Math.floor(s.ch / 2 - h / 2), w, h];

async function canvasBox(page) {
  return page.evaluate(() => {
    const r = document.querySelector("#lv-canvas").getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, dpr: devicePixelRatio };
  });
}

// --- the checks --------------------------------------------------------

async function zoomAndPan(page) {
  await page.click("#lv-one");
  let s = await state(page);
  check(s.scale === 1 && !s.fitted, `1:1 gave scale ${s.scale}`);
  const box = await canvasBox(page);
  check(Math.round(box.w * box.dpr) === s.cw && Math.round(box.h * box.dpr) === s.ch,
    `the canvas has ${s.cw}x${s.ch} pixels for ${box.w}x${box.h} CSS pixels at ${box.dpr}`);
  // 1:1 about the centre: the image's centre under the canvas's centre.
  const mid = { x: Math.floor((s.cw / 2 - s.tx) / s.scale), y: Math.floor((s.ch / 2 - s.ty) / s.scale) };
  check(Math.abs(mid.x - WIDTH / 2) <= 1 && Math.abs(mid.y - HEIGHT / 2) <= 1, `1:1 centred on ${JSON.stringify(mid)}`);

  // One image pixel per canvas pixel: along a row the ramp rises by one
  // from each canvas pixel to the next, and every value is the pattern's.
  const row = await canvasGrey(page, [0, Math.floor(s.ch / 2), s.cw, 1]);
  const steps = row.grey.slice(1).filter((g, i) => ((g - row.grey[i] + 256) & 255) !== 1).length;
  const [wrong] = against(row.grey, row.s, 0, Math.floor(s.ch / 2), s.cw);
  check(row.notGrey === 0 && steps === 0 && wrong === 0,
    `1:1 row of ${s.cw} canvas pixels: ${steps} steps other than +1, ${wrong} differ from image ${row.s.seq}`);

  // A drag pans by exactly the drag.
  const before = await state(page);
  const cx = Math.round(box.x + box.w / 2), cy = Math.round(box.y + box.h / 2);
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx - 150, cy - 80, { steps: 4 });
  await page.mouse.up();
  s = await state(page);
  // The canvas pixels under the pointer where the drag began and ended.
  const kx = s.cw / box.w, ky = s.ch / box.h;
  const dx = Math.floor((cx - 150 - box.x) * kx) - Math.floor((cx - box.x) * kx);
  const dy = Math.floor((cy - 80 - box.y) * ky) - Math.floor((cy - box.y) * ky);
  check(Math.abs(dx + 150 * box.dpr) <= 1 && s.tx === before.tx + dx && s.ty === before.ty + dy,
    `a drag of (-150, -80) moved the image from (${before.tx}, ${before.ty}) to (${s.tx}, ${s.ty})`);
  const [bx, by, bw] = centreBlock(s);
  let block = await canvasGrey(page, centreBlock(s));
  check(against(block.grey, block.s, bx, by, bw)[0] === 0,
    `after the drag the canvas's centre does not show image ${block.s.seq} there`);

  // The wheel zooms about the pointer: the image pixel under it stays, and
  // at 2:1 each image pixel is two canvas pixels wide.
  // Whole CSS pixels: mouse and wheel events carry whole coordinates.
  const px = Math.round(box.x + box.w * 0.3), py = Math.round(box.y + box.h * 0.6);
  const at = { x: Math.floor((px - box.x) * kx), y: Math.floor((py - box.y) * ky) };
  const under = (v) => [Math.floor((at.x + 0.5 - v.tx) / v.scale), Math.floor((at.y + 0.5 - v.ty) / v.scale)];
  const was = under(s);
  await page.mouse.move(px, py);
  await page.mouse.wheel(0, -240);
  await until(page, () => window.mvViewers.live.state().scale === 2);
  s = await state(page);
  check(JSON.stringify(under(s)) === JSON.stringify(was), `the wheel moved the pixel under the pointer: ${was} -> ${under(s)}`);
  // 16:1 by the button: crisp squares of 16 canvas pixels.
  for (let i = 0; i < 20 && (await state(page)).scale < 16; i++) await page.click("#lv-zoom-in");
  s = await state(page);
  check(s.scale === 16, `zoom in stops at ${s.scale}`);
  block = await canvasGrey(page, [0, Math.floor(s.ch / 2), Math.min(s.cw, 160), 1]);
  const runs = [];
  block.grey.forEach((g, i) => (i && g === block.grey[i - 1] ? runs[runs.length - 1]++ : runs.push(1)));
  const inner = runs.slice(1, -1);
  check(inner.length >= 3 && inner.every((r) => r === 16) && against(block.grey, block.s, 0, Math.floor(s.ch / 2), block.grey.length)[0] === 0,
    `at 16:1 the runs of equal canvas pixels are ${runs.join(",")}`);
  await pinch(page, box);
  // Keyboard: "0" fits again.
  await page.focus("#lv-canvas");
  await page.keyboard.press("0");
  s = await state(page);
  check(s.fitted && s.scale < 1, `"0" gave scale ${s.scale}, fitted ${s.fitted}`);
  step(`zoom and pan: 1:1 row exact, drag, wheel about the pointer, 16:1 squares, "0" fits (${s.renderer})`);
}

// Fullscreen: the viewer fills the screen and the fitted image grows.
async function fullscreen(page) {
  const small = (await state(page)).cw;
  await page.click("#lv-fullscreen");
  await until(page, () => document.fullscreenElement?.id === "lv-viewer" &&
    document.querySelector("#lv-fullscreen").getAttribute("aria-pressed") === "true");
  await until(page, (w) => window.mvViewers.live.state().cw > w, small);
  const big = (await state(page)).cw;
  await page.focus("#lv-canvas");
  await page.keyboard.press("f");
  await until(page, () => !document.fullscreenElement);
  await until(page, (w) => window.mvViewers.live.state().cw === w, small);
  step(`fullscreen: the canvas ${small} -> ${big} pixels wide, and back`);
}

// Two fingers spread apart about the canvas's centre: the image grows by
// the ratio of their distances about the point between them.
async function pinch(page, box) {
  await page.click("#lv-fit");
  const before = await state(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 2 });
  const cx = Math.round(box.x + box.w / 2), cy = Math.round(box.y + box.h / 2);
  const touch = (type, d) => cdp.send("Input.dispatchTouchEvent", {
    type, touchPoints: type === "touchEnd" ? [] : [{ x: cx - d, y: cy, id: 1 }, { x: cx + d, y: cy, id: 2 }],
  });
  await touch("touchStart", 50);
  for (const d of [60, 70, 80, 90, 100]) await touch("touchMove", d);
  await touch("touchEnd", 100);
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: false });
  await cdp.detach();
  const s = await state(page);
  const k = s.scale / before.scale;
  check(Math.abs(k - 2) < 0.1, `a pinch from 100 to 200 pixels apart zoomed by ${k.toFixed(3)}`);
  step(`pinch: from 100 to 200 pixels apart zooms ${k.toFixed(2)}x`);
}

async function pausedReadout(page) {
  await page.click("#lv-one");
  await page.focus("#lv-canvas");
  await page.keyboard.press("Space");
  await until(page, () => document.querySelector("#lv-pause").getAttribute("aria-pressed") === "true");
  const s = await state(page);
  const shown = await page.evaluate(() => document.querySelector("#lv-canvas").dataset.seq);
  // Frames still come; the shown one stays.
  const received = await page.evaluate(() => window.mvViewers.live.received);
  await until(page, (n) => window.mvViewers.live.received >= n, received + 5);
  check(await page.evaluate(() => document.querySelector("#lv-canvas").dataset.seq) === shown, "a paused view changed its frame");

  const box = await canvasBox(page);
  const seen = [];
  for (const [fx, fy] of [[0.1, 0.1], [0.5, 0.5], [0.9, 0.2], [0.33, 0.87], [0.71, 0.64]]) {
    const mx = Math.round(box.x + box.w * fx), my = Math.round(box.y + box.h * fy);
    await page.mouse.move(mx, my);
    const cx = Math.floor((mx - box.x) * (s.cw / box.w)), cy = Math.floor((my - box.y) * (s.ch / box.h));
    const want = { x: cx - s.tx, y: cy - s.ty };
    await until(page, ([x, y]) => {
      const d = document.querySelector("#lv-readout").dataset;
      return Number(d.x) === x && Number(d.y) === y;
    }, [want.x, want.y]);
    const d = await page.evaluate(() => ({ ...document.querySelector("#lv-readout").dataset }));
    check(Number(d.value) === pattern(want.x, want.y, Number(shown)) && d.exact === "true" && d.seq === shown,
      `readout at (${want.x}, ${want.y}) of image ${shown}: ${JSON.stringify(d)}`);
    seen.push(`(${d.x}, ${d.y}) = ${d.value}`);
  }
  await page.focus("#lv-canvas");
  await page.keyboard.press("Space");
  await until(page, () => document.querySelector("#lv-pause").getAttribute("aria-pressed") === "false");
  step(`paused on image ${shown}: readout ${seen.join(", ")}`);
}

async function flatHistogram(page) {
  // The histogram of a frame drawn after this point.
  const from = await drawnCount(page);
  await until(page, (n) => {
    const v = window.mvViewers.live;
    return window.mvLiveStats().drawn >= n && v.hist && v.shown && v.hist === v.state().hist;
  }, from + 2);
  const h = await page.evaluate(() => {
    const s = window.mvViewers.live.state().hist;
    return { ...s, bins: Array.from(s.bins), text: ["min", "max", "mean", "zeros", "saturated"].map((k) => document.getElementById(`lv-hist-${k}`).textContent) };
  });
  const each = (WIDTH * HEIGHT) / 256;
  // Every bin within 1 % of its share (the ramp gives exactly its share).
  const off = h.bins.filter((b) => Math.abs(b - each) > each * 0.01);
  check(h.count === WIDTH * HEIGHT && off.length === 0, `histogram of ${h.count} pixels: ${off.length} bins off ${each}`);
  check(h.min === 0 && h.max === 255 && h.mean === 127.5 && h.zeros === each && h.saturated === each,
    `histogram figures ${JSON.stringify({ min: h.min, max: h.max, mean: h.mean, zeros: h.zeros, saturated: h.saturated })}`);
  check(h.text[0] === "0" && h.text[1] === "255" && h.text[2] === "127.5" && h.text[4].startsWith(`${each} `),
    `histogram shown as ${h.text.join(" / ")}`);
  step(`histogram: flat, ${each} pixels in each bin; shown as ${h.text.join(" / ")}`);
}

async function savePgm(page, expectComment) {
  const [saved] = await Promise.all([page.waitForEvent("download", { timeout: WAIT }), page.click("#lv-save-pgm")]);
  const path = join(args.artifacts, saved.suggestedFilename());
  await saved.saveAs(path);
  return { name: saved.suggestedFilename(), bytes: readFileSync(path), expectComment };
}

async function rawSave(page) {
  await page.click("#lv-pause");
  await until(page, () => document.querySelector("#lv-pause").getAttribute("aria-pressed") === "true");
  const seq = Number(await page.evaluate(() => document.querySelector("#lv-canvas").dataset.seq));
  const { name, bytes } = await savePgm(page);
  const head = `P5\n${WIDTH} ${HEIGHT}\n255\n`;
  let wrong = 0;
  for (let i = 0; i < WIDTH * HEIGHT; i++) if (bytes[head.length + i] !== pattern(i % WIDTH, Math.floor(i / WIDTH), seq)) wrong++;
  check(bytes.subarray(0, head.length).toString("latin1") === head && bytes.length === head.length + WIDTH * HEIGHT && !wrong,
    `${name}: ${bytes.length} bytes, ${wrong} pixels differ from image ${seq}`);
  check(/exact/.test(await page.textContent("#lv-save-result")), "the save does not say it is exact");
  await page.click("#lv-pause");
  step(`saved ${name}: image ${seq}, every pixel exact`);
}

async function fallbackDraws(context) {
  const page = await context.newPage();
  try {
    // Both fallbacks at once: drawn by a 2D canvas, received on the page's thread.
    await page.goto(BASE + "/?renderer=2d&receive=page");
    await until(page, () => document.querySelector("#lv-canvas").dataset.renderer === "2d" &&
      document.querySelector("#lv-canvas").dataset.receiver === "page");
    await page.check("#lv-enc-raw");
    await framesDrawn(page, "raw");
    await page.click("#lv-one");
    const s = await state(page);
    const rect = [0, Math.floor(s.ch / 2), s.cw, 1];
    const row = await canvasGrey(page, rect);
    const [wrong] = against(row.grey, row.s, 0, rect[1], s.cw);
    check(row.notGrey === 0 && wrong === 0, `the 2D fallback's 1:1 row: ${wrong} pixels differ from image ${row.s.seq}`);
    step("the 2D fallback, receiving on the page's thread, draws the same exact pixels at 1:1");
  } finally {
    await page.close();
  }
}

async function jpegFrames(page) {
  await page.check("#lv-enc-jpeg");
  await page.fill("#lv-quality", "90");
  await page.dispatchEvent("#lv-quality", "change");
  await framesDrawn(page, "jpeg");
  await page.click("#lv-one");
  const s = await state(page);
  const rect = [0, 0, s.cw, s.ch];
  const all = await canvasGrey(page, rect);
  const [, mean] = against(all.grey, all.s, 0, 0, s.cw);
  check(all.notGrey === 0 && mean <= JPEG_MEAN_ERROR, `JPEG frame ${all.s.seq}: mean error ${mean.toFixed(2)} grey levels`);
  const f = await page.evaluate(() => window.mvLiveStats());
  check(f.encoding === "jpeg" && f.bytesPerFrame < (WIDTH * HEIGHT) / 4,
    `JPEG frames: ${JSON.stringify(f)}`);
  // The readout says it is approximate.
  const box = await canvasBox(page);
  await page.mouse.move(box.x + box.w / 2, box.y + box.h / 2);
  await until(page, () => document.querySelector("#lv-readout").dataset.exact === "false" &&
    /≈/.test(document.querySelector("#lv-readout").textContent));
  const { name, bytes } = await savePgm(page);
  check(/from-jpeg/.test(name) && /^P5\n# decoded from a JPEG/.test(bytes.subarray(0, 80).toString("latin1")) &&
    /approximate/.test(await page.textContent("#lv-save-result")), `saved ${name} does not say it came from a JPEG`);
  step(`JPEG q90: mean error ${mean.toFixed(2)} grey levels, ${f.bytesPerFrame} bytes per frame; readout approximate; ${name}`);
}

// Auto on a fresh page: JPEG first; `then` the encoding it settles on.
async function autoSettles(context, then, what) {
  const page = await context.newPage();
  try {
    await page.goto(BASE + "/");
    await page.check("#lv-enc-auto");
    await framesDrawn(page, "jpeg", 1);
    if (then === "raw") {
      await until(page, () => document.querySelector("#lv-auto").dataset.asking === "raw" &&
        /^Auto: raw:/.test(document.querySelector("#lv-auto").textContent));
      await framesDrawn(page, "raw");
    } else {
      // A try of raw has come and gone.
      await until(page, () => Number(document.querySelector("#lv-auto").dataset.trials) >= 1 &&
        /^Auto: compressed: raw brought/.test(document.querySelector("#lv-auto").textContent)).catch(async (e) => {
        throw new Error(`${e.message}; Auto says "${await page.textContent("#lv-auto")}"`);
      });
      await framesDrawn(page, "jpeg");
    }
    const f = await page.evaluate(() => window.mvLiveStats());
    step(`Auto ${what}: ${await page.textContent("#lv-auto")}; ${f.fps} frames/s of ${f.bytesPerFrame} bytes`);
  } finally {
    await page.close();
  }
}

// Switched off by the user, live view stays off on the next visit, and
// on again once switched on.
async function remembersOff(context) {
  const page = await context.newPage();
  try {
    await page.goto(BASE + "/");
    await until(page, () => document.querySelector("#lv-toggle").getAttribute("aria-pressed") === "true");
    await page.click("#lv-toggle");
    await page.reload();
    await until(page, () => document.querySelector("#conn-liveview").dataset.state === "open");
    const pressed = await page.getAttribute("#lv-toggle", "aria-pressed");
    check(pressed === "false", `live view switched off came back ${pressed === "true" ? "on" : pressed}`);
    await page.click("#lv-toggle");
    await until(page, () => window.mvLiveStats().drawn >= 1);
    step("live view switched off stays off on the next visit");
  } finally {
    await page.close();
  }
}

// The sandbox's loopback as a 50 Mbit/s link. With an MTU of 1500 like a
// real one: the token bucket drops every packet larger than its burst, and
// the loopback's own 64 KiB packets would never get through.
function shapeLink(on) {
  if (on) {
    execFileSync("ip", ["link", "set", "dev", "lo", "mtu", "1500"]);
    execFileSync("tc", ["qdisc", "add", "dev", "lo", "root", "tbf", "rate", "50mbit", "burst", "64kb", "latency", "50ms"]);
  } else {
    execFileSync("tc", ["qdisc", "del", "dev", "lo", "root"]);
    execFileSync("ip", ["link", "set", "dev", "lo", "mtu", "65536"]);
  }
}

// --- the run -----------------------------------------------------------

// What the viewer shows and how it is handled.
async function imageChecks(context, page) {
  await page.goto(BASE + "/");
  // Live view starts by itself.
  await until(page, () => document.querySelector("#lv-toggle").getAttribute("aria-pressed") === "true");
  await page.check("#lv-enc-raw");
  await framesDrawn(page, "raw");
  const s = await state(page);
  check(s.iw === WIDTH && s.ih === HEIGHT, `the viewer shows ${s.iw}x${s.ih}`);
  check(s.renderer.startsWith("webgl"), `drawn by ${s.renderer}, not WebGL`);
  const receiver = await page.evaluate(() => document.querySelector("#lv-canvas").dataset.receiver);
  check(receiver === "worker", `frames received by the ${receiver}, not a Worker`);
  const keys = await page.evaluate(() => Object.keys(window.mvLiveStats()).sort().join(","));
  check(keys === "bytesPerFrame,drawn,encoding,fps,frameNumber,height,latencyMs,latencyP50Ms,longTaskFraction,seq,width",
    `mvLiveStats() gives ${keys}`);
  await fullscreen(page);
  await zoomAndPan(page);
  await pausedReadout(page);
  await flatHistogram(page);
  await rawSave(page);
  await page.screenshot({ path: join(args.artifacts, "viewer.png") });
  await fallbackDraws(context);
  await jpegFrames(page);
  await remembersOff(context);
}

// How Auto chooses on the plain loopback and over a shaped link.
async function linkChecks(context, page) {
  await page.close();
  await autoSettles(context, "raw", "on the loopback");
  shapeLink(true);
  try {
    await autoSettles(context, "jpeg", "over 50 Mbit/s");
  } finally {
    shapeLink(false);
  }
}

async function run(userData) {
  await startSimulator({ width: WIDTH, height: HEIGHT });
  await startServer();
  const context = await launchContext(userData, { viewport: { width: 1280, height: 1000 }, acceptDownloads: true });
  const problems = pageErrors(context);
  const page = context.pages()[0] ?? (await context.newPage());
  try {
    await (PART === "links" ? linkChecks(context, page) : imageChecks(context, page));
    check(problems.length === 0, problems.join("; "));
  } catch (e) {
    await page.screenshot({ path: join(args.artifacts, "viewer-failure.png") }).catch(() => {});
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
}

await main(TOTAL_MS, run, "e2e-viewer-");
