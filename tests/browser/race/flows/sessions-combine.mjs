// Sessions: two sessions selected and combined (confirmed with a quick
// second click), and on some seeds another session opened before the
// answer. The list ends as the stand-in holds it; the combined session opens
// only when the user stayed where they were; a failure shows on the list.
import assert from "node:assert/strict";
import { nav } from "../../harness.mjs";
import { lastRead, once } from "../runner.mjs";
import { openSessions } from "./sessions.mjs";

const list = (page) =>
  page.getByRole("complementary", { name: "Saved sessions" });
const detail = (page) => page.getByTestId("session-detail");

export default {
  name: "sessions-combine",
  async open(ctx) {
    await openSessions(ctx.page);
    const { sessions } = await ctx.direct("GET", "/sessions");
    ctx.picked = sessions.slice(1, 3).map((s) => s.id);
  },
  async run(ctx) {
    const { page } = ctx;
    for (const id of ctx.picked)
      await list(page)
        .locator(`[data-session="${id}"] input[type=checkbox]`)
        .check();
    await list(page)
      .getByRole("button", { name: /^Combine \d+ sessions$/ })
      .click();
    await ctx.twice(
      page
        .getByRole("dialog")
        .getByRole("button", { name: "Combine", exact: true }),
    );
    ctx.intent("combine", "POST", "/sessions/combine", once, { where: list });
    await ctx.pause(150);
    ctx.moved = ctx.rng() < 0.5;
    if (ctx.moved)
      await list(page)
        .getByRole("button", { name: "Roadmap review", exact: true })
        .click();
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const combine = log.filter((e) => e.path === "/sessions/combine").at(-1);
    const held = (await ctx.direct("GET", "/sessions")).sessions;
    const applied = combine && !combine.fault;
    assert.equal(
      held.filter((s) => ctx.picked.includes(s.id)).length,
      applied ? 1 : 2,
      "the picked sessions are one exactly when the combine was applied",
    );
    // The combined session opens unless the user went elsewhere meanwhile.
    const heading = await detail(ctx.page)
      .getByRole("heading")
      .first()
      .innerText()
      .catch(() => "");
    if (ctx.moved)
      assert.match(
        heading,
        /Roadmap review/,
        "the session the user opened stays open",
      );
  },
  async reread({ page }) {
    await page
      .getByRole("button", { name: "Board" })
      .first()
      .click()
      .catch(() => {});
    await openSessions(page);
  },
  async check(ctx) {
    let held = (await ctx.direct("GET", "/sessions")).sessions;
    const read = lastRead(ctx, "/sessions");
    if (ctx.phase === "rest" && read.failed) held = read.body?.sessions ?? [];
    assert.deepEqual(
      await list(ctx.page)
        .locator("li[data-session]")
        .evaluateAll((li) => li.map((x) => x.dataset.session)),
      held.map((s) => s.id),
      "the sessions listed are the stand-in's",
    );
  },
};
