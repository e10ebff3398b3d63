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

/** The value the user left a switch at. */
function intended(ctx, name, key) {
  const n = ctx.flips.get(name) ?? 0;
  return n % 2 === 1 ? !ctx.before[key] : ctx.before[key];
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
    // A typed value: committed (change) by leaving the field.
    const names = page.getByLabel("Your name & nicknames");
    if (await names.isEnabled().catch(() => false)) {
      ctx.names = `Alex ${ctx.seed}, Al`;
      await names.fill(ctx.names);
      await names.blur();
      ctx.flips.set("names", 1);
    }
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
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= edits + 1, {
        where: (p) => p.getByTestId("settings-save-status"),
        text: /^Save failed$/,
      });
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const status = (
      await ctx.page.getByTestId("settings-save-status").textContent()
    ).trim();
    const puts = log.filter((e) => e.method === "PUT");
    if (status === "Save failed") {
      assert.ok(
        puts.some((e) => e.fault),
        "a save failed with no fault injected",
      );
    }
    // Nothing the user set was put back by an answer: the section shown
    // shows every switch as the user left it.
    for (const [title, name, , key] of SWITCHES) {
      if (title !== "Recording & Storage") continue; // shown now
      if (!(await ctx.page.getByRole("switch", { name }).isEnabled())) continue;
      assert.equal(
        await ctx.page.getByRole("switch", { name }).isChecked(),
        intended(ctx, name, key),
        `${name} as set`,
      );
    }
    // Every value set reached the stand-in, unless the screen says the last
    // save of its group failed (a fault the stand-in injected: not applied).
    const wanted = SWITCHES.map(([, name, path, key]) => [
      name,
      path,
      key,
      intended(ctx, name, key),
    ]);
    if (ctx.names)
      wanted.push([
        "Your name & nicknames",
        "/config/triggers",
        "user_names",
        ctx.names.split(",").map((n) => n.trim()),
      ]);
    for (const [name, path, key, want] of wanted) {
      const held = (await ctx.direct("GET", path))[key];
      if (JSON.stringify(held) === JSON.stringify(want)) continue;
      const last = puts.filter((e) => e.path === path).at(-1);
      // The save that failed stopped at this group or before it.
      assert.ok(
        status === "Save failed" &&
          puts.some((e) => e.fault && e.n >= (last?.n ?? -1)),
        `${name} did not reach the stand-in (${JSON.stringify(held)}, set ${JSON.stringify(want)}) and no failed save is shown (status "${status}")`,
      );
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Settings").click();
    await section(page, "Recording & Storage");
  },
  async check(ctx) {
    const { page } = ctx;
    // At rest only the section shown; after the re-read, both.
    const titles =
      ctx.phase === "rest"
        ? ["Recording & Storage"]
        : ["Recording & Storage", "Voice Triggers"];
    for (const title of titles) {
      if (ctx.phase !== "rest") await section(page, title);
      for (const [t, name, path, key] of SWITCHES) {
        if (t !== title) continue;
        const held = (await ctx.direct("GET", path))[key];
        const shown = await page.getByRole("switch", { name }).isChecked();
        // At rest an edit that a failed save left unwritten still shows.
        if (ctx.phase === "rest" && shown !== held) {
          assert.equal(shown, intended(ctx, name, key), `${name} as set`);
          continue;
        }
        assert.equal(shown, held, `${name} shows the stand-in's`);
      }
      if (title === "Voice Triggers") {
        const held = (await ctx.direct("GET", "/config/triggers")).user_names;
        assert.equal(
          await page.getByLabel("Your name & nicknames").inputValue(),
          held.join(", "),
          "the names shown are the stand-in's",
        );
      }
    }
    if (ctx.phase !== "rest")
      assert.equal(await page.getByTestId("group-load-error").count(), 0);
  },
  // Checked against the injected faults above.
  allowErrors: [/^Save failed$/],
};
