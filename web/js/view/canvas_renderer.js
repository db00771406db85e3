// The fallback where the browser has no WebGL: each frame becomes RGBA
// pixels of an image-sized canvas, which is drawn zoomed onto the view.

import { greyToImageData } from "../images.js";

export class CanvasRenderer {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false });
    this.kind = "2d";
    this.source = document.createElement("canvas");
    this.sourceCtx = this.source.getContext("2d");
    this.imageData = null;
    this.texSize = null;
  }

  upload(pixels, width, height) {
    if (this.source.width !== width || this.source.height !== height) {
      this.source.width = width;
      this.source.height = height;
      this.imageData = null;
    }
    this.imageData = greyToImageData({ width, height, pixels }, this.imageData);
    this.sourceCtx.putImageData(this.imageData, 0, 0);
    this.texSize = [width, height];
  }

  draw(view) {
    const c = this.ctx;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.fillStyle = "#111";
    c.fillRect(0, 0, this.canvas.width, this.canvas.height);
    if (!this.texSize) return;
    c.imageSmoothingEnabled = view.scale * (view.iw / this.texSize[0]) < 1;
    c.drawImage(this.source, 0, 0, this.texSize[0], this.texSize[1], view.tx, view.ty, view.iw * view.scale,
      view.ih * view.scale);
  }

  read(view, x, y, w, h) {
    this.draw(view);
    return new Uint8Array(this.ctx.getImageData(x, y, w, h).data.buffer);
  }
}
