// Client of "mv-mrp-protocol": loads and stores registers.
//
// One request at a time is on the wire: the camera answers queued requests
// in its own slot order and closes a connection that has more than four
// waiting, so keeping one outstanding makes every reply the answer to the
// request before it.

import { ReconnectingSocket } from "./socket.js";
import { parseReply, loadRequest, storeRequest } from "./reply.js";

const REPLY_TIMEOUT_MS = 10000; // a store may wait about 3 s for the camera's lock

export class MrpClient {
  constructor({ statusEl, log, onOpen }) {
    this.log = log;
    this.queue = []; // { text, resolve, reject }
    this.current = null;
    this.timer = null;
    this.openHandlers = onOpen ? [onOpen] : [];
    this.socket = new ReconnectingSocket({
      name: "Registers",
      protocol: "mv-mrp-protocol",
      statusEl,
      log,
      onOpen: () => {
        this.pump();
        for (const h of this.openHandlers) h();
      },
      onMessage: (data) => this.received(data),
      onClose: () => this.failAll("the connection to the camera was lost"),
    });
  }

  start() { this.socket.start(); }
  get isOpen() { return this.socket.isOpen; }
  onOpen(handler) { this.openHandlers.push(handler); }

  // Sends a request text; resolves with { text, reply } where reply is the
  // parsed reply (null, with parseError set, when it cannot be read).
  request(text) {
    return new Promise((resolve, reject) => {
      if (!this.socket.isOpen && this.socket.state !== "connecting") {
        reject(new Error("not connected to the camera"));
        return;
      }
      this.queue.push({ text, resolve, reject });
      this.pump();
    });
  }

  // fields: [{ label, addr }]. Resolves with the parsed reply.
  async load(fields) {
    return this.checked(await this.request(loadRequest(fields)));
  }

  // fields: [{ label, addr, data }] with data as the protocol takes it.
  async store(fields) {
    return this.checked(await this.request(storeRequest(fields)));
  }

  checked(answer) {
    if (!answer.reply) throw new Error(`unreadable reply (${answer.parseError}): ${answer.text}`);
    return answer.reply;
  }

  pump() {
    if (this.current || this.queue.length === 0 || !this.socket.isOpen) return;
    this.current = this.queue.shift();
    this.socket.send(this.current.text);
    this.timer = setTimeout(() => {
      const c = this.current;
      this.current = null;
      c.reject(new Error(`no reply within ${REPLY_TIMEOUT_MS / 1000} s`));
      // Whatever the camera answers later would be taken for the next reply.
      this.socket.restart("a reply did not come");
    }, REPLY_TIMEOUT_MS);
  }

  received(data) {
    if (typeof data !== "string") {
      this.log("error", "Registers: the camera sent binary data on the register protocol");
      return;
    }
    const c = this.current;
    if (!c) {
      this.log("error", `Registers: a reply nobody asked for: ${data}`);
      return;
    }
    clearTimeout(this.timer);
    this.current = null;
    let reply = null;
    let parseError = "";
    try {
      reply = parseReply(data);
    } catch (e) {
      parseError = e.message;
    }
    c.resolve({ text: data, reply, parseError });
    this.pump();
  }

  failAll(why) {
    clearTimeout(this.timer);
    const current = this.current;
    const queued = this.queue;
    this.current = null;
    this.queue = [];
    // Browsers drop a connection whose text message is not valid UTF-8,
    // which is what a register holding binary bytes gives.
    current?.reject(new Error(`${why} while waiting for the reply (a register whose content is not ` +
      "UTF-8 text makes the browser drop the connection)"));
    for (const c of queued) c.reject(new Error(why));
  }
}
