// The built-in engine's models: "Use" clicked twice on one, another deleted
// (confirmed), a model typed and downloaded, its download cancelled on some
// seeds, the section left and shown again on others. The list, the active
// badge and the download must end as the stand-in's engine is, and what the
// user chose, deleted and downloaded must have reached it unless the screen
// says it failed.
import assert from "node:assert/strict";
import { nav, openSettings } from "../../harness.mjs";
import { lastRead, once } from "../runner.mjs";

const MODELS = ["llama3.2:3b", "qwen2.5:3b", "gemma2:2b"];
const PULLED = "phi3:mini";
const block = (page) => page.getByTestId("engine-block");
const row = (page, model) =>
  block(page)
    .getByRole("listitem")
    .filter({ has: page.getByText(model, { exact: true }) });

/** The model rows shown: each model's name and whether it is marked active. */
async function shownRows(page) {
  return block(page)
    .getByRole("listitem")
    .evaluateAll((items) =>
      // A row's failure is a line of its own, without a name.
      items
        .filter((li) => li.querySelector("span"))
        .map((li) => ({
          model: li.querySelector("span")?.textContent.trim(),
          active: [...li.querySelectorAll("span")].some(
            (s) => s.textContent.trim() === "active",
          ),
        })),
    );
}

const hitsOf = (log, path) =>
  log.filter((e) => e.method === "POST" && e.path === path);
/** A request that reached the stand-in's handler and was answered well. */
const applied = (h) => h && !h.fault && h.status < 300;

export default {
  name: "engine-models",
  fixed: [],
  async open(ctx) {
    const { page, backend, shell } = ctx;
    // The start-up's look at the provider ends before the engine is set up
    // (it would start a managed engine it finds configured).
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
      running: true,
      models: [...MODELS],
      active_model: MODELS[0],
    });
    await ctx.direct("PUT", "/config/llm", {
      provider: "ollama",
      managed_local: true,
    });
    await openSettings(page, "AI Provider");
    await row(page, MODELS[2]).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    ctx.chosen = MODELS[1 + Math.floor(ctx.rng() * 2)];
    ctx.deleted = MODELS.find(
      (m) => m !== ctx.chosen && (ctx.rng() < 0.5 || m !== MODELS[0]),
    );
    // A failure of "Use" shows under the list, a Delete's under its row.
    await ctx.twice(
      row(page, ctx.chosen).getByRole("button", { name: "Use", exact: true }),
    );
    ctx.intent("use", "POST", "/engine/select-model", once, {
      where: block,
    });
    await ctx.pause(600);

    await row(page, ctx.deleted)
      .getByRole("button", { name: `Delete ${ctx.deleted}` })
      .click();
    await page
      .getByRole("dialog")
      .getByRole("button", { name: "Delete", exact: true })
      .click();
    ctx.intent("delete", "POST", "/engine/delete-model", 1, {
      where: (p) => block(p).getByRole("alert"),
    });
    await ctx.pause(400);

    await block(page)
      .getByRole("textbox", { name: "Model to download" })
      .fill(PULLED);
    await ctx.twice(
      block(page).getByRole("button", { name: "Download", exact: true }),
    );
    // The download's own failure is shown under it; a Cancel while the
    // engine's status is read stops it before it is asked for.
    ctx.intent(
      "download",
      "POST",
      "/engine/pull",
      (n, hits) => (ctx.cancelled && n === 0) || once(n, hits),
      { where: (p) => p.getByTestId("pull-error") },
    );
    await ctx.pause(900);
    ctx.cancelled = false;
    const cancel = page
      .getByTestId("pull-progress")
      .getByRole("button", { name: "Cancel" });
    if (ctx.rng() < 0.5 && (await cancel.isVisible())) {
      await cancel.click().catch(() => {});
      ctx.cancelled = true;
    }
    // A failed Cancel shows nothing of its own: the download goes on, and
    // its progress says so.
    ctx.intent(
      "cancel",
      "POST",
      "/engine/pull/cancel",
      (n) => (ctx.cancelled ? n <= 1 : n === 0),
      {
        moot: () => true,
      },
    );
    if (ctx.rng() < 0.4) {
      await openSettings(page, "Recording & Storage");
      await ctx.pause(400);
      await openSettings(page, "AI Provider");
      await block(page).waitFor();
    }
    // The user waits for the download to end (it is followed, not a job).
    await page
      .getByTestId("pull-progress")
      .waitFor({ state: "detached", timeout: 30_000 });
  },
  async checkBefore(ctx) {
    const log = await ctx.log();
    const engine = await ctx.direct("GET", "/engine/status");
    // What the user did reached the stand-in, unless it failed (and showed so).
    const use = hitsOf(log, "/engine/select-model");
    if (use.some(applied))
      assert.equal(
        engine.active_model,
        ctx.chosen,
        "the model chosen is in use",
      );
    const del = hitsOf(log, "/engine/delete-model");
    if (del.some(applied))
      assert.ok(
        !engine.models.includes(ctx.deleted),
        `${ctx.deleted} was deleted`,
      );
    else
      assert.ok(engine.models.includes(ctx.deleted), "no delete went through");
    const pull = hitsOf(log, "/engine/pull");
    const cancelled = hitsOf(log, "/engine/pull/cancel").some(applied);
    const failedShown = await ctx.page.getByTestId("pull-error").count();
    if (pull.some(applied) && !cancelled && !failedShown)
      assert.ok(
        engine.models.includes(PULLED),
        `the download of ${PULLED} reached the engine: ${engine.models}`,
      );
    if (!pull.some(applied))
      assert.ok(!engine.models.includes(PULLED), "no download went through");
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "AI Provider");
    await block(page).waitFor();
  },
  async check(ctx) {
    const { page } = ctx;
    const engine = await ctx.direct("GET", "/engine/status");
    // Nothing downloads at rest.
    assert.equal(await page.getByTestId("pull-progress").count(), 0);
    // A status read that failed last says so, and shows no models.
    if (await block(page).getByTestId("engine-status-error").count()) {
      // The last read failed: a status, or an answer the stand-in spoiled.
      const reads = (await ctx.log()).filter(
        (e) => e.method === "GET" && e.path === "/engine/status",
      );
      assert.ok(
        lastRead(ctx, "/engine/status").failed || reads.at(-1)?.fault,
        "a status error shown while the last read answered",
      );
      assert.deepEqual(await shownRows(page), []);
      return;
    }
    const want = engine.models.map((model) => ({
      model,
      active: model === engine.active_model,
    }));
    assert.deepEqual(
      await shownRows(page),
      want,
      "the models shown are the engine's",
    );
    await block(page)
      .getByText("running", { exact: true })
      .waitFor({ timeout: 2000 });
  },
};
