// The board's cards: Approve, Execute and Delete double-clicked on three
// cards while the board refreshes, then a restore from Approved.
import assert from "node:assert/strict";
import { eventually } from "../../harness.mjs";

export const card = (page, id) => page.locator(`[data-task-id="${id}"]`);

const COLUMN = {
  pending: "column-pending",
  approved: "column-approved",
  failed: "column-approved",
  executed: "column-executed",
};

/** Texts of the seeded tasks that the board shows in the destructive colour. */
export const SEEDED_ERRORS = [/^execution failed$/, /^channel not found$/];

/** Double-clicks the card's button when the card shows it (a row the stand-in spoiled may not). */
export async function dblclickOn(page, id, name) {
  const button = card(page, id).getByRole("button", { name, exact: true });
  if (!(await button.isVisible())) return false;
  await button.dblclick();
  return true;
}

/** Waits for a board refresh sent after now to be answered (the board reads every 5 s). */
export async function nextRefresh(ctx) {
  const count = () =>
    ctx.shell.answered.filter((t) => t.method === "GET" && t.query === "/tasks")
      .length;
  const before = count();
  await eventually(() => count() > before, "the next board refresh", 8000);
}

/**
 * The board shows every task of the stand-in in its column with its status,
 * and nothing busy. `when` names a check made before the re-read: then a
 * board that says its last read failed may still show the older list.
 */
export async function boardMatches(ctx, when = "") {
  const { page } = ctx;
  assert.equal(
    await page.locator('[data-task-id] [aria-busy="true"]').count(),
    0,
    "busy card",
  );
  assert.equal(
    await page.getByText(/^(Running…|Preparing…)$/).count(),
    0,
    "card still running",
  );
  const said = (id) =>
    page
      .getByTestId(id)
      .innerText({ timeout: 100 })
      .catch(() => "");
  const note =
    (await said("board-read-error")) || (await said("board-unreadable"));
  // A board whose last read failed, or that could not read a row, says so;
  // it shows what it could read.
  if (note && when) return;
  const held = (await ctx.direct("GET", "/tasks")).tasks;
  const shown = await page
    .locator("[data-task-id]")
    .evaluateAll((els) =>
      els.map((e) => [
        e.dataset.taskId,
        e.dataset.status,
        e.closest("[data-testid^='column-']")?.dataset.testid,
      ]),
    );
  const byId = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);
  assert.deepEqual(
    shown.sort(byId),
    held.map((t) => [t.id, t.status, COLUMN[t.status]]).sort(byId),
    `the board shows the stand-in's tasks ${when} ${note}`.trim(),
  );
}

const empties = [
  {
    text: "No tasks yet.",
    has: async (ctx) => (await ctx.direct("GET", "/tasks")).tasks.length > 0,
  },
];

export default {
  name: "board",
  async open({ page }) {
    await card(page, "t-101").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    if (await dblclickOn(page, "t-101", "Approve")) {
      ctx.intent("approve", "POST", "/tasks/t-101/status");
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-102", "Execute")) {
      ctx.intent("execute", "POST", "/tasks/t-102/execute");
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-106", "Delete")) {
      ctx.intent("delete", "POST", "/tasks/t-106/status");
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-104", "Back to Pending")) {
      ctx.intent("back to pending", "POST", "/tasks/t-104/status");
    }
  },
  // Right after the last answer, before any refresh could mend it.
  checkBefore: (ctx) => boardMatches(ctx, "(before)"),
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  check: boardMatches,
  empties,
  allowErrors: SEEDED_ERRORS,
};
