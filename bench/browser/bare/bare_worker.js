// Receives the live view's raw frames and does nothing with them but read
// the capture time in the image header (little-endian ns since 1970 at
// byte 24) and tell the page.
const ws = new WebSocket(`ws://${location.host}/`, "mv-liveview-protocol");
ws.binaryType = "arraybuffer";
ws.onopen = () => {
  ws.send('{"liveview":"ON","encoding":"raw"}');
  self.postMessage({ kind: "open" });
};
ws.onmessage = (e) => {
  const data = e.data;
  if (typeof data === "string" || data.byteLength <= 12) return;
  const v = new DataView(data);
  const captureMs = Number(v.getBigUint64(24, true) / 1000n) / 1000;
  self.postMessage({ kind: "frame", bytes: data.byteLength, latency: performance.timeOrigin + performance.now() - captureMs });
};
