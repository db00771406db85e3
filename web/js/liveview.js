// The live view panel: switches live view on and off and shows the frames.
// Live view stays as the user left it across reconnects: after the server
// or the camera restarts, "ON" is sent again.

import { $, log } from "./ui.js";
import { FrameView } from "./viewer.js";
import { openStream } from "./stream.js";

export class LiveViewPanel {
  constructor({ serverUp }) {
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
