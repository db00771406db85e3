// The web client in a real browser against the real mv_wss and the real
// Camera Server simulator. Run by sandbox.sh inside private namespaces
// (the server's fixed socket paths, web root and port are private there).
//
// What it checks: the register table loads; a store shows "Complete" and
// the listener table shows the change; a status other than Complete is
// shown; live view shows changing frames whose pixels are the simulator's
// pattern for the image shown, and the frame counter rises; after mv_wss
// restarts the page reconnects and resumes; playback shows the recording;
// the download receives the whole recording, a second download client is
// told it was refused, and a frame saves as PGM; a missing page gives the
// 404 page in the camera's style; the status panel shows the server's
// figures and fits a phone's width. Then the door: a page of another origin
// cannot open any of the five protocols; with a credentials file the page
// works once the browser gives the user's credentials; over TLS (a
// certificate made for the test, trusted by it) the page and its wss://
// connections work. It saves a screenshot of the live view.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  BASE, PORT, WAIT, args, check, launchContext, main, pageErrors, startServer, startSimulator, step, stop, until,
} from "./harness.mjs";

const TOTAL_MS = 100000; // the whole test
const OTHER_PORT = 8099; // a second web server: another origin
const PROTOCOLS = ["mv-mrp-protocol", "mv-mrp-listener-protocol", "mv-liveview-protocol", "mv-playback-protocol",
  "mv-download-protocol"];
const WIDTH = 640;
const HEIGHT = 360;
const RECORDING = 30; // images in the simulator's recording

// --- the page ----------------------------------------------------------

const connState = (page, id) => page.evaluate((i) => document.getElementById(i).dataset.state, id);
const drawn = (page, canvas) => page.evaluate((c) => Number(document.querySelector(c).dataset.drawn || 0), canvas);

// Compares a grid of the image's pixels, as the viewer draws them on its
// canvas, with the simulator's pattern (x + y + 3 * seq) mod 256 for the
// image the page says it shows. The viewer maps image pixels to canvas
// pixels by its zoom; each sampled image pixel is read at the middle of
// the canvas pixels that show it.
const VIEWERS = { "#lv-canvas": "live", "#pb-canvas": "playback" };
const sample = (page, canvas) =>
  page.evaluate((name) => {
    const v = window.mvViewers[name];
    const s = v.state();
    const px = v.readCanvas(0, 0, s.cw, s.ch);
    let wrong = 0;
    for (let y = 0; y < s.ih; y += 7)
      for (let x = 0; x < s.iw; x += 5) {
        const cx = Math.floor(s.tx + (x + 0.5) * s.scale);
        const cy = Math.floor(s.ty + (y + 0.5) * s.scale);
        if (cx < 0 || cy < 0 || cx >= s.cw || cy >= s.ch) continue;
        const i = (cy * s.cw + cx) * 4;
        const want = (x + y + 3 * s.seq) & 255;
        if (px[i] !== want || px[i + 1] !== want || px[i + 2] !== want || px[i + 3] !== 255) wrong++;
      }
    return { seq: s.seq, wrong, width: s.iw, height: s.ih };
  }, VIEWERS[canvas]);

// Live view starts by itself when the page opens; the checks here want
// the exact pixels of raw frames.
async function liveViewRaw(page) {
  await until(page, () => document.querySelector("#lv-toggle").getAttribute("aria-pressed") === "true");
  await page.check("#lv-enc-raw");
  await until(page, () => document.querySelector("#lv-canvas").dataset.encoding === "raw");
}

// Waits for `count` more images on `canvas` and checks the first and last.
async function watchImages(page, canvas, count) {
  await until(page, (c) => Number(document.querySelector(c).dataset.drawn || 0) >= 1, canvas);
  const a = await sample(page, canvas);
  await until(page, ([c, n]) => Number(document.querySelector(c).dataset.drawn) >= n, [canvas, (await drawn(page, canvas)) + count]);
  const b = await sample(page, canvas);
  check(a.width === WIDTH && a.height === HEIGHT, `${canvas} is ${a.width}x${a.height}, images are ${WIDTH}x${HEIGHT}`);
  check(!a.wrong && !b.wrong, `${canvas}: images ${a.seq}, ${b.seq}: ${a.wrong + b.wrong} sampled pixels differ from the pattern`);
  check(a.seq !== b.seq, `${canvas} still shows image ${a.seq}`);
  return [a.seq, b.seq];
}

const REG_ROW = (addr) => `#reg-table tr[data-addr="${addr}"]`;
const CHANGE_VALUE = (addr) => `#changes-table tr[data-addr="${addr}"] td.value`;

