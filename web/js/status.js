// The status panel: the server's own figures from /metrics, read every few
// seconds while the page is visible.

import { $, bytesText } from "./ui.js";
import { parseMetrics, summarize, uptimeText, PROTOCOLS } from "./metrics.js";

const PERIOD_MS = 3000;

export class StatusPanel {
  constructor({ period = PERIOD_MS } = {}) {
    this.period = period;
    this.prev = null;
    this.timer = null;
    this.clients = new Map();
    const list = $("st-clients");
    for (const [protocol, label] of PROTOCOLS) {
      const dd = document.createElement("dd");
      dd.id = `st-clients-${protocol}`;
      dd.textContent = "–";
      const dt = document.createElement("dt");
      dt.textContent = label;
      const div = document.createElement("div");
      div.append(dt, dd);
      list.append(div);
      this.clients.set(protocol, dd);
    }
    document.addEventListener("visibilitychange", () => (document.hidden ? this.stop() : this.start()));
  }

  start() {
    if (this.timer !== null) return;
    const tick = async () => {
      await this.refresh();
      this.timer = setTimeout(tick, this.period);
    };
    this.timer = setTimeout(tick, 0);
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  async refresh() {
    const note = $("st-note");
    try {
      const r = await fetch("/metrics", { cache: "no-store" });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const cur = parseMetrics(await r.text());
      this.show(summarize(cur, this.prev));
      this.prev = cur;
      note.hidden = true;
      $("st-updated").textContent = new Date().toLocaleTimeString(undefined, { hour12: false });
    } catch (e) {
      note.textContent = `Status not available: ${e.message}`;
      note.hidden = false;
    }
  }

  show(s) {
    $("st-uptime").textContent = uptimeText(s.uptime);
    const cs = $("st-cs");
    cs.textContent = s.csUp ? "connected" : "not answering";
    cs.dataset.state = s.csUp ? "open" : "refused";
    $("st-rtt").textContent = s.rttMs === null ? "–" : `${s.rttMs.toFixed(s.rttMs < 10 ? 2 : 0)} ms`;
    for (const [protocol, dd] of this.clients) dd.textContent = String(s.clients[protocol]);
    $("st-fps").textContent = s.fps === null ? "–" : s.fps.toFixed(1);
    $("st-rate").textContent = s.bytesPerS === null ? "–" : `${bytesText(Math.round(s.bytesPerS))}/s`;
  }
}
