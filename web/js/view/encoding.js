// How live view frames travel: the user's choice (Auto, Raw, JPEG with a
// quality and a down-scale) and the request text that asks the camera for
// them.

export const DEFAULT_ENCODING = { mode: "auto", quality: 75, scale: 1 };
const MODES = ["auto", "raw", "jpeg"];
const SCALES = [1, 2, 4];

// The stored choice (JSON text, or null) with anything unknown replaced by
// the default.
export function readEncodingSettings(text) {
  let s = {};
  try {
    s = JSON.parse(text ?? "{}") ?? {};
  } catch {
    s = {};
  }
  const d = DEFAULT_ENCODING;
  return {
    mode: MODES.includes(s.mode) ? s.mode : d.mode,
    quality: Number.isInteger(s.quality) && s.quality >= 1 && s.quality <= 100 ? s.quality : d.quality,
    scale: SCALES.includes(s.scale) ? s.scale : d.scale,
  };
}

// The "ON" request for frames of `encoding` ("raw" or "jpeg").
export function liveRequest(encoding, settings) {
  if (encoding !== "jpeg") return '{"liveview":"ON","encoding":"raw"}';
  return JSON.stringify({ liveview: "ON", encoding: "jpeg", quality: settings.quality, scale: settings.scale });
}
