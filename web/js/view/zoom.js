// Where the image lies on the viewer's canvas: a scale (canvas pixels per
// image pixel) and the canvas position of the image's top left corner.
// Positions are whole canvas pixels, so at 1:1 and at whole zoom factors
// every image pixel covers whole canvas pixels and nothing is smeared.

export const MAX_SCALE = 16;
const STEP = 1.25; // one wheel notch or button press

// The largest scale at which the whole image fits the canvas.
export function fitScale(view) {
  if (!view.iw || !view.ih || !view.cw || !view.ch) return 1;
  return Math.min(view.cw / view.iw, view.ch / view.ih);
}

// The smallest scale the user can go down to: the fitted image, or 1:1
// when the image is smaller than the canvas.
export function minScale(view) {
  return Math.min(fitScale(view), 1);
}

// Keeps the image on the canvas: centred along an axis where it is smaller
// than the canvas, otherwise with no empty margin at either end.
function clampAxis(t, size, canvas) {
  if (size <= canvas) return Math.round((canvas - size) / 2);
  return Math.round(Math.min(0, Math.max(canvas - size, t)));
}

// view: { iw, ih (image size), cw, ch (canvas size), scale, tx, ty }.
// Returns a new view with scale and position made valid.
export function clampView(view) {
  const scale = Math.min(MAX_SCALE, Math.max(minScale(view), view.scale));
  return {
    ...view,
    scale,
    tx: clampAxis(view.tx, view.iw * scale, view.cw),
    ty: clampAxis(view.ty, view.ih * scale, view.ch),
  };
}

export function fitView(view) {
  return clampView({ ...view, scale: fitScale(view), tx: 0, ty: 0 });
}

// A scale about the canvas point (px, py): the image point under it stays
// under it (as far as the image's bounds allow).
export function zoomAt(view, scale, px, py) {
  const s = Math.min(MAX_SCALE, Math.max(minScale(view), scale));
  // Whole canvas pixels, rounded so that the image pixel under the point
  // is still the one under it.
  const keep = (p, t) => {
    const at = (p - t) / view.scale;
    let n = Math.round(p - at * s);
    if (Math.floor((p - n) / s) > Math.floor(at)) n++;
    else if (Math.floor((p - n) / s) < Math.floor(at)) n--;
    return n;
  };
  return clampView({ ...view, scale: s, tx: keep(px, view.tx), ty: keep(py, view.ty) });
}

// The scale times `factor` about (px, py); a whole zoom factor passed on
// the way is where it stops, so stepping from 1:1 reaches 2, 4, 8 and 16
// exactly and magnified pixels stay equal squares.
const WHOLE = [1, 2, 3, 4, 6, 8, 12, 16];
export function zoomBy(view, factor, px, py) {
  let s = view.scale * factor;
  const up = factor > 1;
  for (const w of up ? WHOLE : [...WHOLE].reverse()) {
    if (up ? view.scale < w && s > w : view.scale > w && s < w) {
      s = w;
      break;
    }
  }
  return zoomAt(view, s, px, py);
}

// One step in (steps > 0) or out, as a button or key press does.
export function zoomStep(view, steps, px, py) {
  return zoomBy(view, STEP ** steps, px, py);
}

export function panBy(view, dx, dy) {
  return clampView({ ...view, tx: view.tx + dx, ty: view.ty + dy });
}

// The image pixel under canvas point (px, py), or null off the image.
export function imagePoint(view, px, py) {
  const x = Math.floor((px - view.tx) / view.scale);
  const y = Math.floor((py - view.ty) / view.scale);
  if (x < 0 || y < 0 || x >= view.iw || y >= view.ih) return null;
  return { x, y };
}

// The canvas pixel that shows the middle of image pixel (x, y).
export function canvasPoint(view, x, y) {
  return { x: Math.floor(view.tx + (x + 0.5) * view.scale), y: Math.floor(view.ty + (y + 0.5) * view.scale) };
}

// A new image or canvas size: a fitted view stays fitted, a zoomed one
// keeps its scale and the image point at the canvas centre.
export function resizeView(view, next, fitted) {
  const v = { ...view, ...next };
  if (fitted || !view.iw || !view.cw) return fitView(v);
  const cx = (view.cw / 2 - view.tx) / view.scale;
  const cy = (view.ch / 2 - view.ty) / view.scale;
  return clampView({ ...v, tx: v.cw / 2 - cx * v.scale, ty: v.ch / 2 - cy * v.scale });
}
