// The web client in a real browser against the real mv_wss and the real
// Camera Server simulator. Run by sandbox.sh inside private namespaces
// (the server's fixed socket paths, web root and port are private there).
//
// What it checks: live view shows changing frames whose pixels are the
// simulator's pattern for the frame shown, and the frame counter rises;
// the register table loads; a store shows "Complete" and the listener
// table shows the change; after mv_wss restarts, the page reconnects and
// live view resumes; a missing page gives the 404 page in the same style.
// It saves a screenshot of the live view as an artifact.
import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdtempSync, rmSync } from "node:fs";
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
    hold: { type: "string" }, // seconds to keep everything running after the test (manual looks)
  },
});
const PORT = 7681;
const BASE = `http://127.0.0.1:${PORT}`;
const WAIT = 10000; // bound of every wait on the page
const TOTAL_MS = 55000; // the whole test
const WIDTH = 640;
const HEIGHT = 360;

const started = Date.now();
const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

// Processes we start, stopped on every way out.
const children = new Set();
function start(name, file, argv) {
  const log = createWriteStream(join(args.artifacts, `${name}.log`), { flags: "a" });
  const child = spawn(file, argv, { stdio: ["ignore", "pipe", "pipe"] });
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
async function stop(child, what) {
  child.kill("SIGTERM");
  const r = await Promise.race([child.exited, sleep(10000).then(() => null)]);
  if (!r) {
    child.kill("SIGKILL");
    throw new Error(`${what} did not stop within 10 s of SIGTERM`);
  }
  if (r.code !== 0) throw new Error(`${what} exited with ${r.code ?? "signal " + r.signal}`);
}

async function waitFor(what, test, timeout = WAIT) {
  const end = Date.now() + timeout;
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

function startServer() {
  return start("mv_wss", args["mv-wss"], []);
}

let failed = false;
const watchdog = setTimeout(() => {
  console.error(`FAILED: the test took longer than ${TOTAL_MS / 1000} s`);
  for (const c of children) c.kill("SIGKILL");
  process.exit(1);
}, TOTAL_MS);

const userData = mkdtempSync(join(tmpdir(), "e2e-chromium-"));
let context;
try {
  start("cs_simulator", args.simulator, ["--udp-port", "-1", "--width", String(WIDTH), "--height", String(HEIGHT), "--fps", "25"]);
  await waitFor("the simulator's socket", () => existsSync("/var/run/CameraServer.socket"));
  let server = startServer();
  await waitFor("mv_wss to listen", listening);
  step("simulator and mv_wss running");

  context = await chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 1000 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const external = [];
  page.on("request", (r) => !r.url().startsWith(BASE) && !r.url().startsWith("ws://127.0.0.1") && external.push(r.url()));

  await page.goto(BASE + "/");
  await page.waitForFunction(() => document.querySelector("#conn-mrp")?.dataset.state === "open", null, { timeout: WAIT });
  step("page loaded, register protocol connected");

  // Registers: the table loads with the simulator's values.
  await page.click("#reg-load-all");
  await page.waitForFunction(() => /registers loaded/.test(document.querySelector("#reg-summary").textContent), null, { timeout: WAIT });
  const cell = (addr) => page.textContent(`#reg-table tr[data-addr="${addr}"] td.value`);
  const serial = await cell("0xD8");
  const state = await cell("0xE854");
  const name = await cell("0xE8");
  if (serial !== "SIM-00012345") throw new Error(`serial number shows "${serial}"`);
  if (!state.startsWith("2 (0x2)")) throw new Error(`camera state shows "${state}"`);
  if (name !== "camera-1") throw new Error(`the base64 user name shows "${name}"`);
  step(`register table: serial ${serial}, state ${state}, name ${name}`);

  // Store: the reply's status shows, and the listener (subscribed to ALL
  // since the page loaded) shows the change.
  const row = '#reg-table tr[data-addr="0xB800"]';
  await page.fill(`${row} input.edit`, "1");
  await page.click(`${row} button.store`);
  await page.waitForFunction((r) => document.querySelector(`${r} td.result`).textContent === "Complete", row, { timeout: WAIT });
  await page.waitForFunction(() => /^1 \(0x1\)/.test(document.querySelector('#changes-table tr[data-addr="0xB800"] td.value')?.textContent ?? ""), null, { timeout: WAIT });
  // A value the camera refuses to take as a number is not sent.
  await page.fill(`${row} input.edit`, "twelve");
  await page.click(`${row} button.store`);
  await page.waitForFunction((r) => /not a 32-bit number/.test(document.querySelector(`${r} td.result`).textContent), row, { timeout: WAIT });
  step('store: "Complete", listener shows 0xB800 = 1');

  // A status other than Complete is shown, not swallowed.
  await page.click("details summary");
  await page.fill("#reg-raw", '{"fields":["A.0x48"],"action":"load"}');
  await page.click("#reg-raw-send");
  await page.waitForFunction(() => /Invalid_JSON_Format \(status 3; reader code 2/.test(document.querySelector("#reg-raw-reply").textContent), null, { timeout: WAIT });
  step("raw request: status 3 shown with the reader's code");

  // Live view: frames arrive, the counter rises, and what is drawn is the
  // simulator's pattern for the image the page says it shows.
  await page.click("#lv-toggle");
  const frameNumber = () => page.evaluate(() => Number(document.querySelector("#lv-canvas").dataset.frame || 0));
  await page.waitForFunction(() => Number(document.querySelector("#lv-canvas").dataset.frame || 0) >= 3, null, { timeout: WAIT });
  const sample = () =>
    page.evaluate(() => {
      const c = document.querySelector("#lv-canvas");
      const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const seq = Number(c.dataset.seq);
      let wrong = 0;
      for (let y = 0; y < c.height; y += 7)
        for (let x = 0; x < c.width; x += 5) {
          const i = (y * c.width + x) * 4;
          const want = (x + y + 3 * seq) & 255;
          if (px[i] !== want || px[i + 1] !== want || px[i + 2] !== want || px[i + 3] !== 255) wrong++;
        }
      return { seq, wrong, width: c.width, height: c.height, frameText: document.querySelector("#lv-frame").textContent };
    });
  const a = await sample();
  if (a.width !== WIDTH || a.height !== HEIGHT) throw new Error(`canvas is ${a.width}x${a.height}, images are ${WIDTH}x${HEIGHT}`);
  if (a.wrong) throw new Error(`${a.wrong} sampled pixels differ from image ${a.seq}'s pattern`);
  const f1 = await frameNumber();
  await waitFor("the live frame number to rise by 10", async () => (await frameNumber()) >= f1 + 10);
  const b = await sample();
  if (b.wrong) throw new Error(`${b.wrong} sampled pixels differ from image ${b.seq}'s pattern`);
  if (b.seq === a.seq) throw new Error("the canvas still shows the same image");
  await page.waitForFunction(() => /^[1-9][0-9]* shown/.test(document.querySelector("#lv-fps").textContent), null, { timeout: WAIT });
  step(`live view: images ${a.seq} -> ${b.seq}, frame counter ${a.frameText} -> ${await page.textContent("#lv-frame")}`);
  await page.screenshot({ path: join(args.artifacts, "liveview.png") });

  // The server restarts: every connection comes back and live view resumes.
  const drawnBefore = await page.evaluate(() => Number(document.querySelector("#lv-canvas").dataset.drawn));
  await stop(server, "mv_wss");
  await page.waitForFunction(() => document.querySelector("#conn-mrp").dataset.state !== "open", null, { timeout: WAIT });
  server = startServer();
  await waitFor("mv_wss to listen again", listening);
  await page.waitForFunction(() => document.querySelector("#conn-mrp").dataset.state === "open" &&
    document.querySelector("#conn-liveview").dataset.state === "open" &&
    document.querySelector("#conn-listener").dataset.state === "open", null, { timeout: WAIT });
  await page.waitForFunction((n) => Number(document.querySelector("#lv-canvas").dataset.drawn) > n + 5, drawnBefore, { timeout: WAIT });
  const c = await sample();
  if (c.wrong) throw new Error(`after the restart ${c.wrong} sampled pixels differ from image ${c.seq}'s pattern`);
  // The listener subscription is back too.
  await page.fill(`${row} input.edit`, "0");
  await page.click(`${row} button.store`);
  await page.waitForFunction(() => /^0 \(0x0\)/.test(document.querySelector('#changes-table tr[data-addr="0xB800"] td.value')?.textContent ?? ""), null, { timeout: WAIT });
  step("after a server restart: reconnected, live view and the subscription resumed");

  // The 404 page, in the camera's style.
  const res = await page.goto(BASE + "/no/such/page.html");
  const heading = await page.textContent("h2");
  const styled = await page.evaluate(() => getComputedStyle(document.querySelector(".top")).display === "flex");
  if (heading !== "Not found" || !styled) throw new Error(`404 page: heading "${heading}", styled ${styled}, status ${res?.status()}`);
  step(`404 page shown (HTTP ${res?.status()})`);

  if (pageErrors.length) throw new Error(`errors in the page: ${pageErrors.join("; ")}`);
  if (external.length) throw new Error(`the page fetched from outside the camera: ${external.join(", ")}`);

  if (args.hold) {
    step(`holding for ${args.hold} s`);
    await sleep(Number(args.hold) * 1000);
  }
  await context.close();
  context = null;
  await stop(server, "mv_wss");
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
  try {
    const page = context?.pages()[0];
    if (page) {
      await page.screenshot({ path: join(args.artifacts, "failure.png") });
      // What the page said about its connections and errors.
      const said = await page.evaluate(() => [
        ...[...document.querySelectorAll(".conn")].map((c) => `${c.id}: ${c.textContent}`),
        ...[...document.querySelectorAll("#messages li")].slice(0, 15).map((m) => m.textContent),
      ]);
      console.error(said.map((l) => `  page: ${l}`).join("\n"));
    }
  } catch {}
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  await Promise.all([...children].map((c) => Promise.race([c.exited, sleep(5000)])));
  rmSync(userData, { recursive: true, force: true });
  clearTimeout(watchdog);
}
console.log(failed ? "1 passed, 1 failed".replace("1 passed, ", "0 passed, ") : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
