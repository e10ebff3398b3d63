// Two intents on one card: Unapprove (or Delete) of an approved card, then
// Execute on it at once, while the status change is on its way. Execute must
// wait for its card's status change: nothing may run for a card that is no
// longer approved.
import assert from "node:assert/strict";
import { boardMatches, card, nextRefresh, SEEDED_ERRORS } from "./board.mjs";

const TASK = "t-102";

export default {
  name: "board-conflict",
  async open({ page }) {
    await card(page, TASK).waitFor();
  },
  async run(ctx) {
    const { page, shell } = ctx;
    ctx.move = ctx.rng() < 0.5 ? "Unapprove" : "Delete";
    await card(page, TASK)
      .getByRole("button", { name: ctx.move, exact: true })
      .click();
    ctx.intent(ctx.move, "POST", `/tasks/${TASK}/status`, 1, {
      where: (p) =>
        p.locator(
          `[data-task-id="${TASK}"], [data-testid="board-read-error"], [role="alert"]`,
        ),
    });
    await ctx.pause(100);
    const moving = [...shell.open].some(
      (t) => t.method === "POST" && t.path === `/tasks/${TASK}/status`,
    );
    const execute = card(page, TASK).getByRole("button", {
      name: "Execute",
      exact: true,
    });
    const clicked = await execute
      .click({ timeout: 300 })
      .then(() => true)
      .catch(() => false);
    // While the status change is on its way, Execute sends nothing.
    ctx.intent("execute", "POST", `/tasks/${TASK}/execute`, (n) =>
      moving ? n === 0 : n <= (clicked ? 1 : 0),
    );
  },
  async checkBefore(ctx) {
    const t = (await ctx.direct("GET", "/tasks")).tasks.find(
      (x) => x.id === TASK,
    );
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const ran = log.some(
      (e) => e.path === `/tasks/${TASK}/execute` && e.applied !== null,
    );
    // A deleted card leaves the board's list for the trash.
    const status = t?.status ?? "rejected";
    assert.ok(
      !(ran && ["pending", "rejected"].includes(status)),
      `the card ran while it was being moved (now ${status})`,
    );
  },
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  check: boardMatches,
  allowErrors: SEEDED_ERRORS,
};
