// One WebSocket sub-protocol connection that stays up: it reconnects with
// back-off whenever the camera closes it or cannot be reached, and reports
// its state in words on a status element.
//
// A refused upgrade looks like a dropped one to a browser, so a connection
// that closes before it ever opened while the camera itself answers
// (`serverUp`), or that the camera closes at once with code 1013, is
// reported with the caller's `refusedText`.

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];
const REFUSED_RETRY_MS = 3000;
// A connection that stayed open this long starts the back-off afresh.
const STABLE_MS = 5000;

export function cameraUrl() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/`;
}

export class ReconnectingSocket {
  // options: name (for messages), protocol, binary (ArrayBuffer messages),
  // statusEl, log (ui.log), serverUp() -> bool, refusedText,
  // onOpen(), onMessage(data), onClose({everOpened, code, reason}),
  // onStatus(kind, text) (where there is no status element: in a Worker).
  constructor(options) {
    this.o = options;
    this.ws = null;
    this.wanted = false;
    this.attempt = 0;
    this.timer = null;
    this.openedAt = 0;
    this.setStatus("off", "not connected");
  }

  get isOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.attempt = 0;
    this.connect();
  }

  stop() {
    this.wanted = false;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      ws.close();
      if (this.o.onClose) this.o.onClose({ everOpened: this.openedAt !== 0, code: 1000, reason: "closed here" });
    }
    this.setStatus("off", "not connected");
  }

  // Closes the connection and lets the back-off open a new one (used when
  // the client has lost track of what the camera is doing).
  restart(why) {
    if (!this.ws) return;
    this.o.log?.("warn", `${this.o.name}: reconnecting: ${why}`);
    this.ws.close();
  }

  send(data) {
    if (!this.isOpen) return false;
    this.ws.send(data);
    return true;
  }

  connect() {
    this.timer = null;
    this.openedAt = 0;
    this.setStatus("connecting", "connecting…");
    let ws;
    try {
      ws = new WebSocket(cameraUrl(), this.o.protocol);
    } catch (e) {
      this.o.log?.("error", `${this.o.name}: cannot open a WebSocket: ${e.message}`);
      this.scheduleRetry("cannot open a WebSocket");
      return;
    }
    if (this.o.binary) ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => {
      this.openedAt = performance.now();
      this.setStatus("open", "connected");
      this.o.onOpen?.();
    };
    ws.onmessage = (ev) => this.o.onMessage?.(ev.data);
    ws.onerror = () => {}; // the close event that follows carries what we can know
    ws.onclose = (ev) => this.closed(ev);
  }

  closed(ev) {
    this.ws = null;
    // Code 1013 ("try again later"): the camera let the connection in only
    // to say it has no room for it now (the download taken, a slot given
    // to another client); that is a refusal, not a session that ended.
    const everOpened = this.openedAt !== 0 && ev.code !== 1013;
    if (everOpened && performance.now() - this.openedAt >= STABLE_MS) this.attempt = 0;
    let why;
    if (everOpened) {
      why = `closed by the camera (code ${ev.code}${ev.reason ? ", " + ev.reason : ""})`;
    } else if (this.o.serverUp?.()) {
      why = this.o.refusedText || "the camera refused the connection";
    } else {
      why = "camera not reachable";
    }
    if (everOpened || this.attempt === 0) this.o.log?.(everOpened ? "warn" : "error", `${this.o.name}: ${why}`);
    this.o.onClose?.({ everOpened, code: ev.code, reason: why });
    if (this.wanted) this.scheduleRetry(why);
    else this.setStatus("off", "not connected");
  }

  scheduleRetry(why) {
    const refused = why === this.o.refusedText;
    let delay = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)];
    // A refused client waits for another to leave; it should not wait
    // long after that.
    if (refused) delay = Math.min(delay, REFUSED_RETRY_MS);
    this.attempt++;
    this.setStatus(refused ? "refused" : "retrying", `${why}; retrying in ${(delay / 1000).toFixed(1)} s`);
    this.timer = setTimeout(() => this.connect(), delay);
  }

  setStatus(kind, text) {
    this.state = kind;
    this.o.onStatus?.(kind, text);
    const el = this.o.statusEl;
    if (!el) return;
    el.dataset.state = kind;
    el.textContent = text;
    el.title = `${this.o.protocol}: ${text}`;
  }
}
