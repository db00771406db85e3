// The live view panel: switches live view on and off and shows the frames.
// Live view stays as the user left it across reconnects: after the server
// or the camera restarts, "ON" is sent again.

import { $, log } from "./ui.js";
import { FrameView } from "./viewer.js";
import { openStream } from "./stream.js";
import { REG, liveViewAllowed } from "./regtable.js";

export class LiveViewPanel {
  constructor({ serverUp, cameraState }) {
    this.on = false;
    this.view = new FrameView({
      canvas: $("lv-canvas"), frame: $("lv-frame"), seq: $("lv-seq"), size: $("lv-size"), fps: $("lv-fps"),
      rate: $("lv-rate"), latency: $("lv-latency"), dropped: $("lv-dropped"), note: $("lv-note"),
    }, log, "Live view");
    const { socket } = openStream({
      name: "Live view",
      protocol: "mv-liveview-protocol",
      statusEl: $("conn-liveview"),
      serverUp,
      onFrame: (frame, bytes) => this.view.submit(frame, bytes),
      onOpen: () => this.on && socket.send('{"liveview":"ON"}'),
    });
    this.socket = socket;
    socket.start();
    $("lv-toggle").addEventListener("click", () => this.set(!this.on));
    // The camera streams live images only in some states; say so rather
    // than leave a still image looking live.
    cameraState.onChange((s) => {
      const state = s.get(REG.CAMERA_STATE);
      const hint = $("lv-hint");
      hint.hidden = state === undefined || liveViewAllowed(state);
      hint.textContent = `The camera sends no live images in its present state (${state}); live view resumes when it returns to state 1, 2 or 4.`;
    });
  }

  set(on) {
    this.on = on;
    const b = $("lv-toggle");
    b.textContent = on ? "Live view OFF" : "Live view ON";
    b.setAttribute("aria-pressed", String(on));
    $("lv-panel").classList.toggle("streaming", on);
    // Sent now if connected; otherwise on connecting.
    this.socket.send(on ? '{"liveview":"ON"}' : '{"liveview":"OFF"}');
  }
}
