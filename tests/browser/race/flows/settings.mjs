// Settings sections: quick toggles in Recording & Storage, a switch of
// section while the save runs, Voice Triggers edited there, Settings closed
// mid-save and reopened, and a toggle while the reopened screen reads.
import assert from "node:assert/strict";
import { nav, openSettings } from "../../harness.mjs";

const SWITCHES = [
  [
    "Recording & Storage",
    "Save transcripts (.txt)",
    "/config/storage",
    "save_transcripts",
  ],
  [
    "Recording & Storage",
    "Save audio recordings (.flac)",
    "/config/storage",
    "save_recordings",
  ],
  [
    "Voice Triggers",
    "Capture notes on spoken phrases",
    "/config/triggers",
    "enabled",
  ],
  [
    "Voice Triggers",
    "Alert me when a question is directed at me",
    "/config/triggers",
    "question_alerts_enabled",
  ],
];
// Every save writes each group that loaded, in this order.
export const GROUPS = [
  "/config/llm",
  "/config/storage",
  "/config/prompts",
  "/config/triggers",
  "/config/mcp",
  "/config/tags",
];

/** Flips a switch when it can be flipped (a group that did not load is disabled); true when it did. */
async function flip(ctx, name) {
  const toggle = ctx.page.getByRole("switch", { name });
  if (!(await toggle.isEnabled().catch(() => false))) return false;
  await toggle.click();
  ctx.flips.set(name, (ctx.flips.get(name) ?? 0) + 1);
  return true;
}

async function section(page, title) {
  await page
    .getByRole("navigation", { name: "Settings sections" })
    .getByRole("button", { name: title })
    .click();
  await page.getByRole("heading", { name: title }).first().waitFor();
}

export default {
  name: "settings",
  // Seeds that caught a switch flipped back by a reopened screen's read,
  // a read undoing a later write, and an unexplained "Not saved".
  fixed: [3, 12, 44, 63],
  async open(ctx) {
    ctx.flips = new Map();
    ctx.before = {};
    for (const [, , path, key] of SWITCHES) {
      ctx.before[key] = (await ctx.direct("GET", path))[key];
    }
    await openSettings(ctx.page, "Recording & Storage");
    await ctx.page.getByRole("switch", { name: SWITCHES[0][1] }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const quick = 1 + Math.floor(ctx.rng() * 3);
    for (let i = 0; i < quick; i++) {
      await flip(ctx, SWITCHES[0][1]);
      await ctx.pause(200);
    }
    await ctx.pause(600);
    await section(page, "Voice Triggers");
    await flip(ctx, SWITCHES[2][1]);
    await ctx.pause(300);
    await flip(ctx, SWITCHES[3][1]);
    await ctx.pause(700);
    if (ctx.rng() < 0.5) {
      // Or after the saves ended: the reopened screen's reads then start at once.
      await page.waitForTimeout(600);
      await page
        .getByTestId("settings-save-status")
        .filter({ hasText: /^(Saved ✓|Save failed)$/ })
        .waitFor({ timeout: 20_000 });
    }
    // Closed (mid-save or not), reopened: the screen reads again while the user acts.
    await nav(page, "Board").click();
    await ctx.pause(400);
    await nav(page, "Settings").click();
    await page
      .getByRole("heading", { name: "Voice Triggers" })
      .first()
      .waitFor();
    await ctx.pause(300);
    await section(page, "Recording & Storage");
    await flip(ctx, SWITCHES[1][1]);
    if (ctx.rng() < 0.5) {
      await ctx.pause(200);
      await flip(ctx, SWITCHES[0][1]);
    }
    // The last edits wait 500 ms for more before their save is sent; the
    // harness sees requests, not that timer.
    await page.waitForTimeout(700);
    // A save per burst of edits at most, each group once per save.
    const edits = [...ctx.flips.values()].reduce((a, b) => a + b, 0);
    for (const path of GROUPS) {
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= edits + 1);
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const status = (
      await ctx.page.getByTestId("settings-save-status").textContent()
    ).trim();
    if (status === "Save failed") {
      assert.ok(
        log.some((e) => e.method === "PUT" && e.fault),
        "a save failed with no fault injected",
      );
    }
    // Nothing the user set was put back by an answer. (After a failed save
    // the reopened screen shows what the stand-in kept: checked below.)
    const saveFailed = log.some((e) => e.method === "PUT" && e.fault);
    for (const [title, name, , key] of SWITCHES) {
      if (saveFailed) break;
      const n = ctx.flips.get(name) ?? 0;
      if (!n) continue;
      if (title !== "Recording & Storage") continue; // shown now
      const want = n % 2 === 1 ? !ctx.before[key] : ctx.before[key];
      assert.equal(
        await ctx.page.getByRole("switch", { name }).isChecked(),
        want,
        `${name} as set`,
      );
    }
    if (!saveFailed) {
      for (const [, name, path, key] of SWITCHES) {
        const n = ctx.flips.get(name) ?? 0;
        const want = n % 2 === 1 ? !ctx.before[key] : ctx.before[key];
        assert.equal(
          (await ctx.direct("GET", path))[key],
          want,
          `${name} reached the stand-in`,
        );
      }
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Settings").click();
    await page
      .getByRole("heading", { name: "Recording & Storage" })
      .first()
      .waitFor();
  },
  async check(ctx) {
    const { page } = ctx;
    for (const title of ["Recording & Storage", "Voice Triggers"]) {
      await section(page, title);
      for (const [t, name, path, key] of SWITCHES) {
        if (t !== title) continue;
        const held = (await ctx.direct("GET", path))[key];
        assert.equal(
          await page.getByRole("switch", { name }).isChecked(),
          held,
          `${name} shows the stand-in's`,
        );
      }
    }
    assert.equal(await page.getByTestId("group-load-error").count(), 0);
  },
  // Checked against the injected faults above.
  allowErrors: [/^Save failed$/],
};