// Types a value into a register's in-place editor and stores it with Enter.
async function storeInPlace(page, addr, value) {
  await page.click(`${REG_ROW(addr)} button.edit-start`);
  await page.fill(`${REG_ROW(addr)} input.edit`, String(value));
  await page.press(`${REG_ROW(addr)} input.edit`, "Enter");
}

async function storeAndSeeChange(page, addr, value) {
  await storeInPlace(page, addr, value);
  await until(page, (r) => document.querySelector(`${r} td.result`).textContent === "Complete", REG_ROW(addr));
  await until(page, ([sel, v]) => (document.querySelector(sel)?.textContent ?? "").startsWith(`${v} (`), [CHANGE_VALUE(addr), value]);
}

// --- the checks --------------------------------------------------------

async function registers(page) {
  await page.click("#reg-load-all");
  await until(page, () => /registers loaded/.test(document.querySelector("#reg-summary").textContent));
  const cell = (addr) => page.textContent(`${REG_ROW(addr)} td.value`);
  const [serial, state, name] = [await cell("0xD8"), await cell("0xE854"), await cell("0xE8")];
  check(serial === "SIM-00012345", `serial number shows "${serial}"`);
  check(state.startsWith("2 (0x2)"), `camera state shows "${state}"`);
  check(name === "camera-1", `the base64 user name shows "${name}"`);
  step(`register table: serial ${serial}, state "${state}", name ${name}`);

  // The listener is subscribed to ALL since the page loaded.
  await storeAndSeeChange(page, "0xB800", 1);
  // A value that is no number is not sent.
  await storeInPlace(page, "0xB800", "twelve");
  await until(page, (r) => /not a 32-bit number/.test(document.querySelector(`${r} td.result`).textContent), REG_ROW("0xB800"));
  step('store: "Complete", the listener shows 0xB800 = 1');

  // A status other than Complete is shown, not swallowed.
  await page.click("#reg-panel details summary");
  await page.fill("#reg-raw", '{"fields":["A.0x48"],"action":"load"}');
  await page.click("#reg-raw-send");
  await until(page, () => /Invalid_JSON_Format \(status 3; reader code 2/.test(document.querySelector("#reg-raw-reply").textContent));
  step("raw request: status 3 shown with the reader's code");
}

async function liveView(page) {
  await liveViewRaw(page);
  const [a, b] = await watchImages(page, "#lv-canvas", 10);
  // The counter on screen rises with the frames.
  const f1 = Number(await page.textContent("#lv-frame"));
  await until(page, (n) => Number(document.querySelector("#lv-frame").textContent) >= n, f1 + 5);
  await until(page, () => /^[1-9][0-9]* shown/.test(document.querySelector("#lv-fps").textContent));
  step(`live view: images ${a} -> ${b}, frame counter ${f1} -> ${await page.textContent("#lv-frame")}`);
  await page.screenshot({ path: join(args.artifacts, "liveview.png") });
}

// The status panel (from /metrics) while live view runs: the Camera Server
// link, a round trip, the live view client, a frame rate; still whole at a
// phone's width.
async function statusPanel(page) {
  await until(page, () => document.querySelector("#st-cs").textContent === "connected" &&
    / ms$/.test(document.querySelector("#st-rtt").textContent) &&
    document.querySelector("#st-uptime").textContent !== "–" &&
    Number(document.getElementById("st-clients-mv-liveview-protocol")?.textContent) >= 1 &&
    Number(document.getElementById("st-clients-mv-mrp-protocol")?.textContent) >= 1 &&
    Number(document.querySelector("#st-fps").textContent) > 0 &&
    /\/s$/.test(document.querySelector("#st-rate").textContent));
  const fps = await page.textContent("#st-fps");
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    await until(page, () => {
      const panel = document.querySelector("#status-panel");
      return panel.getBoundingClientRect().right <= window.innerWidth && panel.scrollWidth <= panel.clientWidth;
    });
    await page.locator("#status-panel").screenshot({ path: join(args.artifacts, "status-phone.png") });
  } finally {
    await page.setViewportSize({ width: 1280, height: 1000 });
  }
  step(`status panel: ${fps} live frames/s, round trip ${await page.textContent("#st-rtt")}; fits 390 px`);
}

async function serverRestart(page, server) {
  await stop(server, "mv_wss");
  await until(page, () => document.querySelector("#conn-mrp").dataset.state !== "open");
  const again = await startServer();
  await until(page, () => ["conn-mrp", "conn-liveview", "conn-listener", "conn-state"]
    .every((id) => document.getElementById(id).dataset.state === "open"));
  await watchImages(page, "#lv-canvas", 5);
  await storeAndSeeChange(page, "0xB800", 0); // the subscription is back
  step("after a server restart: reconnected; live view and the subscription resumed");
  return again;
}

