// The image viewer's input: the wheel and a pinch zoom about the pointer,
// a drag pans, double click toggles 1:1 and fit, and the keys listed in
// the page's help (when the focus is in the viewer).

import { panBy, zoomAt, zoomBy } from "./zoom.js";

// The middle of the canvas pixel under a pointer event: what the user
// points at is what that pixel shows.
function pointAt(view, e) {
  const r = view.canvas.getBoundingClientRect();
  return [Math.floor((e.clientX - r.left) * (view.canvas.width / r.width)) + 0.5,
    Math.floor((e.clientY - r.top) * (view.canvas.height / r.height)) + 0.5];
}

export function wireInput(view) {
  wireButtons(view);
  wireResize(view);
  wireWheel(view);
  wirePointers(view);
  wireKeys(view);
}

function wireButtons(view) {
  const ui = view.ui;
  ui.zoomIn.addEventListener("click", () => view.zoomIn());
  ui.zoomOut.addEventListener("click", () => view.zoomOut());
  ui.fit.addEventListener("click", () => view.fit());
  ui.one.addEventListener("click", () => view.oneToOne());
  ui.pause.addEventListener("click", () => view.setPaused(!view.paused));
  ui.fullscreen.addEventListener("click", () => view.toggleFullscreen());
  ui.savePng.addEventListener("click", () => view.save("png"));
  ui.savePgm.addEventListener("click", () => view.save("pgm"));
  document.addEventListener("fullscreenchange", () =>
    ui.fullscreen.setAttribute("aria-pressed", String(document.fullscreenElement === ui.root)));
}

// The canvas has as many pixels as the screen shows of it.
function wireResize(view) {
  const c = view.canvas;
  const ro = new ResizeObserver((entries) => {
    const e = entries[0];
    const box = e.devicePixelContentBoxSize?.[0];
    const cw = box ? box.inlineSize : Math.round(e.contentRect.width * devicePixelRatio);
    const ch = box ? box.blockSize : Math.round(e.contentRect.height * devicePixelRatio);
    if (cw > 0 && ch > 0) view.canvasResized(cw, ch);
  });
  try {
    ro.observe(c, { box: "device-pixel-content-box" });
  } catch {
    ro.observe(c);
  }
}

function wireWheel(view) {
  view.canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    const lines = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
    view.setView(zoomBy(view.view, 2 ** (-e.deltaY * lines / 240), ...pointAt(view, e)));
  }, { passive: false });
}

// One pointer pans, two pinch. A drag moves the view from where it began,
// so the image follows the pointer exactly however many moves.
function wirePointers(view) {
  const c = view.canvas;
  const pointers = new Map();
  let drag = null;
  let pinch = null;
  const spread = () => {
    const [a, b] = [...pointers.values()];
    return { d: Math.hypot(a[0] - b[0], a[1] - b[1]), mid: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] };
  };
  // A finger more or less starts the gesture afresh from where they are.
  const restart = () => {
    pinch = pointers.size === 2 ? spread() : null;
    drag = pointers.size === 1 ? { view: view.view, at: [...pointers.values()][0] } : null;
  };
  c.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    c.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, pointAt(view, e));
    restart();
  });
  const lift = (e) => {
    if (!pointers.delete(e.pointerId)) return;
    restart();
  };
  c.addEventListener("pointerup", lift);
  c.addEventListener("pointercancel", lift);
  c.addEventListener("pointerleave", () => {
    view.pointer = null;
    view.showReadout();
  });
  const pinchMove = () => {
    const now = spread();
    if (pinch && pinch.d > 0) {
      const v = panBy(view.view, now.mid[0] - pinch.mid[0], now.mid[1] - pinch.mid[1]);
      view.setView(zoomAt(v, v.scale * (now.d / pinch.d), ...now.mid));
    }
    pinch = now;
  };
  c.addEventListener("pointermove", (e) => {
    const p = pointAt(view, e);
    view.pointer = p;
    if (pointers.has(e.pointerId)) {
      pointers.set(e.pointerId, p);
      if (pointers.size === 1 && drag) view.setView(panBy(drag.view, p[0] - drag.at[0], p[1] - drag.at[1]));
      else if (pointers.size === 2) pinchMove();
    }
    view.showReadout();
  });
  c.addEventListener("dblclick", (e) => (view.view.scale === 1 && !view.fitted ? view.fit() : view.oneToOne(...pointAt(view, e))));
}

function wireKeys(view) {
  view.ui.root.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target.closest("input, select, textarea, summary")) return;
    const step = (e.shiftKey ? 0.5 : 0.1) * Math.min(view.view.cw, view.view.ch);
    const keys = {
      "+": () => view.zoomIn(), "=": () => view.zoomIn(), "-": () => view.zoomOut(), "−": () => view.zoomOut(),
      "0": () => view.fit(), "1": () => view.oneToOne(),
      ArrowLeft: () => view.setView(panBy(view.view, step, 0)), ArrowRight: () => view.setView(panBy(view.view, -step, 0)),
      ArrowUp: () => view.setView(panBy(view.view, 0, step)), ArrowDown: () => view.setView(panBy(view.view, 0, -step)),
      f: () => view.toggleFullscreen(), F: () => view.toggleFullscreen(),
      p: () => view.setPaused(!view.paused), P: () => view.setPaused(!view.paused),
      " ": () => view.setPaused(!view.paused),
    };
    const act = keys[e.key];
    // Space and the arrows on a button keep their own meaning.
    if (!act || (e.target.closest("button") && (e.key === " " || e.key.startsWith("Arrow")))) return;
    e.preventDefault();
    act();
  });
}
