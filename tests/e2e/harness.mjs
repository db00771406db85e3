// What the page's browser tests share: the simulator and mv_wss started
// and stopped inside the sandbox (run_e2e.sh), headless Debian Chromium,
// bounded waits, and a run with a watchdog that always cleans up.
import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

export const { values: args } = parseArgs({
  options: {
    "mv-wss": { type: "string" },
    simulator: { type: "string" },
    artifacts: { type: "string" },
  },
});
export const PORT = 7681;
export const BASE = `http://127.0.0.1:${PORT}`;
export const WAIT = 10000; // bound of every wait
// The server's settings file inside the sandbox; never written here, so the
// machine's own settings never apply.
const CONFIG = "/tmp/mv_wss-e2e.conf";
const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const started = Date.now();
export const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
export const check = (ok, text) => {
  if (!ok) throw new Error(text);
};

const children = new Set();

function start(name, file, argv) {
  const log = createWriteStream(join(args.artifacts, `${name}.log`), { flags: "a" });
  const child = spawn(file, argv, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, MV_WSS_CONFIG: CONFIG } });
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

export async function waitFor(what, test) {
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

// The simulator (images of width x height at 25 fps) and mv_wss.
export async function startCamera({ width = 640, height = 360 } = {}) {
  rmSync(CONFIG, { force: true });
  start("cs_simulator", args.simulator, ["--udp-port", "-1", "--width", String(width), "--height", String(height),
    "--fps", "25", "--recording-frames", "10"]);
  await waitFor("the simulator's socket", () => existsSync("/var/run/CameraServer.socket"));
  start("mv_wss", args["mv-wss"], []);
  await waitFor("mv_wss to listen", listening);
}

export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT });

// The page loaded in `context` with its register, listener and camera
// state connections open.
export async function openPage(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(BASE + "/");
  await until(page, () => ["conn-mrp", "conn-listener", "conn-state"]
    .every((id) => document.getElementById(id)?.dataset.state === "open"));
  return page;
}

// Live view running on `page`: switched on unless it already is, and at
// least one image drawn.
export async function liveViewRunning(page) {
  if ((await page.getAttribute("#lv-toggle", "aria-pressed")) !== "true") await page.click("#lv-toggle");
  await until(page, () => (window.mvLiveStats?.().drawn ?? Number(document.querySelector("#lv-canvas").dataset.drawn || 0)) > 0);
}

// Runs `body(context, problems)` with the camera started and a browser of
// its own; `problems` collects errors thrown in the page. Prints the
// result and exits.
export async function run(name, totalMs, body) {
  const watchdog = setTimeout(() => {
    console.error(`FAILED: the test took longer than ${totalMs / 1000} s`);
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  }, totalMs);
  const userData = mkdtempSync(join(tmpdir(), "e2e-chromium-"));
  let failed = false;
  let context = null;
  try {
    await startCamera();
    context = await chromium.launchPersistentContext(userData, {
      executablePath: "/usr/bin/chromium", headless: true, viewport: { width: 1400, height: 1000 }, args: CHROMIUM_ARGS,
    });
    const problems = [];
    context.on("page", (p) => p.on("pageerror", (e) => problems.push(`error in the page: ${e.message}`)));
    for (const p of context.pages()) p.on("pageerror", (e) => problems.push(`error in the page: ${e.message}`));
    await body(context, problems);
    check(problems.length === 0, problems.join("; "));
  } catch (e) {
    failed = true;
    const page = context?.pages()[0];
    if (page) await page.screenshot({ path: join(args.artifacts, `${name}-failure.png`) }).catch(() => {});
    console.error(`FAILED: ${e.message}`);
  } finally {
    await context?.close().catch(() => {});
    for (const child of children) child.kill("SIGTERM");
    await Promise.all([...children].map((c) => Promise.race([c.exited, sleep(5000)])));
    rmSync(userData, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
  process.exit(failed ? 1 : 0);
}
