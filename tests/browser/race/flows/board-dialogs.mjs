// The board's dialogs: an edit saved with a double click, "Edit args"
// double-clicked while the tool schema is slow and its form saved, a draft
// asked for, rebuilt and cancelled at once.
import assert from "node:assert/strict";
import { eventually } from "../../harness.mjs";
import {
  boardMatches,
  card,
  dblclickOn,
  nextRefresh,
  SEEDED_ERRORS,
} from "./board.mjs";

/** Whether the chaos log shows an injected failure of that request. */
async function faulted(ctx, method, path) {
  const { log } = await ctx.direct("GET", "/dev/chaos");
  return log.some((e) => e.method === method && e.path === path && e.fault);
}

/** Waits until the dialog is gone or shows its error; closes it in the second case. */
async function settle(dialog) {
  await eventually(
    async () =>
      !(await dialog.isVisible()) ||
      (await dialog
        .getByRole("alert")
        .isVisible()
        .catch(() => false)),
    "the dialog to close or say why not",
    10_000,
  );
  if (await dialog.isVisible())
    await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
}

export default {
  name: "board-dialogs",
  async open({ page }) {
    await card(page, "t-101").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    // The edit dialog, Save double-clicked.
    if (await card(page, "t-101").isVisible()) {
      await card(page, "t-101")
        .getByRole("button", { name: "Edit", exact: true })
        .click();
      const edit = page.getByTestId("edit-task-dialog");
      ctx.task = `Send the revised budget, take ${ctx.seed}`;
      await edit.getByLabel("Task").fill(ctx.task);
      await edit.getByRole("button", { name: "Save" }).dblclick();
      ctx.intent("edit", "PATCH", "/tasks/t-101");
      await settle(edit);
    }
    // "Edit args" double-clicked while the schema is on its way; the text typed, then saved.
    const review = page.getByTestId("review-dialog");
    if (await dblclickOn(page, "t-105", "Edit args")) {
      await review.waitFor();
      ctx.text = `The demo moved to Thursday (${ctx.seed})`;
      if (await review.getByTestId("review-form").isVisible()) {
        await review.getByLabel("text *").fill(ctx.text);
      } else {
        await review
          .getByLabel("Arguments (JSON)")
          .fill(JSON.stringify({ channel: "#team", text: ctx.text }));
      }
      await ctx.pause(600);
      await review.getByRole("button", { name: "Save" }).dblclick();
      ctx.intent("edit args", "PATCH", "/tasks/t-105");
      await settle(review);
    }
    // A draft, then "Rebuild with AI" and Cancel at once: nothing opens afterwards.
    let drafts = 0;
    if (await dblclickOn(page, "t-106", "Review args")) {
      drafts = 1;
      const shown = await eventually(
        async () =>
          (await review.isVisible()) ||
          (await page
            .getByTestId("board-error")
            .isVisible()
            .catch(() => false))
            ? true
            : false,
        "the draft or its failure",
        10_000,
      );
      if (shown && (await review.isVisible())) {
        const rebuild = review.getByRole("button", { name: "Rebuild with AI" });
        if (await rebuild.isEnabled()) {
          await rebuild.click();
          drafts = 2;
        }
        await ctx.pause(300);
        await review.getByRole("button", { name: "Cancel" }).click();
      }
    }
    if (drafts) ctx.intent("draft", "POST", "/tasks/t-106/prepare", drafts);
  },
  async checkBefore(ctx) {
    assert.equal(
      await ctx.page.getByTestId("review-dialog").count(),
      0,
      "no review reopened",
    );
    assert.equal(
      await ctx.page.getByTestId("edit-task-dialog").count(),
      0,
      "no edit reopened",
    );
    await boardMatches(ctx, "(before)");
  },
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  async check(ctx) {
    await boardMatches(ctx);
    const tasks = (await ctx.direct("GET", "/tasks")).tasks;
    const t101 = tasks.find((t) => t.id === "t-101");
    if (ctx.task && !(await faulted(ctx, "PATCH", "/tasks/t-101"))) {
      assert.equal(t101.task, ctx.task, "the edited text reached the stand-in");
    }
    const t105 = tasks.find((t) => t.id === "t-105");
    if (ctx.text && !(await faulted(ctx, "PATCH", "/tasks/t-105"))) {
      assert.equal(
        t105.tool_arguments.text,
        ctx.text,
        "the typed argument reached the stand-in",
      );
    }
    const shown = await card(ctx.page, "t-101")
      .locator("p")
      .first()
      .innerText();
    assert.equal(shown, t101.task, "the card shows the stand-in's text");
  },
  allowErrors: SEEDED_ERRORS,
};
