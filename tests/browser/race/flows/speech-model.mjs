// Recording & Storage: "Download now" clicked twice for the speech model,
// and sometimes another model chosen while the download starts. One
// download is asked for; the button ends showing the stand-in's status of
// the model chosen last, never the other model's answer.
import assert from "node:assert/strict";
import { once } from "../runner.mjs";
import { nav, openSettings, pick } from "../../harness.mjs";
import { GROUPS as SAVED } from "./settings.mjs";

const OTHER =
  "medium.en — more accurate (~1.5 GB) — too slow for live transcription";
const button = (page) => page.getByTestId("speech-download");

/** The button text the stand-in's status of the stored model calls for. */
async function wanted(ctx) {
  const storage = await ctx.direct("GET", "/config/storage");
  const status = await ctx.direct(
    "GET",
    `/models/download/status?model=${storage.whisper_model}&engine=whisper`,
  );
  if (status.cached || status.status === "done") return /^Downloaded ✓$/;
  if (status.status === "downloading") return /^Downloading…/;
  return /^Download now$/;
}

export default {
  name: "speech-model",
  async open({ page }) {
    await openSettings(page, "Recording & Storage");
    await button(page).filter({ hasText: "Download now" }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    await ctx.twice(button(page));
    ctx.intent("download", "POST", "/models/download", once);
    if (ctx.rng() < 0.5) {
      await ctx.pause(600);
      await pick(page, "Transcription model", OTHER);
      ctx.switched = true;
      // The choice is saved with every group, 500 ms after it: at most one
      // save (and a second for edits made while it ran).
      await page.waitForTimeout(700);
      for (const group of SAVED) {
        ctx.intent(`save ${group}`, "PUT", group, (n) => n <= 2, {
          where: (p) => p.getByTestId("settings-save-status"),
          text: /^Save failed$/,
        });
      }
    } else {
      // The download (2 s on the stand-in) ends, whichever way.
      await button(page)
        .filter({ hasText: /^(Downloaded ✓|Retry download|Download now)$/ })
        .waitFor({ timeout: 30_000 });
    }
  },
  async checkBefore(ctx) {
    if (!ctx.switched) return;
    // The first model's download (its progress, its end, its failure) never
    // shows on the model chosen after it, which the stand-in never fetched.
    assert.equal(
      (await button(ctx.page).innerText()).trim(),
      "Download now",
      "the other model's download shown on the chosen one",
    );
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "Recording & Storage");
    await button(page).waitFor();
  },
  async check(ctx) {
    // At rest, a choice whose save failed is still the one shown: the other
    // model, which the stand-in never fetched.
    const unsaved =
      ctx.phase === "rest" &&
      ctx.switched &&
      (
        await ctx.page.getByTestId("settings-save-status").innerText()
      ).trim() === "Save failed";
    const want = unsaved ? /^Download now$/ : await wanted(ctx);
    await button(ctx.page)
      .filter({ hasText: want })
      .waitFor({ timeout: 5000 })
      .catch(() => {});
    assert.match(
      (await button(ctx.page).innerText()).trim(),
      want,
      "the button shows the stand-in's status of the chosen model",
    );
  },
  // A save of the choice that failed is said by the save line.
  allowErrors: [/^Save failed$/],
};
