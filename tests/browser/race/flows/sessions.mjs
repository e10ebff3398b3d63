// Sessions: a rename, then a trash while the rename's answer and the list's
// reload are still out; Summarize clicked twice, then another session opened
// while the summary runs.
import assert from "node:assert/strict";
import { nav } from "../../harness.mjs";

const list = (page) =>
  page.getByRole("complementary", { name: "Saved sessions" });
const detail = (page) => page.getByTestId("session-detail");

export async function openSessions(page) {
  await nav(page, "Sessions").click();
  await list(page)
    .getByRole("button", { name: "Roadmap review", exact: true })
    .waitFor();
}

export default {
  name: "sessions",
  // Seed 3 once showed one session's failed summary on another.
  // Seed 58 once left the model banner over the header.
  fixed: [3, 58],
  async open({ page }) {
    await openSessions(page);
  },
  async run(ctx) {
    const { page } = ctx;
    const label = `Contract ${ctx.seed}`;
    ctx.typed = label;
    const id = (await ctx.direct("GET", "/sessions")).sessions.map((s) => s.id);
    const [roadmap, vendor] = id;
    await list(page)
      .getByRole("button", { name: "Rename Vendor sync" })
      .click();
    await page.getByRole("textbox", { name: "Session name" }).fill(label);
    await page.keyboard.press("Enter");
    ctx.intent("rename", "POST", `/sessions/${vendor}/label`, 1, {
      where: list,
    });
    await ctx.pause(300);
    await list(page)
      .getByRole("button", { name: "Move 20250102-030405 to Trash" })
      .click();
    await ctx.twice(
      page.getByRole("button", { name: "Move to Trash", exact: true }).last(),
    );
    ctx.intent("trash", "DELETE", "/sessions/20250102-030405", 1, {
      where: list,
    });
    await ctx.pause(300);
    await list(page)
      .getByRole("button", { name: "Roadmap review", exact: true })
      .click();
    await ctx.twice(
      detail(page).getByRole("button", { name: /Summarize|Re-summarize/ }),
    );
    // Its failure shows on its session, when that session is the one open
    // (a model that can't run is said once, in the banner over every screen).
    ctx.intent("summarize", "POST", `/sessions/${roadmap}/summarize`, 1, {
      where: (p) => p.locator('[data-testid="session-detail"], [role="alert"]'),
      moot: async () =>
        !(await detail(page)
          .getByRole("heading")
          .first()
          .innerText()
          .then((t) => t.includes("Roadmap review"))
          .catch(() => false)),
    });
    await ctx.pause(600);
    // Another session, while the summary may still run.
    await list(page)
      .locator("li")
      .filter({ hasText: ctx.seed % 2 ? label : "Vendor sync" })
      .first()
      .getByRole("button")
      .first()
      .click()
      .catch(() => {});
    ctx.vendor = vendor;
    ctx.roadmap = roadmap;
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSessions(page);
  },
  async check(ctx) {
    const { page } = ctx;
    const held = (await ctx.direct("GET", "/sessions")).sessions;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const faulted = (path) =>
      log.some((e) => e.path === path && e.method !== "GET" && e.fault);
    assert.equal(
      await list(page).locator("li").count(),
      held.length,
      "one row per stand-in session",
    );
    for (const s of held) {
      if (s.label) {
        await list(page)
          .getByRole("button", { name: s.label, exact: true })
          .waitFor({ timeout: 3000 });
      }
    }
    assert.equal(
      await list(page)
        .getByRole("button", { name: "20250102-030405", exact: true })
        .count(),
      held.some((s) => s.id === "20250102-030405") ? 1 : 0,
      "the trashed session is listed exactly when the stand-in still has it",
    );
    if (!faulted(`/sessions/${ctx.vendor}/label`)) {
      assert.equal(
        held.find((s) => s.id === ctx.vendor).label,
        ctx.typed,
        "the typed label was saved",
      );
    }
    // The session shown shows its own summary state, not another's.
    const shown = await detail(page)
      .getByRole("heading")
      .first()
      .innerText()
      .catch(() => "");
    const current = held.find((s) =>
      shown.includes(s.label ?? s.meeting ?? s.id),
    );
    if (current && current.id !== ctx.roadmap) {
      const button = detail(page)
        .getByRole("region", { name: "Summary" })
        .getByRole("button")
        .first();
      assert.equal(
        (await button.innerText()).trim(),
        current.summary ? "Re-summarize" : "Summarize",
        "another session's summary state",
      );
      assert.equal(
        await page.getByText(/Couldn't summarize/).count(),
        0,
        "another session's summary error",
      );
    }
  },
  empties: [
    {
      text: "No saved sessions yet.",
      has: async (ctx) =>
        (await ctx.direct("GET", "/sessions")).sessions.length > 0,
    },
  ],
};
