// The image viewer's controls around its canvas: the tools above (zoom,
// fit, 1:1, pause, fullscreen, save), the pixel readout and histogram
// beside, the keyboard shortcuts below. Built around the canvas
// `${prefix}-canvas` inside `${prefix}-viewer`, with ids `${prefix}-...`.

import { el } from "../ui.js";

const SHORTCUTS = [
  ["+ or =", "zoom in"], ["−", "zoom out"], ["0", "fit the image"], ["1", "one image pixel per screen pixel"],
  ["arrow keys", "pan (with Shift: further)"], ["Space or P", "pause / resume"], ["F", "fullscreen"],
  ["wheel, pinch", "zoom about the pointer"], ["drag", "pan"], ["double click", "1:1 here / fit"],
];

// The viewer's controls around the canvas `${prefix}-canvas`, whose parent
// element `${prefix}-viewer` holds them.
export function buildControls(prefix, label) {
  const canvas = document.getElementById(`${prefix}-canvas`);
  const root = document.getElementById(`${prefix}-viewer`);
  const id = (n) => `${prefix}-${n}`;
  const button = (n, text, title, attrs = {}) => el("button", { id: id(n), type: "button", title, "aria-label": title, ...attrs }, text);
  const tools = el("div", { class: "toolbar mv-tools", role: "toolbar", "aria-label": `${label}: view` },
    button("zoom-out", "−", "Zoom out (−)"),
    el("output", { id: id("zoom"), class: "mv-zoom", "aria-live": "polite", "aria-label": "Zoom" }, "fit"),
    button("zoom-in", "+", "Zoom in (+)"),
    button("fit", "Fit", "Fit the image (0)"),
    button("one", "1:1", "One image pixel per screen pixel (1)"),
    button("pause", "Pause", "Pause: keep this frame (Space)", { "aria-pressed": "false" }),
    button("fullscreen", "Fullscreen", "Fullscreen (F)", { "aria-pressed": "false" }),
    button("save-png", "Save PNG", "Save the shown frame as PNG"),
    button("save-pgm", "Save PGM", "Save the shown frame as PGM"),
    el("output", { id: id("save-result"), class: "result" }));
  const stage = el("div", { id: id("stage"), class: "mv-stage" });
  canvas.replaceWith(stage);
  stage.append(canvas);
  canvas.tabIndex = 0;
  canvas.classList.add("mv-canvas");
  canvas.setAttribute("aria-label", `${label}: arrow keys pan, + and − zoom, Space pauses (see the keyboard shortcuts)`);
  const readout = el("p", { id: id("readout"), class: "mv-readout" }, "Pixel: point at the image");
  const histCanvas = el("canvas", { id: id("hist"), class: "mv-hist-bars", width: 256, height: 64, role: "img",
    "aria-label": `${label}: histogram of the grey values` });
  const stat = (n, t) => el("div", {}, el("dt", {}, t), el("dd", { id: id(n) }, "–"));
  const histStats = el("dl", { class: "stats mv-hist-stats" }, stat("hist-min", "Min"), stat("hist-max", "Max"),
    stat("hist-mean", "Mean"), stat("hist-zeros", "At 0"), stat("hist-saturated", "At 255 (saturated)"));
  const side = el("div", { class: "mv-side" }, readout, el("div", { class: "mv-hist" }, histCanvas, histStats));
  const help = el("details", { class: "mv-help" }, el("summary", {}, "Keyboard shortcuts"),
    el("dl", {}, ...SHORTCUTS.flatMap(([k, t]) => [el("dt", {}, el("kbd", {}, k)), el("dd", {}, t)])));
  root.prepend(tools);
  root.append(side, help);
  const get = (n) => document.getElementById(id(n));
  return {
    root, stage, canvas, readout, histCanvas, tools,
    zoomOut: get("zoom-out"), zoomIn: get("zoom-in"), zoom: get("zoom"), fit: get("fit"), one: get("one"),
    pause: get("pause"), fullscreen: get("fullscreen"), savePng: get("save-png"), savePgm: get("save-pgm"),
    saveResult: get("save-result"), histMin: get("hist-min"), histMax: get("hist-max"), histMean: get("hist-mean"),
    histZeros: get("hist-zeros"), histSaturated: get("hist-saturated"),
  };
}

