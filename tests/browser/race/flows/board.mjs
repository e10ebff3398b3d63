// The board's cards: Approve, Execute and Delete double-clicked on three
// cards while the board refreshes, then a restore from Approved.
import assert from "node:assert/strict";
import { eventually } from "../../harness.mjs";
import { lastRead, once } from "../runner.mjs";

export const card = (page, id) => page.locator(`[data-task-id="${id}"]`);

const COLUMN = {
  pending: "column-pending",
  approved: "column-approved",
  failed: "column-approved",
  executed: "column-executed",
};

/** Texts of the seeded tasks that the board shows in the destructive colour. */
export const SEEDED_ERRORS = [/^execution failed$/, /^channel not found$/];

/**
 * Double-clicks the card's button when the card shows it (a row the stand-in
 * spoiled may not); with `ctx`, as its `twice` does (on some seeds both
 * clicks in one task of the page).
 */
export async function dblclickOn(page, id, name, ctx) {
  const button = card(page, id).getByRole("button", { name, exact: true });
  if (!(await button.isVisible())) return false;
  if (ctx) await ctx.twice(button);
  else await button.dblclick();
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

/** The buttons a card shows for its status (the board's own rule). */
function buttonsFor(t) {
  const tool = Boolean(t.suggested_tool) && t.suggested_tool !== "none";
  const args = Object.keys(t.tool_arguments ?? {}).length > 0;
  switch (t.status) {
    case "pending":
      return ["Approve", "Delete", "Edit"];
    case "approved":
      return [
        "Execute",
        ...(tool ? [args ? "Edit args" : "Review args"] : []),
        "Edit",
        "Unapprove",
        "Delete",
      ];
    case "failed":
      return [
        t.execution_result?.needs_auth ? "Sign in & retry" : "Retry",
        "Back to Pending",
        "Delete",
      ];
    case "rejected":
      return ["Restore", "Delete forever"];
    case "executed":
      return t.execution_result?.dry_run ? ["Reopen"] : [];
    default:
      return [];
  }
}

/** Everything a card shows of a task: texts, owner, badges, result, buttons. */
export function cardView(t) {
  const r = t.execution_result;
  let result = "none";
  if (t.status === "failed")
    result = `failed: ${r?.error || "Execution failed — no error detail was returned. Retry below."}`;
  else if (r) {
    const o = r.result;
    result =
      !r.dry_run && o && typeof o === "object" && !Array.isArray(o)
        ? `real: ${typeof o.headline === "string" ? o.headline : ""}`
        : `json: ${JSON.stringify(r.result ?? r, null, 2)}`;
  }
  return {
    id: t.id,
    status: t.status,
    column: COLUMN[t.status],
    task: t.task,
    meta: [t.owner ? `Owner: ${t.owner}` : "", t.suggested_action ?? ""]
      .filter(Boolean)
      .join(" · "),
    context: t.context ?? "",
    badges: [
      ...(t.tags ?? []),
      ...(t.suggested_tool && t.suggested_tool !== "none"
        ? [t.suggested_tool]
        : []),
      ...(t.status === "failed" ? ["execution failed"] : []),
    ],
    result,
    dryRun: Boolean(r?.dry_run && t.status === "executed"),
    buttons: buttonsFor(t),
  };
}

/** The cards as the page shows them, in the shape of `cardView`. */
async function shownCards(page) {
  return page.locator("[data-task-id]").evaluateAll((els) =>
    els.map((e) => {
      const text = (sel) => e.querySelector(sel)?.textContent.trim() ?? "";
      const muted = [...e.querySelectorAll(":scope > p.text-muted-foreground")];
      const badgeRow = e.querySelector(":scope > div.items-center");
      const json = text('[data-testid="task-result-json"]');
      const failed = text('[data-testid="task-result-error"]');
      const real = e.querySelector('[data-testid="task-result"]');
      return {
        id: e.dataset.taskId,
        status: e.dataset.status,
        column: e.closest("[data-testid^='column-']")?.dataset.testid,
        task: text(":scope > p.font-medium"),
        meta: muted[0]?.textContent.trim() ?? "",
        context: muted[1]?.textContent.trim() ?? "",
        badges: [...(badgeRow?.querySelectorAll("span") ?? [])].map((b) =>
          b.textContent.trim(),
        ),
        result: failed
          ? `failed: ${failed}`
          : real
            ? `real: ${real.querySelector("p.font-medium")?.textContent.trim() ?? ""}`
            : json
              ? `json: ${json}`
              : "none",
        dryRun: /dry run/.test(text(":scope > p.text-warning")),
        buttons: [...e.querySelectorAll(":scope > div.pt-1 > button")].map(
          (b) => b.textContent.trim(),
        ),
      };
    }),
  );
}

/**
 * The board shows every task of the stand-in in its column, every card as
 * its task is (texts, owner, badges, result, buttons), and nothing busy. At
 * rest, a board whose last read failed says so, with that read's fault, and
 * shows the newest answer it read.
 */
export async function boardMatches(ctx) {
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
  let held = (await ctx.direct("GET", "/tasks")).tasks;
  const read = lastRead(ctx, "/tasks");
  const spoiled = new Set();
  if (ctx.phase === "rest" && read.failed) {
    assert.ok(
      await page.getByTestId("board-read-error").getByText(read.failed).count(),
      `the board's failed read (${read.failed}) is shown`,
    );
    held = read.body?.tasks ?? [];
  } else if (ctx.phase === "rest" && read.last) {
    // A row the stand-in spoiled in the last read: the board says it could
    // not read it; its other fields are still compared.
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const entry = log
      .filter((e) => e.method === "GET" && e.path === "/tasks")
      .at(-1);
    if (entry?.fault?.kind === "row") {
      const { list, index, field } = entry.fault.where;
      if (list === "tasks")
        spoiled.add(`${read.last.body.tasks[index].id}:${field}`);
    }
  }
  const shown = (await shownCards(page)).sort(byId);
  const want = held.map(cardView).sort(byId);
  // A card whose row the stand-in spoiled in the last read shows it as the
  // stand-in holds it, or says what it could not read.
  for (const key of spoiled) {
    const [id] = key.split(":");
    const i = want.findIndex((c) => c.id === id);
    if (
      i < 0 ||
      !shown[i] ||
      JSON.stringify(shown[i]) === JSON.stringify(want[i])
    )
      continue;
    assert.ok(
      (await card(page, id).getByTestId("task-flaws").count()) +
        (await page.getByTestId("board-unreadable").count()) >
        0,
      `the board says it could not read ${key}`,
    );
    want[i] = shown[i];
  }
  assert.deepEqual(shown, want, "the board shows the stand-in's tasks");
}

const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

const empties = [
  {
    text: "No tasks yet.",
    has: async (ctx) => (await ctx.direct("GET", "/tasks")).tasks.length > 0,
  },
];

export default {
  name: "board",
  // Seeds 5 and 6: a second click after the first's answer, before the
  // board's re-read, executed (or moved) the card again. Seed 9: a failed
  // Back to Pending showed nothing.
  fixed: [5, 6, 9],
  async open({ page }) {
    await card(page, "t-101").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    if (await dblclickOn(page, "t-101", "Approve", ctx)) {
      ctx.intent("approve", "POST", "/tasks/t-101/status", once);
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-102", "Execute", ctx)) {
      ctx.intent("execute", "POST", "/tasks/t-102/execute", once);
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-106", "Delete", ctx)) {
      ctx.intent("delete", "POST", "/tasks/t-106/status", once);
    }
    await ctx.pause(400);
    if (await dblclickOn(page, "t-104", "Back to Pending", ctx)) {
      ctx.intent("back to pending", "POST", "/tasks/t-104/status", once);
    }
  },
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  check: boardMatches,
  empties,
  allowErrors: SEEDED_ERRORS,
};
