// Panels that fold away: each panel's heading becomes a button that shows
// or hides the rest of the panel, and the page remembers which panels the
// user folded (in this browser, across reloads). A panel's own contents are
// left as they are; a folded panel only hides them.

const STORE_KEY = "mv.panels.collapsed";

function readFolded(storage) {
  try {
    const list = JSON.parse(storage?.getItem(STORE_KEY) ?? "[]");
    return new Set(Array.isArray(list) ? list.filter((id) => typeof id === "string") : []);
  } catch {
    return new Set(); // unreadable or blocked storage: every panel open
  }
}

function writeFolded(storage, folded) {
  try {
    storage?.setItem(STORE_KEY, JSON.stringify([...folded].sort()));
  } catch {
    // Storage full or blocked: the choice lasts until the page reloads.
  }
}

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Sets every `section.panel[id]` of `root` up. A panel folding or unfolding
// sends "mv-panel" (detail: { open }) on its section, so a panel's own code
// may stop work nobody sees.
export function setUpPanels(root = document, storage = safeStorage()) {
  const folded = readFolded(storage);
  for (const panel of root.querySelectorAll("section.panel[id]")) {
    const heading = panel.querySelector(":scope > h2");
    if (!heading || heading.querySelector("button.fold")) continue;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "fold";
    button.setAttribute("aria-controls", panel.id);
    button.append(...heading.childNodes);
    heading.append(button);
    const show = (open) => {
      button.setAttribute("aria-expanded", String(open));
      panel.classList.toggle("collapsed", !open);
    };
    show(!folded.has(panel.id));
    button.addEventListener("click", () => {
      const open = panel.classList.contains("collapsed");
      show(open);
      if (open) folded.delete(panel.id);
      else folded.add(panel.id);
      writeFolded(storage, folded);
      panel.dispatchEvent(new CustomEvent("mv-panel", { detail: { open } }));
    });
  }
}
