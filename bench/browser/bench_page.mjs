// The web page's live view in headless Chromium against the real mv_wss and
// the Camera Server simulator at 30 fps: for each frame size and each page
// (and server) given, the page's own live view figures over a measured
// window: frames drawn per second, capture-to-screen p50, and the share of
// the time the page's main thread spent in long tasks (a PerformanceObserver
// for "longtask" put in before the page's own scripts run). Raw frames for
// every page unless --mode says jpeg or auto (today's page has only raw).
// Printed as one table beside the goals, with the new page's own split of
// its latency (where the time of a frame went, medians).
//
// A benchmark, not a test: it checks no figure, it prints them. Run by
// bench_page.sh inside private namespaces (the server's fixed socket paths,
// web root and port are private there):
//   node bench_page.mjs --simulator SIM --page NAME=WEB_DIR=MV_WSS ... [--seconds 10]
//                       [--sizes 1280x720,1920x1080,4096x3000] [--mode raw|jpeg|auto]
// Every --page is one row per size: NAME labels it, WEB_DIR is served as the
// web root, MV_WSS is the server that serves it.
import { cpSync, readFileSync, rmSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";
import {
  CHROMIUM_ARGS, guarded, launchBrowser, listening, PORT, startServer, startSimulator, terminate, waitFor,
} from "../../tests/e2e/harness.mjs";

const { values: args } = parseArgs({
  options: {
    simulator: { type: "string" },
    page: { type: "string", multiple: true },
    seconds: { type: "string", default: "10" },
    sizes: { type: "string", default: "1280x720,1920x1080,4096x3000" },
    mode: { type: "string", default: "raw" },
  },
});
if (!args.simulator || !args.page?.length || !["raw", "jpeg", "auto"].includes(args.mode)) {
  console.error("usage: bench_page.mjs --simulator SIM --page NAME=WEB_DIR=MV_WSS... [--mode raw|jpeg|auto]");
  process.exit(2);
}
// It replaces the web root (/srv/http): only ever inside the sandbox.
if (process.env.MV_BENCH_PAGE_SANDBOX !== "1") {
  console.error("bench_page.mjs runs inside bench_page.sh's private namespaces only");
  process.exit(2);
}
const BASE = `http://127.0.0.1:${PORT}/`;
const FPS = 30;
const WARM_MS = 3000; // after the first frame drawn, before the window opens
const SAMPLE_MS = 500;
const WAIT = 15000; // bound of every wait
const WINDOW_MS = Number(args.seconds) * 1000;
// The goals per size: frames drawn per second at least, p50 under (ms).
const GOALS = { "1920x1080": [25, 100], "4096x3000": [10, 250] };
const LONG_TASK_GOAL = 0.5;

const pages = args.page.map((p) => {
  const [name, web, server] = p.split("=");
  if (!name || !web || !server) throw new Error(`--page ${p}: expected NAME=WEB_DIR=MV_WSS`);
  return { name, web, server };
});
const sizes = args.sizes.split(",").map((s) => s.split("x").map(Number));

// --- in the page, before its own scripts -------------------------------

// Long tasks of the main thread as [start, duration]; and the encoding
// asked for (raw, jpeg or auto) for the page whose live view remembers an
// encoding choice.
function beforeThePage(mode) {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
  try {
    localStorage.setItem("mv.liveview.encoding", JSON.stringify({ mode }));
    localStorage.removeItem("mv.liveview.on");
  } catch {
    // The page then starts as it starts; the encoding control is set below.
  }
}

// The page's own figures now: frames drawn so far, its capture-to-screen
// figure (the new page's p50; today's page shows a one-second mean), the
// encoding it says it shows.
function figures() {
  const now = performance.now();
  if (typeof window.mvLiveStats === "function") {
    const s = window.mvLiveStats();
    const f = window.mvViewers?.live?.figures?.();
    return { now, drawn: s.drawn, latency: s.latencyP50Ms, encoding: s.encoding, own: s.longTaskFraction,
      stages: f?.stages ?? null, receipt: f?.receiptP50Ms ?? NaN };
  }
  const c = document.getElementById("lv-canvas");
  const m = /^(\d+) ms/.exec(document.getElementById("lv-latency")?.textContent ?? "");
  return { now, drawn: Number(c?.dataset.drawn || 0), latency: m ? Number(m[1]) : NaN, encoding: "raw", own: NaN };
}

function longTaskShare(from, to) {
  let busy = 0;
  for (const [start, duration] of window.__longTasks) busy += Math.max(0, Math.min(to, start + duration) - Math.max(from, start));
  return busy / (to - from);
}

// --- one page at one size ----------------------------------------------

// The medians of the page's own split of a frame's time, over the samples
// (each a one-second median), or null from a page that has none.
function stageMedians(samples) {
  const with_ = samples.filter((s) => s.stages);
  if (!with_.length) return null;
  const out = {};
  for (const k of new Set(with_.flatMap((s) => Object.keys(s.stages)))) out[k] = median(with_.map((s) => s.stages[k] ?? NaN));
  return out;
}

const median = (v) => {
  const s = v.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

async function measure(browser, mode) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  await context.addInitScript(
    `(${beforeThePage})(${JSON.stringify(mode)}); window.__benchFigures = ${figures}; window.__benchLongTaskShare = ${longTaskShare};`);
  const tab = await context.newPage();
  try {
    await tab.goto(BASE);
    await tab.waitForFunction(() => document.getElementById("conn-liveview")?.dataset.state === "open", null, { timeout: WAIT });
    // The encoding, where the page offers a choice; live view on, where it waits for a click.
    const choice = await tab.$(`#lv-enc-${mode}`);
    if (choice && !(await choice.isChecked())) await choice.check();
    if ((await tab.getAttribute("#lv-toggle", "aria-pressed")) !== "true") await tab.click("#lv-toggle");
    await tab.waitForFunction(() => window.__benchFigures().drawn > 0, null, { timeout: WAIT });
    await sleep(WARM_MS); // the warm-up
    const read = () => tab.evaluate(() => window.__benchFigures());
    const first = await read();
    const samples = [];
    let last = first;
    while (last.now - first.now < WINDOW_MS) {
      await sleep(SAMPLE_MS); // the sampling period
      last = await read();
      samples.push(last);
    }
    const share = await tab.evaluate(([a, b]) => window.__benchLongTaskShare(a, b), [first.now, last.now]);
    return {
      fps: ((last.drawn - first.drawn) * 1000) / (last.now - first.now),
      p50: median(samples.map((s) => s.latency)),
      longTasks: share,
      own: last.own,
      encoding: last.encoding,
      receipt: median(samples.map((s) => s.receipt)),
      stages: stageMedians(samples),
    };
  } finally {
    await context.close();
  }
}

// --- the run -----------------------------------------------------------

function serve(web) {
  rmSync("/srv/http", { recursive: true, force: true });
  cpSync(web, "/srv/http", { recursive: true });
}

const pad = (s, n) => String(s).padEnd(n);
const num = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : "–");

