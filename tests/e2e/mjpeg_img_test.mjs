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
import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const { values: args } = parseArgs({
  options: {
    "mv-wss": { type: "string" },
    simulator: { type: "string" },
    artifacts: { type: "string" },
  },
});
const PORT = 7681;
const BASE = `http://127.0.0.1:${PORT}`;
const WAIT = 10000; // bound of every wait
const TOTAL_MS = 60000; // the whole test
// The server's settings file inside the sandbox; never written, so the
// machine's own settings never apply.
const CONFIG = "/tmp/mv_wss-e2e.conf";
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
const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--force-color-profile=srgb",
];

const started = Date.now();
const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
const check = (ok, text) => {
  if (!ok) throw new Error(text);
};

// --- processes ---------------------------------------------------------

const children = new Set();

function start(name, file, argv) {
  const log = createWriteStream(join(args.artifacts, `${name}.log`), { flags: "a" });
  const env = { ...process.env, MV_WSS_CONFIG: CONFIG };
  const child = spawn(file, argv, { stdio: ["ignore", "pipe", "pipe"], env });
  child.stdout.pipe(log);
  child.stderr.pipe(log);
  child.exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve({ code, signal }));
    child.on("error", (e) => resolve({ code: null, signal: e.message }));
  });
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

async function waitFor(what, test) {
  const end = Date.now() + WAIT;
  while (Date.now() < end) {
    if (await test()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const listening = () =>
  new Promise((resolve) => {
    const s = connect(PORT, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });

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
  start("cs_simulator", args.simulator, ["--udp-port", "-1", "--width", String(WIDTH), "--height", String(HEIGHT),
    "--fps", "25"]);
  await waitFor("the simulator's socket", () => existsSync("/var/run/CameraServer.socket"));
  writeFileSync(join("/srv/http", PAGE), PAGE_HTML);
  rmSync(CONFIG, { force: true });
  const server = start("mv_wss", args["mv-wss"], []);
  await waitFor("mv_wss to listen", listening);
  step("simulator and mv_wss running");

  const context = await chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium", headless: true, viewport: { width: 1280, height: 800 }, args: CHROMIUM_ARGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("pageerror", (e) => problems.push(`error in the page: ${e.message}`));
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

const watchdog = setTimeout(() => {
  console.error(`FAILED: the test took longer than ${TOTAL_MS / 1000} s`);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
}, TOTAL_MS);
const userData = mkdtempSync(join(tmpdir(), "e2e-chromium-"));
let failed = false;
try {
  await run(userData);
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
} finally {
  for (const child of children) child.kill("SIGTERM");
  await Promise.all([...children].map((c) => Promise.race([c.exited, sleep(5000)])));
  rmSync(userData, { recursive: true, force: true });
  clearTimeout(watchdog);
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
