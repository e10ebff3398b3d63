// AI Provider: providers picked in quick succession, a base URL typed while
// the model list and the saves run, "Test connection" clicked twice, a switch
// of section during the check and back.
import assert from "node:assert/strict";
import { nav, openSettings, pick } from "../../harness.mjs";
import { GROUPS } from "./settings.mjs";
import { once } from "../runner.mjs";

const LABELS = {
  codex: "ChatGPT — Codex",
  claude_cli: "Claude — Claude Code",
  local: "Local (built-in) — no setup",
  ollama: "Local (Ollama)",
  openai_compatible: "OpenAI-compatible",
};
const shownId = (llm) =>
  llm.provider === "ollama" && llm.managed_local ? "local" : llm.provider;

const combo = (page) => page.getByRole("combobox", { name: "Provider" });

export default {
  name: "provider",
  fixed: [],
  async open(ctx) {
    await openSettings(ctx.page, "AI Provider");
    await combo(ctx.page).filter({ hasText: LABELS.codex }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const order = ["openai_compatible", "claude_cli", "ollama", "codex"];
    const picks = 1 + Math.floor(ctx.rng() * 3);
    let edits = 0;
    ctx.picked = "codex";
    for (let i = 0; i < picks; i++) {
      const id = order[Math.floor(ctx.rng() * order.length)];
      if (id === ctx.picked) continue;
      await pick(page, "Provider", LABELS[id]);
      ctx.picked = id;
      edits += 1;
      await ctx.pause(250);
    }
    if (ctx.picked === "openai_compatible") {
      ctx.baseUrl = `http://localhost:${8000 + ctx.seed}/v1`;
      const base = page.getByRole("textbox", { name: "Base URL" });
      await base.fill(ctx.baseUrl);
      await base.press("Enter");
      edits += 1;
    }
    await ctx.pause(300);
    await ctx.twice(page.getByRole("button", { name: "Test connection" }));
    ctx.intent("test", "POST", "/config/llm/check", once);
    await ctx.pause(500);
    if (ctx.rng() < 0.5) {
      await openSettings(page, "Recording & Storage");
      await ctx.pause(400);
      await openSettings(page, "AI Provider");
    }
    // One save per edit at most (and the test's own), each group once per save.
    const failure = {
      where: (p) => p.getByTestId("settings-save-status"),
      text: /^Save failed$/,
    };
    ctx.intent(
      "save provider",
      "PUT",
      "/config/llm",
      (n) => n >= 1 && n <= edits + 2,
      failure,
    );
    for (const path of GROUPS.filter((g) => g !== "/config/llm")) {
      ctx.intent(`save ${path}`, "PUT", path, (n) => n <= edits + 1, failure);
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    await combo(ctx.page)
      .filter({ hasText: LABELS[ctx.picked] })
      .waitFor({ timeout: 1000 });
    const status = (
      await ctx.page.getByTestId("settings-save-status").textContent()
    ).trim();
    const putFailed = log.some((e) => e.method === "PUT" && e.fault);
    if (status === "Save failed")
      assert.ok(putFailed, "a save failed with no fault injected");
    // What was picked and typed reached the stand-in, unless the screen
    // says the save that would have written it failed.
    const puts = log.filter((e) => e.method === "PUT");
    const lastLlm = puts.filter((e) => e.path === "/config/llm").at(-1);
    const unsaved =
      status === "Save failed" &&
      puts.some((e) => e.fault && e.n >= (lastLlm?.n ?? -1));
    if (!unsaved) {
      const llm = await ctx.direct("GET", "/config/llm");
      assert.equal(
        shownId(llm),
        ctx.picked,
        "the picked provider reached the stand-in",
      );
      if (ctx.baseUrl)
        assert.equal(
          llm.base_url,
          ctx.baseUrl,
          "the typed base URL reached the stand-in",
        );
    }
    // Check steps marked passed mean the check ran: its request was sent.
    const steps = await ctx.page
      .getByTestId("check-steps")
      .innerText()
      .catch(() => "");
    if (/Reach the provider|Get an answer/.test(steps)) {
      assert.ok(
        // The page's own requests: one sent just as the trouble ended is not in the stand-in's log.
        ctx.shell.sent.some((t) => t.path === "/config/llm/check"),
        `check steps shown without a check: ${steps.replace(/\s+/g, " ")}; ${log
          .filter((e) => e.method !== "GET")
          .map((e) => `${e.method} ${e.path}${e.fault ? " (fault)" : ""}`)
          .join(", ")}`,
      );
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Settings").click();
    await page.getByRole("heading", { name: "AI Provider" }).first().waitFor();
  },
  async check(ctx) {
    const llm = await ctx.direct("GET", "/config/llm");
    await combo(ctx.page)
      .filter({ hasText: LABELS[shownId(llm)] ?? llm.provider })
      .waitFor({ timeout: 2000 });
    assert.equal(await ctx.page.getByTestId("group-load-error").count(), 0);
  },
  // "Save failed" is checked against the faults above; a check step marked
  // "Failed" carries its reason in its detail and in "Check stopped: …".
  allowErrors: [/^Save failed$/, /^Failed$/],
  // A client's panel, shown again, checks for its updates by itself when the last check failed.
  ignore: [/^POST \/config\/llm\/client\/[a-z_]+\/check-update$/],
};