async function playback(page) {
  await page.click("#lv-toggle"); // live view off: the camera plays back instead
  await page.click("#pb-enter");
  await until(page, () => /^ready for playback/.test(document.querySelector("#pb-ready").textContent));
  await page.click("#pb-toggle");
  // The half-width panel shows the image reduced; at 1:1 its pixels are
  // exact on the canvas.
  await page.click("#pb-one");
  const [a, b] = await watchImages(page, "#pb-canvas", 5);
  await page.click("#pb-toggle");
  await page.click("#pb-leave");
  await until(page, () => /^not ready/.test(document.querySelector("#pb-ready").textContent));
  step(`playback: recorded images ${a} -> ${b}`);
}

async function download(page, context) {
  await page.click("#dl-toggle");
  await until(page, () => document.querySelector("#conn-download").dataset.state === "open");
  const second = await context.newPage();
  await second.goto(BASE + "/");
  await second.click("#dl-toggle");
  await until(second, () => document.querySelector("#conn-download").dataset.state === "refused" &&
    /another download client/.test(document.querySelector("#dl-note").textContent));

  await page.click("#dl-start");
  await until(page, (n) => Number(document.querySelector("#dl-count").dataset.frames) === n, RECORDING);
  const labels = await page.$$eval("#dl-frames option", (os) => os.map((o) => o.textContent));
  check(labels[0].startsWith("#1 ") && labels[RECORDING - 1].startsWith(`#${RECORDING} `),
    `downloaded frames run ${labels[0]} .. ${labels.at(-1)}`);
  const [saved] = await Promise.all([page.waitForEvent("download", { timeout: WAIT }), page.click("#dl-save-pgm")]);
  const path = join(args.artifacts, saved.suggestedFilename());
  await saved.saveAs(path);
  const pgm = readFileSync(path);
  const head = `P5\n${WIDTH} ${HEIGHT}\n255\n`;
  // Pixel (1, 0) of image 1 is 1 + 0 + 3.
  check(pgm.subarray(0, head.length).toString("latin1") === head && pgm.length === head.length + WIDTH * HEIGHT &&
    pgm[head.length + 1] === 4, `saved ${saved.suggestedFilename()} is not image 1 as PGM (${pgm.length} bytes)`);

  await page.click("#dl-stop");
  await page.click("#dl-toggle");
  await until(second, () => document.querySelector("#conn-download").dataset.state === "open");
  await second.close();
  step(`download: ${labels[0]} .. ${labels.at(-1)}; a second client refused, then admitted; saved ${saved.suggestedFilename()}`);
}

async function notFound(page) {
  const res = await page.goto(BASE + "/no/such/page.html");
  const heading = await page.textContent("h2");
  const styled = await page.evaluate(() => getComputedStyle(document.querySelector(".top")).display === "flex");
  check(heading === "Not found" && styled, `404 page: heading "${heading}", styled ${styled}, status ${res?.status()}`);
  step(`404 page shown (HTTP ${res?.status()})`);
}

// --- the door -----------------------------------------------------------

