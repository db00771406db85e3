// A grey JPEG to its grey pixels, with the browser's own decoder: in a
// Worker where OffscreenCanvas exists, on the page's thread otherwise.
// Where the browser has ImageDecoder, the decoded frame's bytes are read
// as they are (its luma plane, or one byte of each 32-bit pixel: R = G = B
// for a grey JPEG), without drawing a bitmap and reading its RGBA back;
// elsewhere createImageBitmap and a canvas.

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

// Frame formats whose first plane is luma, one byte per pixel.
const LUMA_FIRST = ["I420", "I420A", "I422", "I444", "NV12"];
const FOUR_BYTES = ["RGBX", "RGBA", "BGRX", "BGRA"];

// Byte 0 of each 4-byte pixel of `bytes` (grey in R, G and B alike).
function firstOfFour(bytes, count) {
  const pixels = new Uint8Array(count);
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset, count);
  for (let i = 0; i < count; i++) pixels[i] = words[i] & 0xff;
  return pixels;
}

let imageDecoderWorks = typeof ImageDecoder !== "undefined";
let scratch = null;

async function viaImageDecoder(jpeg) {
  const decoder = new ImageDecoder({ data: jpeg, type: "image/jpeg" });
  try {
    const { image } = await decoder.decode();
    try {
      const width = image.visibleRect?.width ?? image.codedWidth;
      const height = image.visibleRect?.height ?? image.codedHeight;
      // 32-bit pixels are read out into the grey image, so their buffer is
      // kept for the next frame; a luma plane goes out as it is.
      const four = FOUR_BYTES.includes(image.format);
      const size = image.allocationSize();
      if (four && (!scratch || scratch.length !== size)) scratch = new Uint8Array(size);
      const buf = four ? scratch : new Uint8Array(size);
      const [plane] = await image.copyTo(buf);
      if (LUMA_FIRST.includes(image.format)) {
        if (plane.stride === width) return { pixels: buf.subarray(plane.offset, plane.offset + width * height), width, height };
        const pixels = new Uint8Array(width * height);
        for (let y = 0; y < height; y++)
          pixels.set(buf.subarray(plane.offset + y * plane.stride, plane.offset + y * plane.stride + width), y * width);
        return { pixels, width, height };
      }
      // A grey JPEG may come as 32-bit pixels with R = G = B.
      if (!four || plane.stride !== width * 4) return null;
      return { pixels: firstOfFour(buf, width * height), width, height };
    } finally {
      image.close();
    }
  } finally {
    decoder.close();
  }
}

// jpeg: Uint8Array of one JPEG file. Returns { pixels, width, height }
// (pixels may be a view into a larger buffer, which goes with it).
export async function decodeJpegGrey(jpeg) {
  if (imageDecoderWorks) {
    const r = await viaImageDecoder(jpeg).catch(() => null);
    if (r) return r;
    // Not the frames this decoder makes here: the canvas path from now on.
    imageDecoderWorks = false;
  }
  const bitmap = await createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }),
    { colorSpaceConversion: "none", premultiplyAlpha: "none" });
  const { width, height } = bitmap;
  const c = surface(width, height);
  c.drawImage(bitmap, 0, 0);
  bitmap.close();
  // A grey JPEG decodes to R = G = B: one channel holds it all.
  return { pixels: firstOfFour(c.getImageData(0, 0, width, height).data, width * height), width, height };
}
