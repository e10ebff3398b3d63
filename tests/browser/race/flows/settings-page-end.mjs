// Settings at page end: a switch flipped and names typed in Voice Triggers,
// then the page reloaded before the save's 500 ms wait is over, or while it
// is on its way, and the names field still focused (not yet committed) on
// some seeds. What the user set must reach the stand-in all the same.
import assert from "node:assert/strict";
import { openSettings } from "../../harness.mjs";
import { lastApplied, lastRead } from "../runner.mjs";

const SWITCH = "Capture notes on spoken phrases";
const NAMES = "Your name & nicknames";

export default {
  name: "settings-page-end",
  async open(ctx) {
    ctx.before = await ctx.direct("GET", "/config/triggers");
    await openSettings(ctx.page, "Voice Triggers");
    await ctx.page.getByRole("switch", { name: SWITCH }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const toggle = page.getByRole("switch", { name: SWITCH });
    // The section read at open, before the trouble: it is loaded.
    await toggle.click();
    ctx.enabled = !ctx.before.enabled;
    await ctx.pause(300);
    ctx.names = [`Alex ${ctx.seed}`, "Al"];
    const names = page.getByLabel(NAMES);
    await names.fill(ctx.names.join(", "));
    ctx.focused = ctx.rng() < 0.5;
    if (!ctx.focused) await names.blur();
    await ctx.pause(400);
    await page.reload();
    await page.locator('main[data-connection="connected"]').waitFor();
    await openSettings(page, "Voice Triggers");
    // Each group written once at page end, or twice when a save was already
    // on its way.
    ctx.intent(
      "save triggers",
      "PUT",
      "/config/triggers",
      (n) => n >= 1 && n <= 2,
      {
        // The page that sent it has ended: it can show nothing of it.
        moot: () => true,
      },
    );
  },
  // Writes of the other groups, sent whole at page end.
  // Opening Settings after the reload checks the coding client's version.
  ignore: [
    /^PUT \/config\/(llm|storage|prompts|mcp|tags)$/,
    /^POST \/config\/llm\/client\/[^/]+\/check-update$/,
  ],
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const held = await ctx.direct("GET", "/config/triggers");
    const body = lastApplied(
      log.filter((e) => e.method === "PUT" && e.path === "/config/triggers"),
    );
    const puts = log.filter(
      (e) => e.method === "PUT" && e.path === "/config/triggers",
    );
    if (puts.at(-1)?.fault) {
      // The page's last write failed after it ended: the stand-in keeps the
      // write before it, if any.
      const kept = lastApplied(puts) ?? ctx.before;
      assert.equal(held.enabled, kept.enabled);
      assert.deepEqual(held.user_names, kept.user_names);
      return;
    }
    assert.ok(body, "a write of the triggers reached the stand-in");
    // The last write applied carries what the user set, and the stand-in holds it.
    assert.equal(
      body.enabled,
      ctx.enabled,
      "the switch set before the page ended",
    );
    assert.deepEqual(
      body.user_names,
      ctx.names,
      `the names typed before the page ended${ctx.focused ? " (field still focused)" : ""}`,
    );
    assert.equal(held.enabled, ctx.enabled);
    assert.deepEqual(held.user_names, ctx.names);
  },
  async reread(ctx) {
    await openSettings(ctx.page, "People");
    await openSettings(ctx.page, "Voice Triggers");
  },
  async check(ctx) {
    const { page } = ctx;
    // At rest the reloaded page shows the newest answer it read (its read
    // may have come before the last write was applied); after the re-read,
    // the stand-in's.
    let want = await ctx.direct("GET", "/config/triggers");
    if (ctx.phase === "rest") {
      const read = lastRead(ctx, "/config/triggers");
      if (read.failed) {
        assert.ok(
          await page.getByTestId("group-load-error").count(),
          "a failed read of the section is shown",
        );
        return;
      }
      want = read.body;
    }
    assert.equal(
      await page.getByRole("switch", { name: SWITCH }).isChecked(),
      want.enabled,
      "the switch shows the stand-in's",
    );
    assert.equal(
      await page.getByLabel(NAMES).inputValue(),
      want.user_names.join(", "),
      "the names shown are the stand-in's",
    );
  },
  allowErrors: [/^Save failed$/],
};
