// Settings → Tasks: "Live execution" flipped a few times quickly while the
// settings load; the switch ends showing what the stand-in holds.
import assert from "node:assert/strict";
import { eventually, nav, openSettings } from "../../harness.mjs";

const LABEL = "Live execution (let tools really act)";
const live = (page) => page.getByRole("switch", { name: LABEL });

async function shownMatches(ctx, when) {
  const held = (await ctx.direct("GET", "/config/execution")).dry_run;
  const on = (await live(ctx.page).getAttribute("aria-checked")) === "true";
  assert.equal(on, !held, `${when}: the switch shows the stand-in's mode`);
  return held;
}

export default {
  name: "board-live",
  // 15, 27: a settings load answered after the flips put an older mode back;
  // 145: a failed load of the section said so without the reason.
  fixed: [15, 27, 145],
  async run(ctx) {
    const { page } = ctx;
    await openSettings(page, "Tasks");
    // A failed load leaves the switch off limits: nothing to flip then.
    const loaded = await eventually(
      () => live(page).isEnabled(),
      "the mode",
      8000,
    ).catch(() => false);
    if (!loaded) return;
    ctx.flips = 2 + Math.floor(ctx.rng() * 3);
    for (let i = 0; i < ctx.flips; i++) {
      await live(page).click();
      await ctx.pause(250);
    }
    const flips = ctx.flips;
    ctx.intent("live", "PUT", "/config/execution", (n) => n >= 1 && n <= flips);
  },
  async checkBefore(ctx) {
    if (ctx.flips === undefined) return;
    const held = await shownMatches(ctx, "after the flips");
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const puts = log.filter(
      (e) => e.method === "PUT" && e.path === "/config/execution",
    );
    if (!puts.some((e) => e.fault)) {
      assert.equal(held, ctx.flips % 2 === 0, "the last flip won");
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "Tasks");
  },
  async check(ctx) {
    if (ctx.flips === undefined) return;
    await eventually(
      () => live(ctx.page).isEnabled(),
      "the mode to load again",
    );
    await shownMatches(ctx, "after the re-read");
  },
  // Opening Settings checks the coding client's version by itself.
  ignore: [/^POST \/config\/llm\/client\/[^/]+\/check-update$/],
};
