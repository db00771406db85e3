// The page's side of the bare receiver: counts what the Worker received
// and gives the figures as the real page's mvLiveStats() does (a frame
// "drawn" here is a frame received; its latency: capture to arrival).
const worker = new Worker(new URL("./bare_worker.js", import.meta.url), { type: "module" });
const WINDOW_MS = 1000;
let count = 0;
let bytes = 0;
const recent = []; // [time, capture to arrival ms]

worker.onmessage = (e) => {
  const m = e.data;
  if (m.kind === "open") {
    const c = document.getElementById("conn-liveview");
    c.dataset.state = "open";
    c.textContent = "open";
    return;
  }
  count++;
  bytes += m.bytes;
  recent.push([performance.now(), m.latency]);
};

function median(v) {
  if (!v.length) return null;
  const s = [...v].sort((a, b) => a - b);
  return s[s.length >> 1];
}

window.mvLiveStats = () => {
  const now = performance.now();
  while (recent.length && recent[0][0] < now - WINDOW_MS) recent.shift();
  return { drawn: count, fps: recent.length, latencyP50Ms: median(recent.map((r) => r[1])), latencyMs: null,
    encoding: "raw", bytesPerFrame: count ? Math.round(bytes / count) : null, seq: null, frameNumber: null,
    width: null, height: null, longTaskFraction: 0 };
};

setInterval(() => {
  const s = window.mvLiveStats();
  document.getElementById("out").textContent = `${s.drawn} frames, ${s.fps}/s, capture to arrival ${s.latencyP50Ms} ms`;
}, 500);
