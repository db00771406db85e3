// The page for people, in headless Chromium against the real mv_wss and
// simulator: the register panel's groups, search and group filter; values
// edited in place (Enter stores through the register protocol, Esc
// cancels, a refused value keeps its editor), the value and last change
// time that follow the listener's notifications, the header's camera name
// after a rename; panels that fold and stay
// folded across a reload; the colors that follow the system's light or dark
// preference; the layout (live view first and large; nothing wider than a
// phone); every control reached with Tab, each with a visible focus.
import { BASE, check, liveViewRunning, openPage, run, step, until } from "./harness.mjs";

const ROW = (addr) => `#reg-table tr[data-addr="${addr}"]`;
// The addresses of the register rows a person can see.
const visibleRows = (page) =>
  page.$$eval("#reg-table tr[data-addr]", (rows) => rows.filter((r) => r.checkVisibility()).map((r) => r.dataset.addr));
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

async function groups(page) {
  const cases = [
    ["0xD8", "identity"], ["0xE8", "identity"], ["0xE94C", "identity"],
    ["0xA02C", "network"], ["0xC320", "network"],
    ["0xB800", "control"], ["0xD400", "control"],
    ["0xE854", "status"], ["0xA050", "status"],
    ["0xC204", "image-data"], ["0xC2BC", "image-data"],
  ];
  for (const [addr, group] of cases) {
    const got = await page.$eval(ROW(addr), (r) => r.closest("tbody").dataset.group);
    check(got === group, `${addr} is shown in group "${got}", not "${group}"`);
  }
  const headings = await page.$$eval("#reg-table tr.group th", (ths) => ths.map((t) => t.textContent));
  check(headings.join() === "Identity,Network,Control,Status,Image data", `group headings: ${headings.join()}`);
  step(`registers grouped: ${headings.join(", ")}`);
}

async function search(page) {
  // [search text, group, rows that must show, rows that must not]
  const cases = [
    ["camera state", "all", ["0xE854"], ["0xC100", "0xD8"]],
    ["0xC1", "all", ["0xC100", "0xC104"], ["0xE854", "0xC204"]],
    ["e8", "all", ["0xE8", "0xE854"], ["0xD8"]],
    ["0x00E8", "all", ["0xE8"], ["0xE854"]],
    ["WIFI", "all", ["0xC320", "0xC340"], ["0xA02C"]],
    ["", "network", ["0xA02C", "0xC320", "0xC340"], ["0xD8", "0xE854"]],
    ["status", "status", ["0xA050", "0xC090"], ["0xE854"]],
    ["wifi", "status", [], ["0xC320"]],
    ["no such register", "all", [], ["0xD8"]],
  ];
  for (const [query, group, shown, notShown] of cases) {
    await page.selectOption("#reg-group", group);
    await page.fill("#reg-search", query);
    const rows = await visibleRows(page);
    const what = `search "${query}" in ${group}: rows ${rows.join(" ")}`;
    check(shown.every((a) => rows.includes(a)) && !notShown.some((a) => rows.includes(a)), what);
    check((await page.isVisible("#reg-none")) === (rows.length === 0), `${what}; the no-match note is wrong`);
    if (shown.length && query === "") check(rows.length === shown.length, `${what}: expected exactly ${shown.join(" ")}`);
  }
  await page.selectOption("#reg-group", "all");
  await page.fill("#reg-search", "");
  const all = await visibleRows(page);
  check(all.length === (await page.$$eval("#reg-table tr[data-addr]", (r) => r.length)), "clearing the search shows every row");
  step(`search and group filter: ${cases.length} cases`);
}

// The editor of a register, opened from the keyboard.
async function openEditor(page, addr) {
  await page.focus(`${ROW(addr)} button.edit-start`);
  await page.keyboard.press("Enter");
  await until(page, (r) => document.activeElement === document.querySelector(`${r} input.edit`), ROW(addr));
}

