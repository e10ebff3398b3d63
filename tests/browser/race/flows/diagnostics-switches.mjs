// Logs & Diagnostics: "Verbose logging" flipped twice quickly and the crash
// prompt's switch once, the section left and opened again while the saves
// and its read cross. The switches end as the user left them, in the
// stand-in too, unless the screen says the save that would write them failed.
import assert from "node:assert/strict";
import { openSettings } from "../../harness.mjs";
import { lastApplied, lastRead } from "../runner.mjs";

const SECTION = "Logs & Diagnostics";
const VERBOSE = "Verbose logging (debug level)";
const CRASH = "Ask to send a report after a crash";
const section = (page) =>
  page.locator("section", {
    has: page.getByRole("heading", { name: SECTION }),
  });

export default {
  name: "diagnostics-switches",
  // Seed 7: a failed save of the switches showed nothing.
  fixed: [7],
  async open(ctx) {
    ctx.before = await ctx.direct("GET", "/config/diagnostics");
    await openSettings(ctx.page, SECTION);
    await ctx.page.getByRole("switch", { name: VERBOSE }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const verbose = page.getByRole("switch", { name: VERBOSE });
    ctx.want = {
      verbose: ctx.before.verbose,
      crash_prompt_enabled: ctx.before.crash_prompt_enabled,
    };
    const flip = async (name, key) => {
      const s = page.getByRole("switch", { name });
      if (!(await s.isEnabled().catch(() => false))) return false;
      await s.click();
      ctx.want[key] = !ctx.want[key];
      ctx.flips = (ctx.flips ?? 0) + 1;
      return true;
    };
    await flip(VERBOSE, "verbose");
    await ctx.pause(150);
    await flip(VERBOSE, "verbose");
    await ctx.pause(300);
    if (ctx.rng() < 0.5) {
      await openSettings(page, "People");
      await ctx.pause(200);
      await openSettings(page, SECTION);
      await ctx.pause(200);
    }
    await flip(CRASH, "crash_prompt_enabled");
    void verbose;
    // One write per flip at most; a failed one shows in the section.
    ctx.intent(
      "saves",
      "PUT",
      "/config/diagnostics",
      (n) => n >= 1 && n <= ctx.flips,
      {
        where: section,
        text: /injected fault|Not saved|Couldn't save|Save failed/,
      },
    );
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const puts = log.filter(
      (e) => e.method === "PUT" && e.path === "/config/diagnostics",
    );
    const held = await ctx.direct("GET", "/config/diagnostics");
    // The stand-in holds the write it applied last, and that is the last one sent.
    const body = lastApplied(puts);
    for (const key of ["verbose", "crash_prompt_enabled"]) {
      assert.equal(
        held[key],
        body ? body[key] : ctx.before[key],
        `${key}: the last write applied`,
      );
      if (!puts.at(-1)?.fault)
        assert.equal(held[key], ctx.want[key], `${key}: as the user left it`);
    }
  },
  async reread(ctx) {
    await openSettings(ctx.page, "People");
    await openSettings(ctx.page, SECTION);
  },
  async check(ctx) {
    const { page } = ctx;
    let want = await ctx.direct("GET", "/config/diagnostics");
    if (ctx.phase === "rest") {
      const read = lastRead(ctx, "/config/diagnostics");
      if (read.failed && !read.body) {
        assert.ok(
          await page.getByTestId("diagnostics-load-error").count(),
          "the failed read is shown",
        );
        return;
      }
      // At rest the switches show what the user left them at.
      want = { ...want, ...ctx.want };
    }
    assert.equal(
      await page.getByRole("switch", { name: VERBOSE }).isChecked(),
      want.verbose,
      VERBOSE,
    );
    assert.equal(
      await page.getByRole("switch", { name: CRASH }).isChecked(),
      want.crash_prompt_enabled,
      CRASH,
    );
  },
};
