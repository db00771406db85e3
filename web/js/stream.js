// An image stream connection: a reconnecting socket whose binary messages
// go through the frame assembler to a handler.

import { ReconnectingSocket } from "./socket.js";
import { FrameAssembler, FRAME_HEADER_SIZE } from "./frames.js";
import { log } from "./ui.js";

// options: name, protocol, statusEl, serverUp, refusedText,
// onFrame(frame, bytes), onText(text) (a text message, for protocols that
// answer requests in text), onOpen(), onClose(info), onError(text).
export function openStream(o) {
  const onError = o.onError ?? ((text) => log("error", `${o.name}: ${text}`));
  const assembler = new FrameAssembler(
    (frame) => o.onFrame(frame, frame.data.byteLength + FRAME_HEADER_SIZE),
    onError);
  const socket = new ReconnectingSocket({
    name: o.name,
    protocol: o.protocol,
    binary: true,
    statusEl: o.statusEl,
    log,
    serverUp: o.serverUp,
    refusedText: o.refusedText,
    onOpen: () => {
      assembler.reset();
      o.onOpen?.();
    },
    onMessage: (data) => (typeof data === "string" && o.onText ? o.onText(data) : assembler.push(data)),
    onClose: (info) => o.onClose?.(info),
  });
  return { socket, assembler };
}
