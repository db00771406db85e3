// Grey frames drawn by the graphics processor: the frame's bytes go up as
// a one-channel texture as they came (rows of any width: unpack alignment
// 1), and zoom and pan are two uniforms. Magnified pixels are sampled
// NEAREST, so each image pixel is a crisp square.

const VERTEX = `
attribute vec2 a_uv;
uniform vec4 u_rect;   // image's left, top, width, height in canvas pixels
uniform vec2 u_canvas; // canvas size in pixels
varying vec2 v_uv;
void main() {
  vec2 p = u_rect.xy + a_uv * u_rect.zw;
  gl_Position = vec4(p.x / u_canvas.x * 2.0 - 1.0, 1.0 - p.y / u_canvas.y * 2.0, 0.0, 1.0);
  v_uv = a_uv;
}`;

const FRAGMENT = `
precision mediump float;
uniform sampler2D u_tex;
varying vec2 v_uv;
void main() {
  float v = texture2D(u_tex, v_uv).r;
  gl_FragColor = vec4(v, v, v, 1.0);
}`;

const BACKGROUND = [0x11 / 255, 0x11 / 255, 0x11 / 255, 1];

function compile(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || "shader did not compile");
  return s;
}

export class GlRenderer {
  // Null when the browser gives no WebGL.
  static create(canvas) {
    const attrs = { alpha: false, antialias: false, depth: false, stencil: false, premultipliedAlpha: false,
      preserveDrawingBuffer: false };
    const gl2 = canvas.getContext("webgl2", attrs);
    const gl = gl2 ?? canvas.getContext("webgl", attrs);
    if (!gl) return null;
    try {
      return new GlRenderer(canvas, gl, !!gl2);
    } catch {
      return null;
    }
  }

  constructor(canvas, gl, two) {
    this.canvas = canvas;
    this.gl = gl;
    this.kind = two ? "webgl2" : "webgl";
    this.texSize = null;
    this.setup();
    // A lost context (driver reset, too many pages) comes back empty: set
    // it up again and let the next frame fill it.
    canvas.addEventListener("webglcontextlost", (e) => e.preventDefault());
    canvas.addEventListener("webglcontextrestored", () => {
      this.texSize = null;
      this.setup();
    });
  }

  setup() {
    const gl = this.gl;
    const p = gl.createProgram();
    gl.attachShader(p, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) || "program did not link");
    gl.useProgram(p);
    this.uRect = gl.getUniformLocation(p, "u_rect");
    this.uCanvas = gl.getUniformLocation(p, "u_canvas");
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
    const a = gl.getAttribLocation(p, "a_uv");
    gl.enableVertexAttribArray(a);
    gl.vertexAttribPointer(a, 2, gl.FLOAT, false, 0, 0);
    this.tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.clearColor(...BACKGROUND);
  }

  // pixels: Uint8Array of width * height grey bytes.
  upload(pixels, width, height) {
    const gl = this.gl;
    const two = this.kind === "webgl2";
    const format = two ? gl.RED : gl.LUMINANCE;
    if (!this.texSize || this.texSize[0] !== width || this.texSize[1] !== height) {
      gl.texImage2D(gl.TEXTURE_2D, 0, two ? gl.R8 : gl.LUMINANCE, width, height, 0, format, gl.UNSIGNED_BYTE, pixels);
      this.texSize = [width, height];
    } else {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, width, height, format, gl.UNSIGNED_BYTE, pixels);
    }
  }

  // view: { cw, ch, iw, ih, scale, tx, ty } (see zoom.js).
  draw(view) {
    const gl = this.gl;
    gl.viewport(0, 0, this.canvas.width, this.canvas.height);
    gl.clear(gl.COLOR_BUFFER_BIT);
    if (!this.texSize) return;
    // Texture pixels per image pixel differ from 1 for a down-scaled JPEG.
    const magnified = view.scale * (view.iw / this.texSize[0]) >= 1;
    const filter = magnified ? gl.NEAREST : gl.LINEAR;
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.uniform4f(this.uRect, view.tx, view.ty, view.iw * view.scale, view.ih * view.scale);
    gl.uniform2f(this.uCanvas, this.canvas.width, this.canvas.height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  // The RGBA bytes of a canvas rectangle (top-left origin), as drawn by
  // draw(view) just now: the drawing buffer is only kept until shown.
  read(view, x, y, w, h) {
    const gl = this.gl;
    this.draw(view);
    const out = new Uint8Array(w * h * 4);
    gl.readPixels(x, this.canvas.height - y - h, w, h, gl.RGBA, gl.UNSIGNED_BYTE, out);
    // Rows come bottom-up.
    const rows = new Uint8Array(out.length);
    for (let r = 0; r < h; r++) rows.set(out.subarray((h - 1 - r) * w * 4, (h - r) * w * 4), r * w * 4);
    return rows;
  }
}
