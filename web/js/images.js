// Saving images: PGM (the grey bytes as they came), PNG (through a canvas)
// and a tar archive of PGM files for a whole download.

// comment: a line for the file's header (a frame that did not come
// exact says so in the file too).
export function pgmBlob(image, comment = null) {
  const note = comment ? `# ${comment.replace(/[\r\n]+/g, " ")}\n` : "";
  const head = new TextEncoder().encode(`P5\n${note}${image.width} ${image.height}\n255\n`);
  return new Blob([head, image.pixels], { type: "image/x-portable-graymap" });
}

// Grey bytes to RGBA pixels, one 32-bit word per pixel (little-endian
// byte order: R, G, B, A).
const GREY_TO_RGBA = new Uint32Array(256).map((_, v) => (0xff000000 | (v << 16) | (v << 8) | v) >>> 0);

export function greyToImageData(image, target) {
  const out = target && target.width === image.width && target.height === image.height
    ? target : new ImageData(image.width, image.height);
  const words = new Uint32Array(out.data.buffer);
  const px = image.pixels;
  for (let i = 0; i < px.length; i++) words[i] = GREY_TO_RGBA[px[i]];
  return out;
}

export function pngBlob(image) {
  const canvas = document.createElement("canvas");
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext("2d").putImageData(greyToImageData(image), 0, 0);
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("the browser could not make a PNG"))), "image/png"));
}

// A ustar archive of files [{ name, data: Uint8Array | Blob parts }].
export async function tarBlob(files) {
  const parts = [];
  const enc = new TextEncoder();
  const mtime = Math.floor(Date.now() / 1000);
  for (const f of files) {
    const data = new Uint8Array(await new Blob(f.parts).arrayBuffer());
    const h = new Uint8Array(512);
    const put = (text, at, len) => h.set(enc.encode(text).subarray(0, len), at);
    const octal = (n, len) => n.toString(8).padStart(len - 1, "0");
    put(f.name, 0, 100);
    put(octal(0o644, 8), 100, 8);
    put(octal(0, 8), 108, 8);
    put(octal(0, 8), 116, 8);
    put(octal(data.length, 12), 124, 12);
    put(octal(mtime, 12), 136, 12);
    put("        ", 148, 8); // the checksum counts its own field as blanks
    put("0", 156, 1);
    put("ustar\u000000", 257, 8);
    let sum = 0;
    for (const b of h) sum += b;
    put(octal(sum, 7) + "\u0000", 148, 8);
    parts.push(h, data);
    const pad = (512 - (data.length % 512)) % 512;
    if (pad) parts.push(new Uint8Array(pad));
  }
  parts.push(new Uint8Array(1024));
  return new Blob(parts, { type: "application/x-tar" });
}

// Offers a blob to the user as a file.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