// A page served from another port (another origin) tries every protocol;
// none may open. What each socket did, by protocol.
async function otherOrigin(context) {
  const otherPage = `<!doctype html><title>other</title><script>
    window.results = {};
    for (const p of ${JSON.stringify(PROTOCOLS)}) {
      const ws = new WebSocket("ws://127.0.0.1:${PORT}/", p);
      ws.onopen = () => { window.results[p] = "open"; ws.close(); };
      ws.onerror = () => { window.results[p] ??= "refused"; };
    }</script>`;
  const other = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(otherPage);
  });
  await new Promise((resolve) => other.listen(OTHER_PORT, "127.0.0.1", resolve));
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${OTHER_PORT}/`);
    await until(page, (n) => Object.keys(window.results).length === n, PROTOCOLS.length);
    const results = await page.evaluate(() => window.results);
    await page.close();
    const opened = PROTOCOLS.filter((p) => results[p] !== "refused");
    check(opened.length === 0, `a page of another origin opened ${opened.join(", ")}`);
    step(`another origin: all ${PROTOCOLS.length} protocols refused`);
  } finally {
    other.closeAllConnections(); // the browser keeps its connection alive
    await new Promise((resolve) => other.close(resolve));
  }
}

// The camera's page in a browser of its own against a server started with
// `settings`: the page at `url` connects, and live view shows images.
async function pageWorks(settings, url, contextOptions) {
  const server = await startServer({ settings });
  const context = await launchContext(mkdtempSync(join(tmpdir(), "e2e-")), contextOptions);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(url);
    await until(page, () => ["conn-mrp", "conn-listener", "conn-state"]
      .every((id) => document.getElementById(id).dataset.state === "open"));
    check(await page.evaluate(() => location.href) === url, `the page is not at ${url}`);
    await liveViewRaw(page);
    await watchImages(page, "#lv-canvas", 3);
    // The status panel's requests carry the same credentials and go over
    // the same scheme as the page.
    await until(page, () => document.querySelector("#st-cs").textContent === "connected");
  } finally {
    await context.close().catch(() => {});
  }
  await stop(server, "mv_wss");
}

// The camera's page behind credentials: the browser answers the login
// prompt (here: Playwright's credentials) and the page's WebSockets carry
// them too.
async function withCredentials(browserArgs) {
  const hash = execFileSync("openssl", ["passwd", "-6", "camera pw"]).toString().trim();
  writeFileSync("/tmp/e2e-users", `operator:${hash}\n`);
  const settings = "credentials_file = /tmp/e2e-users\n";
  const server = await startServer({ settings });
  const anonymous = await fetch(BASE + "/");
  check(anonymous.status === 401, `without credentials the page gave ${anonymous.status}`);
  await stop(server, "mv_wss");
  await pageWorks(settings, BASE + "/", {
    ...browserArgs, httpCredentials: { username: "operator", password: "camera pw" },
  });
  step("credentials: the page and its connections work after the login");
}

// HTTPS and WSS on the same port with a certificate made here; the browser
// trusts exactly that certificate (its public key's hash).
async function overTls(browserArgs) {
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "/tmp/e2e-key.pem", "-out", "/tmp/e2e-cert.pem"],
  { stdio: "ignore" });
  const spki = execFileSync("sh", ["-c", "openssl x509 -in /tmp/e2e-cert.pem -pubkey -noout | " +
    "openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64"]).toString().trim();
  // With credentials too: over TLS the server speaks HTTP/1.1 only, and
  // the browser's login and the page's connections go over it.
  const hash = execFileSync("openssl", ["passwd", "-6", "camera pw"]).toString().trim();
  writeFileSync("/tmp/e2e-users", `operator:${hash}\n`);
  await pageWorks("tls_certificate = /tmp/e2e-cert.pem\ntls_private_key = /tmp/e2e-key.pem\n" +
    "credentials_file = /tmp/e2e-users\n", `https://127.0.0.1:${PORT}/`,
    { ...browserArgs, args: [`--ignore-certificate-errors-spki-list=${spki}`],
      httpCredentials: { username: "operator", password: "camera pw" } });
  step("TLS with credentials: the page over https (HTTP/1.1), its connections over wss");
}

// What the page said about its connections and errors, for a failure.
async function pageReport(page) {
  const said = await page.evaluate(() => [
    ...[...document.querySelectorAll(".conn")].map((c) => `${c.id}: ${c.textContent}`),
    ...[...document.querySelectorAll("#messages li")].slice(0, 15).map((m) => m.textContent),
  ]);
  return said.map((l) => `  page: ${l}`).join("\n");
}

// --- the run -----------------------------------------------------------

async function run(userData) {
  await startSimulator({ width: WIDTH, height: HEIGHT, recording: RECORDING });
  let server = await startServer();
  step("simulator and mv_wss running");

  // The browser's options for every context of the test.
  const browserArgs = { viewport: { width: 1280, height: 1000 } };
  const context = await launchContext(userData, browserArgs);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = pageErrors(context);
  context.on("request", (r) => {
    const ours = [BASE, "ws://127.0.0.1", "data:", `http://127.0.0.1:${OTHER_PORT}/`];
    if (!ours.some((prefix) => r.url().startsWith(prefix)))
      problems.push(`fetched from outside the camera: ${r.url()}`);
  });
  try {
    await page.goto(BASE + "/");
    await until(page, () => document.querySelector("#conn-mrp")?.dataset.state === "open");
    step("page loaded, register protocol connected");
    await registers(page);
    await liveView(page);
    await statusPanel(page);
    server = await serverRestart(page, server);
    await playback(page);
    await download(page, context);
    await notFound(page);
    await otherOrigin(context);
    check(problems.length === 0, problems.join("; "));
  } catch (e) {
    await page.screenshot({ path: join(args.artifacts, "failure.png") }).catch(() => {});
    e.message += "\n" + (await pageReport(page).catch(() => ""));
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
  await stop(server, "mv_wss");
  await withCredentials(browserArgs);
  await overTls(browserArgs);
}

await main(TOTAL_MS, run);
