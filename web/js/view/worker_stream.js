// The page's side of an image stream received by a Worker
// (stream_worker.js): the same face as a ReconnectingSocket (start, stop,
// send, isOpen, wanted) and the same status element, with frames that come
// decoded. Null where the browser cannot run the Worker; the page then
// receives on its own thread (stream.js).

import { log } from "../ui.js";

// options: name, protocol, statusEl, serverUp, refusedText,
// onFrame(item), onArrival(bytes, encoding, seq), onSkipped(), onText(text),
// onOpen(), onClose(info), onError(text).
export function openWorkerStream(o) {
  let worker;
  try {
    worker = new Worker(new URL("./stream_worker.js", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
  const socket = new WorkerSocket(worker, o);
  return { socket, drawn: () => worker.postMessage({ kind: "drawn" }) };
}

class WorkerSocket {
  constructor(worker, o) {
    this.worker = worker;
    this.o = o;
    this.wanted = false;
    this.state = "off";
    this.setStatus("off", "not connected");
    worker.onmessage = (e) => this.message(e.data);
    worker.onerror = (e) => {
      e.preventDefault?.();
      log("error", `${o.name}: the receiving Worker failed: ${e.message ?? "no reason given"}`);
    };
    // The worker's socket asks whether the camera answers when its own
    // connection closes before it opened.
    setInterval(() => worker.postMessage({ kind: "serverUp", up: !!o.serverUp?.() }), 500);
  }

  get isOpen() {
    return this.state === "open";
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.worker.postMessage({ kind: "serverUp", up: !!this.o.serverUp?.() });
    this.worker.postMessage({ kind: "start", protocol: this.o.protocol, name: this.o.name, refusedText: this.o.refusedText });
  }

  stop() {
    this.wanted = false;
    this.worker.postMessage({ kind: "stop" });
  }

  send(text) {
    if (!this.isOpen) return false;
    this.worker.postMessage({ kind: "send", text });
    return true;
  }

  message(m) {
    const o = this.o;
    switch (m.kind) {
      case "frame": o.onFrame(m.item); break;
      case "arrival": o.onArrival?.(m.bytes, m.encoding, m.seq); break;
      case "skipped": o.onSkipped?.(); break;
      case "status": this.setStatus(m.state, m.text); break;
      case "log": log(m.level, m.text); break;
      case "open": o.onOpen?.(); break;
      case "close": o.onClose?.(m.info); break;
      case "text": o.onText?.(m.text); break;
      case "error": (o.onError ?? ((t) => log("error", `${o.name}: ${t}`)))(m.text); break;
    }
  }

  setStatus(kind, text) {
    this.state = kind;
    const el = this.o.statusEl;
    if (!el) return;
    el.dataset.state = kind;
    el.textContent = text;
    el.title = `${this.o.protocol}: ${text}`;
  }
}
