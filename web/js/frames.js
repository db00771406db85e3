// The image streams' transfer format and the simulated camera's images.
//
// Every frame arrives as two binary messages: a 12-byte header ("MOvr",
// then the frame length and the frame number, both big-endian) and one
// data message of exactly that length (the browser joins its fragments).
// The data starts with the image header of the simulated camera (32 bytes,
// little-endian: "SIMG", version 1, header size 32, width, height, pixel
// format 1 = 8-bit grey, sequence number, capture time in ns since 1970),
// followed by width x height pixels, or, when the viewer asked for
// compressed frames, by one JPEG file (8-bit grey, possibly of a
// down-scaled size) instead of the pixels.

export const FRAME_HEADER_SIZE = 12;
const MAGIC = [0x4d, 0x4f, 0x76, 0x72]; // "MOvr"

export const IMAGE_HEADER_SIZE = 32;
const IMAGE_MAGIC = [0x53, 0x49, 0x4d, 0x47]; // "SIMG"
export const PIXEL_GREY8 = 1;

function startsWith(bytes, magic) {
  return magic.every((b, i) => bytes[i] === b);
}

// Turns the stream's messages into frames. onFrame({ frameNumber, data })
// gets each complete frame (data: ArrayBuffer); onError(text) each breach
// of the format. A header repeated before its data (the server may send it
// again when the socket was busy) replaces the first.
export class FrameAssembler {
  constructor(onFrame, onError) {
    this.onFrame = onFrame;
    this.onError = onError;
    this.header = null;
    this.bytes = 0; // every byte received, headers included
  }

  reset() {
    this.header = null;
  }

  push(data) {
    if (typeof data === "string") {
      this.onError(`text on an image stream: ${data.slice(0, 80)}`);
      return;
    }
    this.bytes += data.byteLength;
    const bytes = new Uint8Array(data);
    if (bytes.length === FRAME_HEADER_SIZE && startsWith(bytes, MAGIC)) {
      const v = new DataView(data);
      this.header = { length: v.getUint32(4, false), frameNumber: v.getUint32(8, false) };
      return;
    }
    const h = this.header;
    this.header = null;
    if (!h) {
      this.onError(`${data.byteLength} bytes of image data without a frame header`);
      return;
    }
    if (data.byteLength !== h.length) {
      this.onError(`frame ${h.frameNumber}: the header announced ${h.length} bytes, the data has ${data.byteLength}`);
      return;
    }
    this.onFrame({ frameNumber: h.frameNumber, data });
  }
}

// A JPEG file starts with the start-of-image marker and another marker.
export function isJpeg(bytes, at = 0) {
  return bytes.length >= at + 4 && bytes[at] === 0xff && bytes[at + 1] === 0xd8 && bytes[at + 2] === 0xff;
}

// Reads the image in a frame's data: { encoding: "raw", width, height,
// format, seq, captureMs, pixels }, { encoding: "jpeg", width, height,
// format, seq, captureMs, jpeg } (the JPEG file's bytes; width and height
// are the camera's, the JPEG may be smaller), or { error } when it is not an
// image of a known kind. Views into `data`, no copies.
export function decodeImage(data) {
  const bytes = new Uint8Array(data);
  if (bytes.length < IMAGE_HEADER_SIZE || !startsWith(bytes, IMAGE_MAGIC))
    return { error: `unknown image header (${[...bytes.subarray(0, 8)].map((b) => b.toString(16).padStart(2, "0")).join(" ")})` };
  const v = new DataView(data);
  const version = v.getUint16(4, true);
  const headerSize = v.getUint16(6, true);
  if (version !== 1 || headerSize !== IMAGE_HEADER_SIZE) return { error: `image header version ${version}, size ${headerSize} not known` };
  const width = v.getUint32(8, true);
  const height = v.getUint32(12, true);
  const format = v.getUint32(16, true);
  const seq = v.getUint32(20, true);
  const captureMs = Number(v.getBigUint64(24, true) / 1000n) / 1000;
  if (format !== PIXEL_GREY8) return { error: `pixel format ${format} not known`, width, height, seq };
  const need = IMAGE_HEADER_SIZE + width * height;
  // A raw frame has exactly its pixels behind the header; a JPEG of
  // exactly that size is not worth guessing at.
  if (bytes.length !== need && isJpeg(bytes, IMAGE_HEADER_SIZE) && width && height)
    return { encoding: "jpeg", width, height, format, seq, captureMs, jpeg: bytes.subarray(IMAGE_HEADER_SIZE) };
  if (width === 0 || height === 0 || bytes.length < need)
    return { error: `image ${width}x${height} needs ${need} bytes, the frame has ${bytes.length}`, width, height, seq };
  return { encoding: "raw", width, height, format, seq, captureMs, pixels: bytes.subarray(IMAGE_HEADER_SIZE, need) };
}
