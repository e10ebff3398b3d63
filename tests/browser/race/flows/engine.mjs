// The built-in engine: "Start local AI" clicked twice, the section left while
// the engine starts and the start asked again on return. The shell's start
// takes a seeded while and sometimes fails; the badge must end as the
// stand-in's engine is. A click lands only while no start runs (the button
// is busy), so no two starts overlap until the section was left (which drops
// the start it asked for), and no click sends more than one.
import assert from "node:assert/strict";
import { nav, openSettings } from "../../harness.mjs";

const MISSING = "the built-in AI engine binary was not found";
const block = (page) => page.getByTestId("engine-block");
const startButton = (page) =>
  block(page).getByRole("button", { name: "Start local AI" });

async function engineRuns(ctx) {
  return (await ctx.direct("GET", "/engine/status")).running === true;
}

async function badgeSays(ctx, running) {
  await block(ctx.page)
    .getByText(running ? "running" : "stopped", { exact: true })
    .waitFor({ timeout: 2000 });
}

export default {
  name: "engine",
  // Seed 4 caught a second start sent while the first ran; 45 a start
  // dropped unsent when the section was left; 1 once had the start-up start
  // the engine it found configured, so no Start button came.
  fixed: [1, 4, 45],
  async open(ctx) {
    const { page, backend, shell } = ctx;
    // The start-up's own reads end first: its look at the provider starts a
    // managed engine by itself when it reads the configuration set below.
    const llmRead = () =>
      shell.answered.some(
        (t) => t.method === "GET" && t.path === "/config/llm",
      );
    for (let i = 0; !(llmRead() && shell.open.size === 0); i++) {
      if (i === 600) throw new Error("the start-up's reads did not end");
      await new Promise((r) => setTimeout(r, 50));
    }
    await backend.json("POST", "/dev/engine", {
      installed: true,
      running: false,
      models: ["llama3.2:3b"],
    });
    await ctx.direct("PUT", "/config/llm", {
      provider: "ollama",
      managed_local: true,
    });
    Object.assign(ctx, { failed: 0, running: 0, overlaps: 0, left: false });
    shell.answers.start_engine = async () => {
      if (ctx.running > 0 && !ctx.left) ctx.overlaps += 1;
      ctx.running += 1;
      try {
        await new Promise((r) => setTimeout(r, Math.floor(ctx.rng() * 1500)));
        if (ctx.rng() < 0.25) {
          ctx.failed += 1;
          throw MISSING;
        }
        await backend.json("POST", "/dev/engine", { running: true });
        return { host: "127.0.0.1", port: 11434 };
      } finally {
        ctx.running -= 1;
      }
    };
    await openSettings(page, "AI Provider");
    await startButton(page).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    // Clicks "Start local AI" in the page `times` times, 30 ms apart; counts
    // the clicks that found it shown and enabled.
    const press = (times) =>
      page.evaluate(async (times) => {
        let landed = 0;
        for (let i = 0; i < times; i++) {
          if (i) await new Promise((r) => setTimeout(r, 30));
          const button = [
            ...document.querySelectorAll('[data-testid="engine-block"] button'),
          ].find((b) => b.textContent.trim() === "Start local AI");
          if (!button || button.disabled) continue;
          button.click();
          landed += 1;
        }
        return landed;
      }, times);
    ctx.clicks = await press(2);
    await ctx.pause(900);
    if (ctx.rng() < 0.6) {
      ctx.left = true;
      await openSettings(page, "Recording & Storage");
      await ctx.pause(400);
      await openSettings(page, "AI Provider");
      await block(page).waitFor();
      if (ctx.rng() < 0.7) ctx.clicks += await press(1);
    }
  },
  async checkBefore(ctx) {
    const starts = ctx.shell.named("start_engine").length;
    assert.equal(ctx.overlaps, 0, "a second start while one ran");
    // A click's start is sent once its status read found the engine stopped;
    // leaving the section before that drops it unsent.
    if (ctx.left)
      assert.ok(
        starts <= ctx.clicks,
        `${starts} starts for ${ctx.clicks} clicks`,
      );
    else assert.equal(starts, ctx.clicks, "one start per click");
    await badgeSays(ctx, await engineRuns(ctx));
    const shown = await block(ctx.page).getByText(MISSING).count();
    if (shown) assert.ok(ctx.failed > 0, "a start failure shown that none had");
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "AI Provider");
  },
  async check(ctx) {
    await badgeSays(ctx, await engineRuns(ctx));
  },
  allowErrors: [new RegExp(`^${MISSING}$`)],
};