async function run() {
  const rows = [];
  const browser = await launchBrowser();
  try {
    for (const [w, h] of sizes) {
      const sim = await startSimulator({ width: w, height: h, fps: FPS, program: args.simulator });
      for (const p of pages) {
        serve(p.web);
        const server = await startServer({ program: p.server });
        try {
          rows.push({ size: `${w}x${h}`, name: p.name, ...(await measure(browser, args.mode)) });
        } catch (e) {
          rows.push({ size: `${w}x${h}`, name: p.name, error: e.message.split("\n")[0] });
        }
        await terminate(server);
        await waitFor("the port to be free", async () => !(await listening()), WAIT);
      }
      await terminate(sim);
      rmSync("/var/run/CameraServer.socket", { force: true });
    }
  } finally {
    await browser.close();
  }
  return rows;
}

function print(rows) {
  const load = readFileSync("/proc/loadavg", "utf8").trim();
  console.log(`Headless Chromium (${CHROMIUM_ARGS.join(" ")}), viewport 1280x1000; simulator at ${FPS} fps; encoding asked for: ${args.mode};`);
  console.log(`${WINDOW_MS / 1000} s measured per row after ${WARM_MS / 1000} s of warm-up; load ${load}`);
  console.log("p50: the page's capture-to-screen median (today's page shows a one-second mean: the median of its samples)");
  console.log("long tasks: share of the window the main thread spent in tasks over 50 ms (the page's own figure in brackets)\n");
  console.log(`${pad("size", 10)} ${pad("page", 22)} ${pad("drawn/s", 8)} ${pad("p50 ms", 8)} ${pad("long tasks", 16)} goal`);
  for (const r of rows) {
    const goal = GOALS[r.size];
    const goalText = goal ? `≥ ${goal[0]}/s, < ${goal[1]} ms, < ${LONG_TASK_GOAL * 100} %` : "";
    if (r.error) {
      console.log(`${pad(r.size, 10)} ${pad(r.name, 22)} FAILED: ${r.error}`);
      continue;
    }
    const met = goal && r.fps >= goal[0] && r.p50 < goal[1] && r.longTasks < LONG_TASK_GOAL ? "met" : goal ? "not met" : "";
    const lt = `${num(r.longTasks * 100)} %${Number.isFinite(r.own) ? ` (${num(r.own * 100)} %)` : ""}`;
    console.log(`${pad(r.size, 10)} ${pad(r.name, 22)} ${pad(num(r.fps, 1), 8)} ${pad(num(r.p50), 8)} ${pad(lt, 16)} ${goalText} ${met}`.trimEnd());
    const st = r.stages;
    const split = st ? Object.entries(st).map(([k, v]) => `${k} ${num(v, 1)}`).join(", ") : "";
    if (Number.isFinite(r.receipt) || st) console.log(`${pad("", 10)} ${pad("", 22)} shown: ${r.encoding ?? "–"}; capture to arrival p50 ${num(r.receipt)} ms${split ? `; split (ms): ${split}` : ""}`);
  }
  console.log("\nsplit (the new page's frames drawn): arrive = capture to the message's arrival in the receiving Worker,");
  console.log("wait = held there for the page, post = the hand-over to the page, queue and decode = (JPEG) waiting for");
  console.log("a decoder and decoding, raf = waiting for the screen's refresh, draw = the texture upload and draw call;");
  console.log("capture to arrival: of every frame that came");
}

let failed = false;
try {
  print(await guarded(sizes.length * pages.length * (WINDOW_MS + WARM_MS + 4 * WAIT) + 60000, run, "the benchmark"));
} catch (e) {
  failed = true;
  console.error(`bench_page: ${e.message}`);
}
process.exit(failed ? 1 : 0);
