// The server's /metrics page (Prometheus text) read into figures, and two
// readings turned into what the status panel shows: rates come from the
// difference of two readings over the server's own uptime, so the
// browser's clock never enters them.

// The samples of a page: "name" or "name{labels}" exactly as written (labels
// in the server's order) -> number. Comment and empty lines are skipped;
// lines that are not samples are ignored rather than guessed at.
export function parseMetrics(text) {
  const samples = new Map();
  for (const line of text.split("\n")) {
    if (line === "" || line.startsWith("#")) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)(?: -?\d+)?$/.exec(line);
    if (!m) continue;
    const value = m[2] === "+Inf" ? Infinity : m[2] === "-Inf" ? -Infinity : Number(m[2]);
    samples.set(m[1], value);
  }
  return samples;
}

export const PROTOCOLS = [
  ["mv-mrp-protocol", "Registers"],
  ["mv-mrp-listener-protocol", "Listener"],
  ["mv-liveview-protocol", "Live view"],
  ["mv-playback-protocol", "Playback"],
  ["mv-download-protocol", "Download"],
];
const STREAMING = ["mv-liveview-protocol", "mv-playback-protocol", "mv-download-protocol"];

const per = (name, protocol) => `${name}{protocol="${protocol}"}`;
const RTT = "mv_wss_camera_server_round_trip_seconds";

// What the panel shows, from the current reading and (optionally) the one
// before it. Rates and the recent round trip are null without a previous
// reading or when the server restarted in between.
export function summarize(cur, prev = null) {
  const get = (m, k) => (m && m.has(k) ? m.get(k) : null);
  const uptime = get(cur, "mv_wss_uptime_seconds");
  const s = {
    uptime,
    csUp: get(cur, "mv_wss_camera_server_up") === 1,
    clients: Object.fromEntries(PROTOCOLS.map(([p]) => [p, get(cur, per("mv_wss_clients", p)) ?? 0])),
    rttMs: null,
    fps: null,
    bytesPerS: null,
    liveBytesPerS: null,
  };
  const count = get(cur, `${RTT}_count`);
  const sum = get(cur, `${RTT}_sum`);
  if (count > 0) s.rttMs = (sum / count) * 1000;
  const prevUptime = get(prev, "mv_wss_uptime_seconds");
  const dt = uptime !== null && prevUptime !== null ? uptime - prevUptime : 0;
  if (dt <= 0) return s;  // no earlier reading, or the server started again
  const delta = (k) => (get(cur, k) ?? 0) - (get(prev, k) ?? 0);
  const dCount = delta(`${RTT}_count`);
  if (dCount > 0) s.rttMs = (delta(`${RTT}_sum`) / dCount) * 1000;
  s.fps = delta(per("mv_wss_frames_sent_total", "mv-liveview-protocol")) / dt;
  s.liveBytesPerS = delta(per("mv_wss_bytes_sent_total", "mv-liveview-protocol")) / dt;
  s.bytesPerS = STREAMING.reduce((a, p) => a + delta(per("mv_wss_bytes_sent_total", p)), 0) / dt;
  return s;
}

// 93784 s -> "1 d 2 h 3 min".
export function uptimeText(seconds) {
  if (seconds === null || !(seconds >= 0)) return "–";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h ${m} min`;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s % 60} s`;
  return `${s} s`;
}
