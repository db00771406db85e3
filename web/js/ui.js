// Small DOM helpers and the page's message list, where every error the
// camera reports ends up (besides being shown where it happened).

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

export const $ = (id) => document.getElementById(id);

const MAX_MESSAGES = 200;

// level: "info", "warn" or "error".
export function log(level, text) {
  const list = $("messages");
  const time = new Date().toLocaleTimeString();
  if (level === "error") console.warn(text);
  if (!list) return;
  list.prepend(el("li", { class: `msg-${level}` }, el("time", { text: time }), " ", text));
  while (list.children.length > MAX_MESSAGES) list.lastChild.remove();
}

// Shows a result text on an element: ok, error or neutral styling.
export function showResult(target, text, kind = "") {
  target.textContent = text;
  target.classList.remove("ok", "error", "busy");
  if (kind) target.classList.add(kind);
}

// Numbers for people: 1234567 -> "1.23 MB".
export function bytesText(n) {
  if (n < 1e3) return `${n} B`;
  if (n < 1e6) return `${(n / 1e3).toFixed(1)} kB`;
  if (n < 1e9) return `${(n / 1e6).toFixed(2)} MB`;
  return `${(n / 1e9).toFixed(2)} GB`;
}

export function timeText(date) {
  return date.toLocaleTimeString(undefined, { hour12: false }) + "." + String(date.getMilliseconds()).padStart(3, "0");
}