async function editInPlace(page) {
  await until(page, () => /registers loaded/.test(document.querySelector("#reg-summary").textContent));
  const B800 = ROW("0xB800");
  check(await text(page, `${B800} td.changed`) === "–", "0xB800 shows a change before any");
  const before = await text(page, `${B800} td.value`);

  // Esc cancels: nothing is stored, the old value stays, the keyboard is
  // back on the row's Edit button.
  await openEditor(page, "0xB800");
  check(await page.inputValue(`${B800} input.edit`) === before.split(" ")[0], `the editor starts with "${before}"`);
  await page.keyboard.type("7");
  await page.keyboard.press("Escape");
  check(!(await page.$(`${B800} input.edit`)), "Esc left the editor open");
  check(await page.evaluate((r) => document.activeElement === document.querySelector(`${r} button.edit-start`), B800),
    "after Esc the keyboard is not on the Edit button");
  check(await text(page, `${B800} td.value`) === before && await text(page, `${B800} td.result`) === "",
    "Esc stored or changed the value");

  // A value that is no number is refused before sending; the editor stays
  // open to correct it.
  await openEditor(page, "0xB800");
  await page.fill(`${B800} input.edit`, "twelve");
  await page.keyboard.press("Enter");
  await until(page, (r) => /not a 32-bit number/.test(document.querySelector(`${r} td.result`).textContent), B800);
  check(await page.$(`${B800} input.edit`), "a refused value closed the editor");

  // Enter stores: "Complete", the value loaded again, and the listener's
  // notification gives the last change time.
  await page.fill(`${B800} input.edit`, "0x5");
  await page.keyboard.press("Enter");
  await until(page, (r) => document.querySelector(`${r} td.result`).textContent === "Complete" &&
    document.querySelector(`${r} td.value`).textContent.startsWith("5 (0x5)") &&
    /^\d\d:\d\d:\d\d\.\d{3}$/.test(document.querySelector(`${r} td.changed`).textContent), B800);
  check(!(await page.$(`${B800} input.edit`)), "a stored value left the editor open");
  const first = await page.getAttribute(`${B800} td.changed time`, "datetime");

  // A change made elsewhere (here the any-address form, which does not
  // reload the row) shows through the notification: value and time.
  await page.fill("#reg-any-addr", "0xB800");
  await page.fill("#reg-any-value", "3");
  await page.click("#reg-any-store");
  await until(page, ([r, t]) => document.querySelector(`${r} td.value`).textContent.startsWith("3 (0x3)") &&
    document.querySelector(`${r} td.changed time`).getAttribute("datetime") > t, [B800, first]);

  // A text register, typed and stored with Enter; read-only ones have no
  // editor.
  const comment = ROW("0xC2BC");
  await openEditor(page, "0xC2BC");
  await page.keyboard.type("focus check");
  await page.keyboard.press("Enter");
  await until(page, (r) => document.querySelector(`${r} td.value`).textContent === "focus check" &&
    document.querySelector(`${r} td.result`).textContent === "Complete", comment);
  check(!(await page.$(`${ROW("0xD8")} button.edit-start`)), "the serial number (read only) offers an editor");

  // The user-defined name (base64 on the wire) starts as shown; once
  // stored, the header names the camera by it.
  await openEditor(page, "0xE8");
  const shownName = await text(page, `${ROW("0xE8")} td.value .shown`);
  const editing = await page.inputValue(`${ROW("0xE8")} input.edit`);
  check(editing === shownName, `the name's editor starts with "${editing}", the name shown is "${shownName}"`);
  await page.fill(`${ROW("0xE8")} input.edit`, "lab cam");
  await page.keyboard.press("Enter");
  await until(page, (r) => document.querySelector(`${r} td.value`).textContent === "lab cam" &&
    document.querySelector("#camera-name").textContent.startsWith("lab cam"), ROW("0xE8"));
  step("edit in place: Esc cancels, a refused value keeps the editor, Enter stores; notifications give value and time");
}

async function folding(page) {
  const fold = (id) => `#${id} > h2 button.fold`;
  await page.click(fold("reg-panel"));
  await page.focus(fold("changes-panel"));
  await page.keyboard.press("Enter");
  const state = () => page.$$eval("section.panel", (ps) => Object.fromEntries(ps.map((p) =>
    [p.id, p.querySelector(":scope > h2 button.fold").getAttribute("aria-expanded") === "true" &&
      [...p.children].slice(1).some((c) => c.checkVisibility())])));
  const want = (s) => !s["reg-panel"] && !s["changes-panel"] && s["lv-panel"] && s["status-panel"] && s["dl-panel"];
  const folded = await state();
  check(want(folded), `after folding: ${JSON.stringify(folded)}`);
  await page.reload();
  await until(page, () => document.querySelector("#conn-mrp").dataset.state === "open");
  const reloaded = await state();
  check(want(reloaded), `after a reload: ${JSON.stringify(reloaded)}`);
  await page.click(fold("reg-panel"));
  await page.click(fold("changes-panel"));
  await page.reload();
  await until(page, () => document.querySelector("#conn-mrp").dataset.state === "open");
  const open = await state();
  check(Object.values(open).every(Boolean), `after unfolding and a reload: ${JSON.stringify(open)}`);
  step("panels fold, and stay as left across reloads");
}

