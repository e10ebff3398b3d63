// Settings → AI Prompts: the session summary's prompt typed, the summary's
// token limit changed, Settings closed and reopened while the saves and the
// section's reads cross, and the prompt typed again. Everything typed
// reaches the stand-in (unless the screen says its save failed), and the
// reopened screen's reads put nothing back.
import assert from "node:assert/strict";
import { nav, openSettings } from "../../harness.mjs";
import { GROUPS } from "./settings.mjs";

const SECTION = "AI Prompts";
const prompt = (page) => page.locator("#prompt-summary");
const tokens = (page) => page.locator("#summary-tokens");

/** The summary prompt's override as the stand-in holds it (list or map). */
function override(prompts) {
  const p = prompts?.prompts;
  if (Array.isArray(p)) return p.find((x) => x.id === "summary")?.override;
  return p?.summary;
}

export default {
  name: "settings-prompts",
  async open(ctx) {
    await openSettings(ctx.page, SECTION);
    await prompt(ctx.page).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    ctx.text = `Summarise in ${ctx.seed} bullets.`;
    await prompt(page).fill(`Summarise briefly (${ctx.seed}).`);
    await ctx.pause(300);
    ctx.tokens = 1500 + ctx.seed;
    if (
      await tokens(page)
        .isEnabled()
        .catch(() => false)
    ) {
      await tokens(page).fill(String(ctx.tokens));
      await tokens(page).blur();
    } else ctx.tokens = null;
    await ctx.pause(300);
    await nav(page, "Board").click();
    await ctx.pause(200);
    await nav(page, "Settings").click();
    await page.getByRole("heading", { name: SECTION }).first().waitFor();
    await ctx.pause(200);
    if (
      await prompt(page)
        .isEnabled()
        .catch(() => false)
    ) {
      await prompt(page).fill(ctx.text);
    } else ctx.text = `Summarise briefly (${ctx.seed}).`;
    // The save after the last keystroke waits 500 ms.
    await page.waitForTimeout(700);
    for (const path of GROUPS)
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= 6, {
        where: (p) => p.getByTestId("settings-save-status"),
        text: /^Save failed$/,
      });
  },
  async checkBefore(ctx) {
    const { page } = ctx;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const status = (
      await page.getByTestId("settings-save-status").textContent()
    ).trim();
    const puts = log.filter((e) => e.method === "PUT");
    const failedAfter = (path) => {
      const last = puts.filter((e) => e.path === path).at(-1);
      return (
        status === "Save failed" &&
        puts.some((e) => e.fault && e.n >= (last?.n ?? -1))
      );
    };
    assert.equal(
      await prompt(page).count(),
      1,
      `the prompt list is shown (the section says: ${await page.getByTestId("group-load-error").allInnerTexts()})`,
    );
    // Nothing typed was put back on the screen.
    assert.equal(
      await prompt(page).inputValue(),
      ctx.text,
      "the prompt as typed",
    );
    if (ctx.tokens !== null)
      assert.equal(
        Number(await tokens(page).inputValue()),
        ctx.tokens,
        "the token limit as typed",
      );
    if (!failedAfter("/config/prompts"))
      assert.equal(
        override(await ctx.direct("GET", "/config/prompts")),
        ctx.text,
        "the prompt typed reached the stand-in",
      );
    if (ctx.tokens !== null && !failedAfter("/config/storage"))
      assert.equal(
        (await ctx.direct("GET", "/config/storage")).session_summary_max_tokens,
        ctx.tokens,
        "the token limit typed reached the stand-in",
      );
  },
  async reread({ page }) {
    await openSettings(page, "People");
    await openSettings(page, SECTION);
  },
  async check(ctx) {
    if (ctx.phase === "rest") return; // checkBefore: what was typed
    const { page } = ctx;
    assert.equal(
      await page.getByTestId("group-load-error").count(),
      0,
      "every group loads",
    );
    assert.equal(
      await prompt(page).inputValue(),
      override(await ctx.direct("GET", "/config/prompts")) ?? "",
      "the prompt shows the stand-in's",
    );
    assert.equal(
      Number(await tokens(page).inputValue()),
      (await ctx.direct("GET", "/config/storage")).session_summary_max_tokens,
      "the token limit shows the stand-in's",
    );
  },
  allowErrors: [/^Save failed$/],
};
