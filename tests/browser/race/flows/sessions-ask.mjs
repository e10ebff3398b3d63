// Sessions → Ask: a question asked about one session, then, while it is
// answered, another session opened (the answer or its failure belongs to the
// first), or "Stop answering" clicked. The thread shows the stand-in's
// questions; nothing of the first session's question lands on another.
import assert from "node:assert/strict";
import { once } from "../runner.mjs";
import { openSessions } from "./sessions.mjs";

const list = (page) =>
  page.getByRole("complementary", { name: "Saved sessions" });
const detail = (page) => page.getByTestId("session-detail");
const askRegion = (page) => detail(page).getByRole("region", { name: "Ask" });
const openOne = async (page, name) => {
  await list(page).getByRole("button", { name, exact: true }).click();
  await detail(page).getByRole("heading", { name }).first().waitFor();
};

/** The session the detail shows, by its heading. */
async function shownSession(ctx) {
  const heading = await detail(ctx.page)
    .getByRole("heading")
    .first()
    .innerText()
    .catch(() => "");
  return heading.includes("Roadmap review") ? ctx.roadmap : ctx.other;
}

export default {
  name: "sessions-ask",
  // Seed 4 clears the thread (the other CI seeds leave or stop).
  fixed: [4],
  async open(ctx) {
    const { sessions } = await ctx.direct("GET", "/sessions");
    ctx.roadmap = sessions.find((s) => s.meeting === "Roadmap review").id;
    ctx.other = sessions.find((s) => s.meeting === "Vendor sync")?.id;
    await openSessions(ctx.page);
    await openOne(ctx.page, "Roadmap review");
  },
  async run(ctx) {
    const { page } = ctx;
    ctx.question = `When is the launch? (${ctx.seed})`;
    const field = askRegion(page).getByRole("textbox", { name: "Question" });
    await field.fill(ctx.question);
    await field.press("Enter");
    ctx.intent("ask", "POST", `/sessions/${ctx.roadmap}/ask`, 1, {
      // Shown on its session, when that session is the one open (a model
      // that can't run is said in the banner over every screen).
      where: (p) => p.locator('[data-testid="session-detail"], [role="alert"]'),
      moot: async (log) =>
        (await shownSession(ctx)) !== ctx.roadmap ||
        log.some((e) => e.path === "/sessions/ask/cancel"),
    });
    await ctx.pause(400);
    const choice = ctx.rng();
    if (choice < 0.4 && ctx.other) {
      await openOne(page, "Vendor sync");
    } else if (choice < 0.7) {
      const stop = askRegion(page).getByRole("button", {
        name: "Stop answering",
      });
      if (await stop.isVisible()) {
        await stop.click();
        ctx.intent("stop", "POST", "/sessions/ask/cancel", 1);
      }
    } else {
      // Answered (or failed): the thread cleared.
      await askRegion(page)
        .getByTestId("ask-pending")
        .waitFor({ state: "detached", timeout: 20_000 });
      const clear = askRegion(page).getByRole("button", { name: "Clear" });
      if (await clear.isVisible()) {
        await clear.click();
        await ctx.twice(
          page.getByRole("dialog").getByRole("button", { name: "Clear" }),
        );
        ctx.intent("clear", "DELETE", `/sessions/${ctx.roadmap}/ask`, once, {
          where: askRegion,
        });
      }
    }
  },
  async checkBefore(ctx) {
    const { page } = ctx;
    if ((await shownSession(ctx)) !== ctx.roadmap) {
      // Another session: nothing of the first one's question here.
      assert.equal(
        await askRegion(page)
          .getByRole("textbox", { name: "Question" })
          .inputValue(),
        "",
        "another session's question put in this one's field",
      );
      assert.equal(
        await askRegion(page)
          .getByText(/Couldn't answer/)
          .count(),
        0,
        "another session's failed answer shown here",
      );
      assert.equal(
        await askRegion(page).getByText(ctx.question).count(),
        0,
        "another session's question shown in this one's thread",
      );
    }
  },
  async reread({ page }) {
    await openOne(page, "Roadmap review");
  },
  async check(ctx) {
    const { page } = ctx;
    if (ctx.phase === "rest" && (await shownSession(ctx)) !== ctx.roadmap)
      return; // checked above: the thread shown is another session's
    const held = (await ctx.direct("GET", "/sessions")).sessions
      .find((x) => x.id === ctx.roadmap)
      .ask.map((e) => e.question);
    const shown = await askRegion(page)
      .getByTestId("ask-thread")
      .locator("li:not([data-testid='ask-pending']) > p.font-medium")
      .allInnerTexts();
    assert.deepEqual(
      shown.map((t) => t.trim()),
      held,
      "the thread shows the stand-in's questions",
    );
    assert.equal(
      await askRegion(page).getByTestId("ask-pending").count(),
      0,
      "nothing still answering",
    );
  },
};
