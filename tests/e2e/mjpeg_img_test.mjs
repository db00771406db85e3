// The camera's standard endpoints in a real browser: a plain page with
// <img src="/stream.mjpeg"> and <img src="/snapshot.jpg">, served by the
// real mv_wss with the real Camera Server simulator as the camera. Run by
// sandbox.sh inside private namespaces (run_e2e.sh ... mjpeg_img_test.mjs).
//
// What it checks: headless Chromium shows the MJPEG stream as a moving
// image of the requested (down-scaled) size whose pixels are the
// simulator's pattern (x + y + 3 * seq) mod 256, box-averaged by the scale,
// within a stated mean absolute error; the image changes to later pattern
// images while the page stays; the snapshot shows one image of the full
// size, also the pattern; the server stops promptly on SIGTERM while the
// browser still watches. It saves a screenshot of the page.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  BASE, WAIT, args, check, launchContext, main, pageErrors, startServer, startSimulator, step, waitFor,
} from "./harness.mjs";

const TOTAL_MS = 60000; // the whole test
// Odd sides: the scaled image ends in partial blocks.
const WIDTH = 641;
const HEIGHT = 361;
const SCALE = 2;
// JPEG blurs the pattern's sharp wrap from 255 to 0; at quality 85 a decoded
// image stays within this mean absolute error of the pattern (the encoder
// gives about a third of it; an image of the wrong size, scale or content
// is tens of levels off).
const MAX_MEAN_ABS_ERROR = 2.0;
const PAGE = "/mjpeg-view.html";
// Colors as the image's bytes say, whatever the machine's display profile.
const CHROMIUM_COLORS = ["--force-color-profile=srgb"];

// --- the page ----------------------------------------------------------

// A page of the camera's own origin, so the drawn images may be read back.
const PAGE_HTML = `<!doctype html>
<meta charset="utf-8">
<title>MJPEG in an img</title>
<img id="stream" alt="live" src="/stream.mjpeg?quality=85&amp;scale=${SCALE}">
<img id="snapshot" alt="snapshot" src="/snapshot.jpg?quality=85">
`;

// Draws the image as the browser shows it now and finds the pattern image
// it is closest to (offset 3 * seq mod 256: searched on a sparse grid, then
// among its neighbours on every pixel) and the mean absolute error of every
// pixel against it. The expected pixels of a scaled image are the rounded
// means of the source blocks.
const measure = (page, id, scale) =>
  page.evaluate(([id, scale, srcW, srcH]) => {
    const img = document.getElementById(id);
    const w = img.naturalWidth, h = img.naturalHeight;
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, w, h).data;
    const want = (offset, x, y) => {
      let sum = 0, n = 0;
      for (let sy = y * scale; sy < (y + 1) * scale && sy < srcH; sy++)
        for (let sx = x * scale; sx < (x + 1) * scale && sx < srcW; sx++, n++) sum += (sx + sy + offset) & 255;
      return Math.floor((sum + Math.floor(n / 2)) / n);
    };
    const error = (offset, stride) => {
      let sum = 0, n = 0;
      for (let y = 0; y < h; y += stride)
        for (let x = 0; x < w; x += stride, n++) sum += Math.abs(px[(y * w + x) * 4] - want(offset, x, y));
      return sum / n;
    };
    let best = 0, bestSparse = Infinity;
    for (let offset = 0; offset < 256; offset++) {
      const e = error(offset, 7);
      if (e < bestSparse) (bestSparse = e), (best = offset);
    }
    // The grid alone may miss the right offset by one: the neighbours on
    // every pixel decide.
    let mae = Infinity;
    const centre = best;
    for (let d = -2; d <= 2; d++) {
      const offset = (centre + d + 256) & 255;
      const e = error(offset, 1);
      if (e < mae) (mae = e), (best = offset);
    }
    // Grey: the three channels agree.
    let colour = 0;
    for (let i = 0; i < px.length; i += 4) colour = Math.max(colour, Math.abs(px[i] - px[i + 1]), Math.abs(px[i] - px[i + 2]));
    return { width: w, height: h, offset: best, mae, colour };
  }, [id, scale, WIDTH, HEIGHT]);

// How many images later the pattern with offset b comes than the one with
// offset a (3 * 171 = 1 mod 256).
const imagesBetween = (a, b) => (((b - a) & 255) * 171) & 255;

function checkPattern(what, m, width, height) {
  check(m.width === width && m.height === height, `${what} is ${m.width}x${m.height}, not ${width}x${height}`);
  check(m.mae <= MAX_MEAN_ABS_ERROR,
    `${what}: mean absolute error ${m.mae.toFixed(2)} from the closest pattern image (offset ${m.offset})`);
  check(m.colour <= 2, `${what} is not grey: channels differ by ${m.colour}`);
}

// --- the run -----------------------------------------------------------

async function run(userData) {
  await startSimulator({ width: WIDTH, height: HEIGHT });
  writeFileSync(join("/srv/http", PAGE), PAGE_HTML);
  const server = await startServer();
  step("simulator and mv_wss running");

  const context = await launchContext(userData, { viewport: { width: 1280, height: 800 }, args: CHROMIUM_COLORS });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = pageErrors(context);
  context.on("request", (r) => {
    if (!r.url().startsWith(BASE)) problems.push(`fetched from outside the camera: ${r.url()}`);
  });
  try {
    await page.goto(BASE + PAGE);
    const shown = (id) => page.waitForFunction((i) => document.getElementById(i).naturalWidth > 0, id, { timeout: WAIT });
    await shown("stream");
    await shown("snapshot");

    const sw = Math.ceil(WIDTH / SCALE), sh = Math.ceil(HEIGHT / SCALE);
    const first = await measure(page, "stream", SCALE);
    checkPattern("the MJPEG image", first, sw, sh);
    step(`<img src="/stream.mjpeg?scale=${SCALE}">: ${first.width}x${first.height}, pattern offset ${first.offset}, ` +
      `mean abs error ${first.mae.toFixed(2)}`);
    // The stream moves on: later pattern images, each still the pattern.
    let later = first;
    await waitFor("the MJPEG image to show a later image", async () => {
      later = await measure(page, "stream", SCALE);
      return later.offset !== first.offset;
    });
    checkPattern("the later MJPEG image", later, sw, sh);
    const ahead = imagesBetween(first.offset, later.offset);
    check(ahead >= 1 && ahead < 85, `the later image is ${ahead} images after the first`);
    step(`the stream moved on ${ahead} image(s), mean abs error ${later.mae.toFixed(2)}`);

    const snap = await measure(page, "snapshot", 1);
    checkPattern("the snapshot", snap, WIDTH, HEIGHT);
    step(`<img src="/snapshot.jpg">: ${snap.width}x${snap.height}, mean abs error ${snap.mae.toFixed(2)}`);
    await page.screenshot({ path: join(args.artifacts, "mjpeg-img.png") });

    // SIGTERM while the browser still reads the stream: a prompt, clean exit.
    const asked = Date.now();
    server.kill("SIGTERM");
    const r = await Promise.race([server.exited, sleep(WAIT).then(() => null)]);
    check(r !== null, `mv_wss did not stop within ${WAIT / 1000} s of SIGTERM with an MJPEG viewer`);
    check(r.code === 0, `mv_wss exited with ${r.code ?? "signal " + r.signal}`);
    step(`mv_wss stopped ${Date.now() - asked} ms after SIGTERM with the stream open`);
    check(problems.length === 0, problems.join("; "));
  } catch (e) {
    await page.screenshot({ path: join(args.artifacts, "mjpeg-failure.png") }).catch(() => {});
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
}

await main(TOTAL_MS, run);
