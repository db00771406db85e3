// What the page's browser tests share: the simulator and mv_wss started
// and stopped inside the sandbox (run_e2e.sh), headless Debian Chromium,
// bounded waits, and a run with a watchdog that always cleans up.
import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

// The test's command line (sandbox.sh gives these three). Read leniently: a
// script with a command line of its own (the browser benchmark) uses these
// helpers too and names its programs itself.
export const { values: args } = parseArgs({
  options: {
    "mv-wss": { type: "string" },
    simulator: { type: "string" },
    artifacts: { type: "string" },
  },
  strict: false,
});
export const PORT = 7681;
export const BASE = `http://127.0.0.1:${PORT}`;
export const WAIT = 10000; // bound of every wait
// The server's settings file inside the sandbox; absent unless a test
// writes it, so the machine's own settings never apply.
const CONFIG = "/tmp/mv_wss-e2e.conf";
// Chromium's own sandbox cannot start as root (as the tests run, in their
// namespaces); anyone else keeps it.
export const CHROMIUM_ARGS = [
  "--headless", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-quic",
  "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const started = Date.now();
export const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
export const check = (ok, text) => {
  if (!ok) throw new Error(text);
};

// --- processes ---------------------------------------------------------

// Processes started here, stopped on every way out.
const children = new Set();

// Starts `file`; its output goes to ARTIFACTS/`name`.log, or nowhere
// without --artifacts.
export function start(name, file, argv) {
  const logged = args.artifacts !== undefined;
  const child = spawn(file, argv, {
    stdio: ["ignore", logged ? "pipe" : "ignore", logged ? "pipe" : "ignore"],
    env: { ...process.env, MV_WSS_CONFIG: CONFIG },
  });
  if (logged) {
    const log = createWriteStream(join(args.artifacts, `${name}.log`), { flags: "a" });
    child.stdout.pipe(log);
    child.stderr.pipe(log);
  }
  child.exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve({ code, signal }));
    child.on("error", (e) => resolve({ code: null, signal: e.message }));
  });
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

// SIGTERM, then SIGKILL after 10 s: how it exited, or null when it had to
// be killed.
export async function terminate(child) {
  child.kill("SIGTERM");
  const r = await Promise.race([child.exited, sleep(10000).then(() => null)]);
  if (!r) child.kill("SIGKILL");
  return r;
}

// As terminate, and fails unless `what` stopped by itself with status 0.
export async function stop(child, what) {
  const r = await terminate(child);
  check(r !== null, `${what} did not stop within 10 s of SIGTERM`);
  check(r.code === 0, `${what} exited with ${r.code ?? "signal " + r.signal}`);
}

export async function waitFor(what, test, bound = WAIT) {
  const end = Date.now() + bound;
  while (Date.now() < end) {
    if (await test()) return;
    await sleep(50); // polling a condition, bounded
  }
  throw new Error(`timed out waiting for ${what}`);
}

export const listening = () =>
  new Promise((resolve) => {
    const s = connect(PORT, "127.0.0.1");
    s.on("connect", () => (s.destroy(), resolve(true)));
    s.on("error", () => resolve(false));
  });

// The simulator: images of width x height at `fps`, a recording of
// `recording` images (the simulator's own number when null).
export async function startSimulator({ width = 640, height = 360, fps = 25, recording = null,
  program = args.simulator } = {}) {
  const sim = start("cs_simulator", program, ["--udp-port", "-1", "--width", String(width), "--height", String(height),
    "--fps", String(fps), ...(recording === null ? [] : ["--recording-frames", String(recording)])]);
  await waitFor("the simulator's socket", () => existsSync("/var/run/CameraServer.socket"));
  return sim;
}

// mv_wss with the settings file `settings` (none when null), listening.
export async function startServer({ settings = null, program = args["mv-wss"] } = {}) {
  rmSync(CONFIG, { force: true });
  if (settings !== null) writeFileSync(CONFIG, settings);
  const server = start("mv_wss", program, []);
  await waitFor("mv_wss to listen", listening);
  return server;
}

// The simulator (images of width x height at 25 fps) and mv_wss.
export async function startCamera({ width = 640, height = 360 } = {}) {
  await startSimulator({ width, height, recording: 10 });
  await startServer();
}

// --- the browser -------------------------------------------------------

// Headless Debian Chromium with a profile in `userData`; `options.args`
// add to the usual flags.
export const launchContext = (userData, options = {}) =>
  chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium", headless: true, ...options, args: [...CHROMIUM_ARGS, ...(options.args ?? [])],
  });

export const launchBrowser = () => chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });

// Errors thrown in any page of `context`, now or later, collected.
export function pageErrors(context) {
  const problems = [];
  const watch = (p) => p.on("pageerror", (e) => problems.push(`error in the page: ${e.message}`));
  context.on("page", watch);
  for (const p of context.pages()) watch(p);
  return problems;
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

// Runs `body()` under a watchdog of `totalMs` (past it, every process
// started here is killed and the script exits 1); on every way out, stops
// the processes started here.
export async function guarded(totalMs, body, what = "the test") {
  const watchdog = setTimeout(() => {
    console.error(`FAILED: ${what} took longer than ${totalMs / 1000} s`);
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  }, totalMs);
  try {
    return await body();
  } finally {
    for (const child of children) child.kill("SIGTERM");
    await Promise.all([...children].map((c) => Promise.race([c.exited, sleep(5000)])));
    clearTimeout(watchdog);
  }
}

// Runs `body(userData)` guarded, with a fresh directory for the browser's
// profile. Prints the result and exits.
export async function main(totalMs, body, prefix = "e2e-chromium-") {
  const userData = mkdtempSync(join(tmpdir(), prefix));
  let failed = false;
  try {
    await guarded(totalMs, () => body(userData));
  } catch (e) {
    failed = true;
    console.error(`FAILED: ${e.message}`);
  } finally {
    rmSync(userData, { recursive: true, force: true });
  }
  console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
  process.exit(failed ? 1 : 0);
}

// Runs `body(context, problems)` with the camera started and a browser of
// its own; `problems` collects errors thrown in the page. Prints the
// result and exits.
export async function run(name, totalMs, body) {
  await main(totalMs, async (userData) => {
    await startCamera();
    const context = await launchContext(userData, { viewport: { width: 1400, height: 1000 } });
    try {
      const problems = pageErrors(context);
      await body(context, problems);
      check(problems.length === 0, problems.join("; "));
    } catch (e) {
      const page = context.pages()[0];
      if (page) await page.screenshot({ path: join(args.artifacts, `${name}-failure.png`) }).catch(() => {});
      throw e;
    } finally {
      await context.close().catch(() => {});
    }
  });
}
