// Recording's quick notes: "Last 5 min" (or "Asked?") clicked twice while
// recording, then Stop on some seeds before the note is answered. A note made
// moot by the Stop shows nothing; the Stop's own outcome stays.
import assert from "node:assert/strict";
import { once } from "../runner.mjs";

const button = (page, name) => page.getByRole("button", { name, exact: true });
const note = (page) => page.getByTestId("recording-note");

export default {
  name: "recording-notes",
  shell(shell) {
    shell.answers["plugin:notification|is_permission_granted"] = true;
    shell.answers["plugin:notification|notify"] = null;
  },
  async open({ page }) {
    await button(page, "Record").click();
    await button(page, "Stop").waitFor({ timeout: 8000 });
  },
  async run(ctx) {
    const { page } = ctx;
    await ctx.pause(1200);
    const kind = ctx.rng() < 0.5 ? "Last 5 min" : "Asked?";
    await ctx.twice(button(page, kind));
    ctx.stopEarly = ctx.rng() < 0.5;
    if (ctx.stopEarly) {
      await ctx.pause(200);
      await button(page, "Stop").click();
    }
    // A note asked for after the Stop is moot: its failure shows nothing.
    ctx.intent("note", "POST", "/recording/quick_note", once, {
      where: note,
      moot: () => ctx.stopEarly,
    });
    if (!ctx.stopEarly) {
      await ctx.pause(1500);
      await button(page, "Stop").click();
    }
    ctx.intent("stop", "POST", "/recording/stop", once, {
      where: note,
    });
  },
  // The start before the trouble.
  ignore: [/^POST \/recording\/(start|preflight_mic)$/],
  async reread({ page }) {
    if (await button(page, "Stop").isVisible()) {
      await button(page, "Stop").click();
      await button(page, "Record").waitFor({ timeout: 10_000 });
    }
  },
  async check(ctx) {
    if (ctx.phase !== "rest") return;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const stop = log.filter((e) => e.path === "/recording/stop").at(-1);
    const shown = (
      await note(ctx.page)
        .innerText()
        .catch(() => "")
    ).trim();
    // Once the Stop has ended the recording, its outcome is what the bar
    // says, not a late note's.
    if (stop && !stop.fault) {
      assert.doesNotMatch(
        shown,
        /Quick note failed|not recording/,
        "a note answered after the Stop replaced its outcome",
      );
    }
  },
};
