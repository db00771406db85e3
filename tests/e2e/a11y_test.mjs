// The page's accessibility audit: axe-core over the whole page in headless
// Chromium against the real mv_wss and simulator, with live view running,
// at a desktop's and a phone's width, in the light and the dark colors,
// with every panel open (and the raw request and a register's editor open
// too) and with every panel folded; and the page for a missing address.
// Any violation fails, whatever its
// impact: the page has none, and keeps it so as it grows.
import { AxeBuilder } from "@axe-core/playwright";
import { BASE, check, liveViewRunning, openPage, run, step, until } from "./harness.mjs";

const WIDTHS = [1400, 390];
const SCHEMES = ["light", "dark"];

// Every panel open or folded, by its heading's button.
async function panels(page, open) {
  await page.$$eval("section.panel > h2 button.fold", (buttons, want) => {
    for (const b of buttons) if ((b.getAttribute("aria-expanded") === "true") !== want) b.click();
  }, open);
  if (open) {
    await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
    // A register's value being edited: its input and buttons are audited too.
    await page.click('#reg-table tr[data-addr="0xC2BC"] button.edit-start');
    await until(page, () => document.querySelector('#reg-table tr[data-addr="0xC2BC"] input.edit'));
  }
}

// Only violations are gathered in detail: the passes are not reported.
const audit = (page) => new AxeBuilder({ page }).options({ resultTypes: ["violations"] }).analyze();

function describe(violations) {
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n` +
    v.nodes.slice(0, 5).map((n) => `      ${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1).join("; ")}`).join("\n"))
    .join("\n    ");
}

await run("a11y", 60000, async (context) => {
  const page = await openPage(context);
  await until(page, () => /registers loaded/.test(document.querySelector("#reg-summary").textContent));
  await liveViewRunning(page);
  const failures = [];
  let audits = 0;
  for (const open of [true, false]) {
    await panels(page, open);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      for (const scheme of SCHEMES) {
        await page.emulateMedia({ colorScheme: scheme });
        const { violations } = await audit(page);
        audits++;
        if (violations.length)
          failures.push(`${width} px, ${scheme}, panels ${open ? "open" : "folded"}:\n    ${describe(violations)}`);
      }
    }
  }
  // Folded panels are remembered in the browser; open them for the next run.
  await panels(page, true);
  // The page for a missing address, in both schemes.
  await page.goto(BASE + "/no/such/page.html");
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    const { violations } = await audit(page);
    audits++;
    if (violations.length) failures.push(`the 404 page, ${scheme}:\n    ${describe(violations)}`);
  }
  check(failures.length === 0, `accessibility violations:\n  ${failures.join("\n  ")}`);
  step(`axe: no violation in ${audits} audits (${WIDTHS.join(" and ")} px, ${SCHEMES.join(" and ")}, panels open and folded; the 404 page)`);
});
