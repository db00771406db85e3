// The playback panel: a connection to the playback stream shows the frames
// the camera plays back from its recording, while it is ready for playback
// (camera state 8, part state 3). The two buttons put the camera into that
// state and back through the register protocol, for cameras (and the
// simulator) whose state can be set that way.

import { $, log, showResult } from "./ui.js";
import { FrameView, openViewStream } from "./viewer.js";
import { storeRegister } from "./registers.js";
import { REG } from "./regtable.js";

export class PlaybackPanel {
  constructor({ mrp, cameraState, serverUp }) {
    this.mrp = mrp;
    this.view = new FrameView("pb", {
      frame: $("pb-frame"), seq: $("pb-seq"), size: $("pb-size"), fps: $("pb-fps"),
      rate: $("pb-rate"), latency: null, dropped: $("pb-dropped"), note: $("pb-note"),
    }, log, "Playback", "Played-back image");
    (window.mvViewers ??= {}).playback = this.view;
    const socket = openViewStream(this.view, {
      name: "Playback",
      protocol: "mv-playback-protocol",
      statusEl: $("conn-playback"),
      serverUp,
    });
    this.socket = socket;
    $("pb-toggle").addEventListener("click", () => this.toggle());
    $("pb-enter").addEventListener("click", () => this.camera([[REG.CAMERA_STATE, "8"], [REG.PART_STATE, "3"]]));
    $("pb-leave").addEventListener("click", () => this.camera([[REG.PART_STATE, "0"], [REG.CAMERA_STATE, "2"]]));
    cameraState.onChange((s) => {
      const ready = s.get(REG.CAMERA_STATE) === 8 && s.get(REG.PART_STATE) === 3;
      const mode = (s.get(REG.PB_CONTROL) ?? 0) & 1 ? 2 : 1;
      $("pb-ready").textContent = ready ? `ready for playback (mode ${mode})` : "not ready for playback (needs camera state 8 and part state 3)";
      $("pb-ready").classList.toggle("ok", ready);
    });
  }

  toggle() {
    const on = this.socket.wanted ? false : true;
    if (on) this.socket.start();
    else this.socket.stop();
    $("pb-toggle").textContent = on ? "Disconnect" : "Connect";
    $("pb-toggle").setAttribute("aria-pressed", String(on));
  }

  async camera(stores) {
    const out = $("pb-camera-result");
    showResult(out, "storing…", "busy");
    for (const [addr, value] of stores) {
      const r = await storeRegister(this.mrp, addr, value);
      if (!r.ok) {
        showResult(out, r.text, "error");
        return;
      }
    }
    showResult(out, "Complete", "ok");
  }
}
