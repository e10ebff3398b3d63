// Logs & Diagnostics: "Export log bundle…" clicked twice, the section left
// while the bundle builds and the export asked again on return. The status
// shown is the last export's (the stand-in's bundle, or the shell's when the
// stand-in failed), and an export left behind shows nothing.
import assert from "node:assert/strict";
import { openSettings } from "../../harness.mjs";

const SECTION = "Logs & Diagnostics";
const exportButton = (page) =>
  page.getByRole("button", { name: "Export log bundle…" });

/** The bundles the stand-in wrote, newest first. */
async function bundles(ctx) {
  const feed = await ctx.direct(
    "GET",
    "/diagnostics/logs?limit=300&q=diagnostics_exported",
  );
  return feed.entries
    .filter((e) => e.event === "diagnostics_exported")
    .map((e) => e.fields.path);
}

export default {
  name: "diagnostics",
  // Seed 93 once had the first export end within the second click's wait.
  fixed: [93],
  async open(ctx) {
    await openSettings(ctx.page, SECTION);
    await exportButton(ctx.page).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    // A click and a second one 30 ms later, in the page: the second is a new
    // intent only when the first export had ended by then.
    let asked = await page.evaluate(async (name) => {
      const button = [...document.querySelectorAll("button")].find(
        (b) => b.textContent.trim() === name,
      );
      button.click();
      await new Promise((r) => setTimeout(r, 30));
      const status = document.querySelector('[data-testid="export-status"]');
      const ended = !/Building bundle/.test(status?.textContent ?? "");
      button.click();
      return ended ? 2 : 1;
    }, "Export log bundle…");
    await ctx.pause(900);
    ctx.shown = true;
    if (ctx.rng() < 0.6) {
      await openSettings(page, "Recording & Storage");
      await ctx.pause(400);
      await openSettings(page, SECTION);
      ctx.shown = ctx.rng() < 0.7;
      if (ctx.shown) {
        await exportButton(page).click();
        asked += 1;
      }
    }
    // A failed export falls back to the shell's own bundle, shown as saved.
    ctx.intent("export", "POST", "/diagnostics/export", asked, {
      where: (p) => p.getByTestId("export-status"),
      text: /^Saved to /,
      moot: () => !ctx.shown,
    });
  },
  async checkBefore(ctx) {
    const { page, shell } = ctx;
    const status = page.getByTestId("export-status");
    if (!ctx.shown) {
      // The section was left and no export asked for since.
      assert.equal(await status.count(), 0, "an export left behind shows");
      return;
    }
    const sent = shell.sent.filter(
      (t) => t.method === "POST" && t.path === "/diagnostics/export",
    );
    const last = sent.at(-1);
    // A failed request falls back to the shell's own bundle.
    const fallback = shell.answers.export_diagnostics_bundle;
    const want = last.status === 200 ? last.body.path : fallback;
    if (last.status === 200) {
      assert.ok(
        (await bundles(ctx)).includes(want),
        `the stand-in wrote ${want}`,
      );
    }
    await status.waitFor({ timeout: 2000 });
    assert.equal((await status.innerText()).trim(), `Saved to ${want}`);
    const revealed = shell.named("reveal_path").map((c) => c.args.path);
    assert.equal(revealed.at(-1), want, "the bundle shown is the one revealed");
  },
  async reread({ page }) {
    await openSettings(page, "Recording & Storage");
    await openSettings(page, SECTION);
  },
  async check({ page, phase }) {
    if (phase === "rest") return; // at rest: checkBefore
    // A new visit: no export was asked for here yet.
    await page.getByRole("heading", { name: "Recent events" }).waitFor();
    assert.equal(await page.getByTestId("export-status").count(), 0);
    assert.equal(await exportButton(page).isEnabled(), true);
  },
};