async function theme(page) {
  const colors = () => page.evaluate(() => {
    const c = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    return { page: c("html", "backgroundColor"), panel: c("#reg-panel", "backgroundColor"), text: c("#reg-panel", "color") };
  });
  const cases = [
    ["light", { page: "rgb(244, 245, 247)", panel: "rgb(255, 255, 255)", text: "rgb(29, 35, 48)" }],
    ["dark", { page: "rgb(18, 21, 28)", panel: "rgb(27, 31, 41)", text: "rgb(228, 232, 239)" }],
  ];
  for (const [scheme, want] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    const got = await colors();
    check(JSON.stringify(got) === JSON.stringify(want), `${scheme}: ${JSON.stringify(got)}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
  step("colors follow the light and dark preference");
}

async function layout(page) {
  await liveViewRunning(page);
  for (const width of [1400, 390]) {
    await page.setViewportSize({ width, height: 900 });
    const got = await page.evaluate(() => {
      const panels = [...document.querySelectorAll("main > section.panel")];
      const lv = document.querySelector("#lv-panel").getBoundingClientRect();
      return {
        order: panels.slice(0, 2).map((p) => p.id).join(),
        lvShare: lv.width / document.querySelector("main").clientWidth,
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        outside: panels.filter((p) => p.getBoundingClientRect().right > window.innerWidth).map((p) => p.id),
      };
    });
    check(got.order === "lv-panel,status-panel", `${width} px: the page starts with ${got.order}`);
    check(got.lvShare > 0.9, `${width} px: live view takes ${(got.lvShare * 100).toFixed(0)} % of the width`);
    check(got.overflow <= 0 && got.outside.length === 0, `${width} px: ${got.overflow} px too wide; outside: ${got.outside}`);
  }
  await page.setViewportSize({ width: 1400, height: 1000 });
  step("layout: live view first and full width, then the status; fits 1400 and 390 px");
}

// Every control reached with Tab, each showing where the keyboard is.
async function keyboard(page) {
  await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
  const controls = await page.evaluate(() => {
    const all = [...document.querySelectorAll("button, input, select, textarea, a[href], summary")]
      // A radio group is one stop (its checked button); arrows move in it.
      .filter((e) => !e.disabled && e.checkVisibility() && !(e.type === "radio" && !e.checked));
    all.forEach((e, i) => (e.dataset.kbd = String(i)));
    return all.length;
  });
  await page.evaluate(() => document.activeElement?.blur());
  const reached = new Map();
  for (let i = 0; i < controls + 20 && reached.size < controls; i++) {
    await page.keyboard.press("Tab");
    const got = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.dataset?.kbd, what: e.id || e.className || e.tagName, ring: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2 };
    });
    if (got.id !== undefined && !reached.has(got.id)) reached.set(got.id, got);
  }
  const noRing = [...reached.values()].filter((r) => !r.ring).map((r) => r.what);
  const missed = await page.$$eval("[data-kbd]", (es, seen) => es.filter((e) => !seen.includes(e.dataset.kbd))
    .map((e) => e.id || e.className || e.tagName), [...reached.keys()]);
  check(missed.length === 0, `Tab reached ${reached.size} of ${controls} controls; not ${missed.join(", ")}`);
  check(noRing.length === 0, `no visible focus on ${noRing.join(", ")}`);
  step(`keyboard: Tab reaches all ${controls} controls, each with a focus ring`);
}

await run("page", 60000, async (context) => {
  const page = await openPage(context);
  check(page.url() === BASE + "/", `the page is at ${page.url()}`);
  await groups(page);
  await search(page);
  await editInPlace(page);
  await folding(page);
  await theme(page);
  await layout(page);
  await keyboard(page);
});
