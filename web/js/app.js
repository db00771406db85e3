// The camera page: wires the panels to their connections.

import { $, log } from "./ui.js";
import { MrpClient } from "./mrp.js";
import { RegisterPanel, loadRegister } from "./registers.js";
import { ChangesPanel, CameraState, onRegisterChange } from "./listener.js";
import { LiveViewPanel } from "./liveview.js";
import { PlaybackPanel } from "./playback.js";
import { DownloadPanel } from "./download.js";
import { REG } from "./regtable.js";
import { StatusPanel } from "./status.js";
import { setUpPanels } from "./panels.js";

const mrp = new MrpClient({ statusEl: $("conn-mrp"), log });
// Whether the camera answers at all: a stream connection that closes before
// it opened while this one is up was refused, not unreachable.
const serverUp = () => mrp.isOpen;

setUpPanels();
const registers = new RegisterPanel(mrp);
onRegisterChange((changes, when) => registers.changed(changes, when));
const cameraState = new CameraState({ mrp, serverUp });
new ChangesPanel({ serverUp });
new LiveViewPanel({ serverUp, cameraState });
new PlaybackPanel({ mrp, cameraState, serverUp });
new DownloadPanel({ mrp, cameraState, serverUp });

// The camera's name in the title, read again when someone renames it.
async function showName() {
  const name = await loadRegister(mrp, REG.USER_DEF_NAME);
  const model = await loadRegister(mrp, REG.MODEL_NAME);
  const text = [name.ok ? name.text : "", model.ok ? model.text : ""].filter(Boolean).join(" — ");
  $("camera-name").textContent = text;
  document.title = text ? `${text} · camera` : "Camera";
}
mrp.onOpen(showName);
registers.onStore((addr) => addr === REG.USER_DEF_NAME && showName());
onRegisterChange((changes) => changes.some((c) => c.addr === REG.USER_DEF_NAME) && showName());
mrp.start();
new StatusPanel().start();
