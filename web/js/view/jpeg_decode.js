// A grey JPEG to its grey pixels, with the browser's own decoder: in a
// Worker where OffscreenCanvas exists, on the page's thread otherwise.

let canvas = null;
let ctx = null;

function surface(width, height) {
  if (typeof OffscreenCanvas !== "undefined") {
    if (!canvas || !(canvas instanceof OffscreenCanvas)) canvas = new OffscreenCanvas(width, height);
  } else if (!canvas) {
    canvas = document.createElement("canvas");
  }
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    ctx = null;
  }
  ctx ??= canvas.getContext("2d", { willReadFrequently: true, alpha: false });
  return ctx;
}

// jpeg: Uint8Array of one JPEG file. Returns { pixels, width, height }.
export async function decodeJpegGrey(jpeg) {
  const bitmap = await createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }),
    { colorSpaceConversion: "none", premultiplyAlpha: "none" });
  const { width, height } = bitmap;
  const c = surface(width, height);
  c.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = c.getImageData(0, 0, width, height).data;
  // A grey JPEG decodes to R = G = B: one channel holds it all.
  const pixels = new Uint8Array(width * height);
  const words = new Uint32Array(rgba.buffer, rgba.byteOffset, pixels.length);
  for (let i = 0; i < pixels.length; i++) pixels[i] = words[i] & 0xff;
  return { pixels, width, height };
}
