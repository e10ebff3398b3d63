// The first-run setup's local path: "Set up local AI", a model typed,
// "Download & set up" clicked twice; the engine is installed, the model
// pulled (its download cancelled and asked again on some seeds), chosen and
// checked. A failed step shows "Setup didn't finish" with its reason, and
// "Try again" goes round once more (three tries at most). Once set up, "Load
// now" or "Skip for now"; the page is then loaded again.
import assert from "node:assert/strict";
import { GROUPS } from "./settings.mjs";

const wizard = (page) => page.getByTestId("onboarding");
const heading = (page, name) =>
  wizard(page).getByRole("heading", { name, exact: true });
const MODELS = ["llama3.2:3b", "qwen2.5:1.5b"];
const tagged = (m) => (m.includes(":") ? m : `${m}:latest`);
const TRIES = 3;

/** Which of the wizard's steps shows: done, error, model, or gone. */
async function stepShown(page) {
  if (!(await wizard(page).count())) return "gone";
  if (await heading(page, "You're all set").count()) return "done";
  if (await heading(page, "Setup didn't finish").count()) return "error";
  // The model choice stays on screen while the setup's first read runs.
  const idle = wizard(page).getByRole("button", { name: "Download & set up" });
  if ((await heading(page, "Choose a model").count()) && (await idle.count()))
    return "model";
  return "busy";
}

async function untilStep(page, steps, ms = 45_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const step = await stepShown(page);
    if (steps.includes(step)) return step;
    if (Date.now() > deadline)
      throw new Error(`the wizard stays at "${step}", not ${steps}`);
    await page.waitForTimeout(100);
  }
}

export default {
  name: "onboarding-local",
  // 5: a failed complete lets the wizard go at rest.
  fixed: [5],
  // A run is long (install, download, tries): seed 5 drives every step
  // besides, so CI runs one more only.
  ci: [1],
  backendEnv: { VELMAR_DEVBACKEND_ONBOARDING: "pending" },
  async open({ page }) {
    await heading(page, "Choose how to use AI").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    Object.assign(ctx, { tries: 0, cancels: 0, loadNow: false, since: 0 });
    ctx.model = MODELS[Math.floor(ctx.rng() * MODELS.length)];
    await wizard(page).getByRole("button", { name: "Set up local AI" }).click();
    await heading(page, "Choose a model").waitFor();
    await wizard(page)
      .getByRole("textbox", { name: "Model tag" })
      .fill(ctx.model);
    for (;;) {
      // The log's length when this try began: a failure before it was seen
      // and tried again.
      ctx.since = (await ctx.log()).length;
      await ctx.twice(
        wizard(page).getByRole("button", { name: "Download & set up" }),
      );
      ctx.tries += 1;
      if (ctx.cancels === 0 && ctx.rng() < 0.4) {
        const downloading = heading(page, `Downloading ${ctx.model}…`);
        const seen = await downloading
          .waitFor({ timeout: 15_000 })
          .then(() => true)
          .catch(() => false);
        if (seen) {
          await ctx.pause(600);
          const cancel = wizard(page).getByRole("button", { name: "Cancel" });
          if (await downloading.count()) {
            await cancel.click().catch(() => {});
            ctx.cancels += 1;
          }
        }
      }
      const step = await untilStep(page, ["done", "error", "model"]);
      if (step === "done" || ctx.tries === TRIES) break;
      if (step === "error")
        await wizard(page).getByRole("button", { name: "Try again" }).click();
      await heading(page, "Choose a model").waitFor();
    }
    if ((await stepShown(page)) === "done") {
      ctx.loadNow = ctx.rng() < 0.6;
      const name = ctx.loadNow ? "Load now" : "Skip for now";
      await ctx.twice(wizard(page).getByRole("button", { name }));
      // The transcription model's download, then the setup is stored as done.
      for (let i = 0; i < 300; i++) {
        const busy = await wizard(page)
          .getByRole("button", { name: "Loading…" })
          .count()
          .catch(() => 0);
        if (!busy) break;
        await page.waitForTimeout(100);
      }
    }
    const tries = (n) => n <= ctx.tries;
    // A step's failure shows on the wizard's error step, unless the user
    // tried again after it (or cancelled the try).
    const failure = {
      where: wizard,
      moot: (log, last) => log.indexOf(last) < ctx.since || ctx.cancels > 0,
    };
    ctx.intent("install", "POST", "/engine/install", tries, failure);
    ctx.intent("download", "POST", "/engine/pull", tries, failure);
    ctx.intent("use the model", "POST", "/engine/select-model", tries, failure);
    ctx.intent("verify", "POST", "/config/llm/test", tries, failure);
    // One save of every group per try; a failed one stops the setup.
    for (const path of GROUPS)
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= ctx.tries, {
        ...failure,
        text: /wasn't saved/,
      });
    // Cancel leaves the wizard at the model choice; the download's own status
    // tells if the cancel did not land.
    ctx.intent(
      "cancel",
      "POST",
      "/engine/pull/cancel",
      (n) => n <= ctx.cancels,
      {
        moot: () => true,
      },
    );
    // Keeping the AI loaded is a side errand of "Load now": its failure
    // leaves the model to load on first use, and shows nothing.
    ctx.intent("warm", "POST", "/engine/warm", (n) => n === +ctx.loadNow, {
      moot: () => true,
    });
    ctx.intent(
      "speech model",
      "POST",
      "/models/download",
      (n) => (ctx.loadNow ? n <= 1 : n === 0),
      { where: wizard },
    );
    // A failed complete is let go by design: the setup stays done for this
    // page's life and comes again on the next start.
    ctx.intent(
      "complete",
      "POST",
      "/config/onboarding/complete",
      (n) => n <= 1,
      { moot: () => true },
    );
  },
  async checkBefore(ctx) {
    const { page } = ctx;
    const step = await stepShown(page);
    const engine = await ctx.direct("GET", "/engine/status");
    const llm = await ctx.direct("GET", "/config/llm");
    if (step === "done" || step === "gone") {
      // What the setup did reached the stand-in.
      assert.ok(engine.installed && engine.running, "the engine runs");
      assert.ok(
        engine.models.includes(tagged(ctx.model)),
        `${ctx.model} is downloaded: ${engine.models}`,
      );
      assert.equal(engine.active_model, tagged(ctx.model), "the model in use");
      assert.deepEqual(
        [llm.provider, llm.managed_local, llm.model],
        ["ollama", true, ctx.model],
        "the local provider and its model are stored",
      );
    }
    if (step === "done")
      assert.match(
        await page.getByTestId("done-model").innerText(),
        new RegExp(`^${ctx.model.replace(/\./g, "\\.")} is installed`),
      );
    if (step === "error")
      assert.ok(ctx.tries === TRIES, "an error shown while tries were left");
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
      assert.equal(await wizard(ctx.page).count(), 0, "no setup once done");
      return;
    }
    // A complete that failed lets the setup go for this page's life only: at
    // rest the wizard is gone, after the reload it is back.
    const completes = (await ctx.log()).filter(
      (e) => e.path === "/config/onboarding/complete",
    );
    if (ctx.phase === "rest" && completes.at(-1)?.fault) {
      assert.equal(await wizard(ctx.page).count(), 0, "the setup was let go");
      return;
    }
    await wizard(ctx.page).waitFor({ timeout: 3000 });
  },
  // The provider's model list and its client's update check run by themselves.
  ignore: [/^POST \/config\/llm\/client\/[a-z_]+\/check-update$/],
};
