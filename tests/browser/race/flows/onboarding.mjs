// The first-run setup: a cloud choice clicked twice while the settings load,
// then either "Continue without local AI" or Back and "Set up AI later",
// clicked twice; the page is then loaded again.
import assert from "node:assert/strict";
import { GROUPS } from "./settings.mjs";

const wizard = (page) => page.getByTestId("onboarding");

export default {
  name: "onboarding",
  // 2: the setup completed twice. 13: the check came before Back's save
  // of the provider was sent.
  fixed: [2, 13],
  backendEnv: { VELMAR_DEVBACKEND_ONBOARDING: "pending" },
  async open({ page }) {
    await wizard(page)
      .getByRole("heading", { name: "Choose how to use AI" })
      .waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    await ctx.twice(page.getByRole("button", { name: "Claude — Claude Code" }));
    await page
      .getByRole("heading", { name: "Set up cloud AI" })
      .waitFor({ timeout: 15_000 });
    await ctx.pause(400);
    ctx.cloud = ctx.rng() < 0.5;
    if (ctx.cloud) {
      await ctx.twice(
        page.getByRole("button", { name: "Continue without local AI" }),
      );
    } else {
      await wizard(page)
        .getByRole("button", { name: "Back", exact: true })
        .click();
      await ctx.twice(
        page.getByRole("button", { name: "Set up AI later — no download" }),
      );
    }
    // A provider switched back waits 500 ms for more edits before its save
    // is sent; the harness sees requests, not that timer.
    await page.waitForTimeout(700);
    ctx.intent(
      "complete",
      "POST",
      "/config/onboarding/complete",
      (n) => n <= 1,
      // Completing ignores its failure by design: the wizard goes all the same.
      { moot: () => true },
    );
    // The switch's own save, Back's, and the cloud step's save of the provider.
    // A failed save shows in the wizard that started it.
    const failure = { where: wizard, text: /Save failed|injected fault/ };
    ctx.intent("save provider", "PUT", "/config/llm", (n) => n <= 3, failure);
    for (const path of GROUPS.filter((g) => g !== "/config/llm")) {
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= 2, failure);
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const completed =
      (await ctx.direct("GET", "/config/onboarding")).completed === true;
    const completes = log.filter(
      (e) => e.path === "/config/onboarding/complete",
    );
    const putFailed = log.some((e) => e.method === "PUT" && e.fault);
    // "Set up AI later" first lets the save the earlier choices started end:
    // when that save failed, the wizard stays with its failure (the save
    // intents check it is shown there) and completes nothing.
    if (!ctx.cloud && !(completes.length === 0 && putFailed))
      assert.equal(
        completes.length,
        1,
        "Set up AI later completes the setup once",
      );
    if (!ctx.cloud && completes.length === 0)
      assert.ok(await wizard(ctx.page).count(), "the setup stays unfinished");
    // The wizard stays while the setup is not stored as done (a failed complete is ignored by design).
    if (completed)
      assert.equal(await wizard(ctx.page).count(), 0, "the setup is done");
    if (!putFailed && completes.length && completed) {
      const llm = await ctx.direct("GET", "/config/llm");
      assert.equal(
        llm.provider,
        ctx.cloud ? "claude_cli" : "codex",
        "the provider chosen is stored",
      );
    }
  },
  async reread({ page }) {
    await page.reload();
    await page.locator('main[data-connection="connected"]').waitFor();
  },
  async check(ctx) {
    const completed =
      (await ctx.direct("GET", "/config/onboarding")).completed === true;
    if (completed) {
      await ctx.page.waitForTimeout(300);
      assert.equal(
        await wizard(ctx.page).count(),
        0,
        "no setup after it was done",
      );
    } else {
      // A failed complete still closes the wizard until the page loads again.
      const { log } = await ctx.direct("GET", "/dev/chaos");
      const lastComplete = log
        .filter((e) => e.path === "/config/onboarding/complete")
        .at(-1);
      if (ctx.phase === "rest" && lastComplete?.fault) return;
      await wizard(ctx.page).waitFor({ timeout: 3000 });
    }
  },
};
