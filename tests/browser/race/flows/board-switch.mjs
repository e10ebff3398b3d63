// Switching away mid-action: "Edit args" or "Review args" asked for, then,
// before the dialog is there, another card's "Edit" opened and cancelled, or
// the dialog cancelled as soon as it shows. Nothing opens afterwards.
import assert from "node:assert/strict";
import { boardMatches, card, dblclickOn, nextRefresh } from "./board.mjs";

/** Cancels the review if it is there, else opens and cancels another card's edit. */
async function switchAway(ctx, other) {
  const { page } = ctx;
  const review = page.getByTestId("review-dialog");
  if (await review.isVisible()) {
    await review.getByRole("button", { name: "Cancel" }).click();
    return;
  }
  const edit = card(page, other).getByRole("button", {
    name: "Edit",
    exact: true,
  });
  if (!(await edit.isVisible())) return;
  // The review may open just now, over the card: then it is the one to cancel.
  const clicked = await edit.click({ timeout: 1500 }).then(
    () => true,
    () => false,
  );
  if (!clicked) {
    await review.getByRole("button", { name: "Cancel" }).click();
    return;
  }
  const dialog = page.getByTestId("edit-task-dialog");
  await dialog.waitFor();
  await ctx.pause(800);
  await dialog.getByRole("button", { name: "Cancel" }).click();
}

export default {
  name: "board-switch",
  async open({ page }) {
    await card(page, "t-101").waitFor();
  },
  async run(ctx) {
    if (await dblclickOn(ctx.page, "t-102", "Edit args")) {
      await ctx.pause(500);
      await switchAway(ctx, "t-107");
    }
    await ctx.pause(300);
    if (await dblclickOn(ctx.page, "t-106", "Review args")) {
      ctx.intent("draft", "POST", "/tasks/t-106/prepare");
      await ctx.pause(700);
      await switchAway(ctx, "t-101");
    }
  },
  async checkBefore(ctx) {
    assert.equal(
      await ctx.page.getByTestId("review-dialog").count(),
      0,
      "a review opened late",
    );
    assert.equal(
      await ctx.page.getByTestId("edit-task-dialog").count(),
      0,
      "an edit stayed",
    );
    await boardMatches(ctx, "(before)");
  },
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  check: boardMatches,
};
