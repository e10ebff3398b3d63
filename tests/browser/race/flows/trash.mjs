// Trash: opened under trouble (its first load may fail), a restore clicked
// twice, a permanent delete confirmed twice.
import assert from "node:assert/strict";
import { lastRead } from "../runner.mjs";

const screen = (page) => page.getByTestId("trash-screen");
const rows = (page) =>
  screen(page).getByRole("region", { name: "Trashed sessions" }).locator("li");

async function openTrash(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Trash" }).click();
  await screen(page).waitFor();
}

async function retentionShownWrongly(ctx) {
  const days = (await ctx.direct("GET", "/sessions/trash")).retention_days;
  const text = await screen(ctx.page)
    .getByText(/^Auto-removed after/)
    .allInnerTexts();
  return text.some(
    (t) => t !== `Auto-removed after ${days} day${days === 1 ? "" : "s"}`,
  );
}

export default {
  name: "trash",
  // Seed 3 once sent a restore twice for one intent.
  // Seed 15 once showed a second Restore's "not in the trash" (the row stayed until the re-read).
  fixed: [3, 15],
  async open(ctx) {
    // Two sessions in the trash besides the seeded one.
    const { sessions } = await ctx.direct("GET", "/sessions");
    await ctx.direct("DELETE", `/sessions/${sessions[1].id}`);
    await ctx.direct("DELETE", `/sessions/${sessions[2].id}`);
  },
  async run(ctx) {
    const { page } = ctx;
    await openTrash(page);
    // A first read that failed leaves nothing to click (the error is checked).
    const listed = await rows(page)
      .first()
      .waitFor()
      .then(() => true)
      .catch(() => false);
    if (!listed) return;
    const first = await rows(page).first().getAttribute("data-trashed");
    await ctx.twice(
      rows(page).first().getByRole("button", { name: "Restore" }),
    );
    // A second click is a second intent only once the first has failed (the row stays).
    ctx.intent(
      "restore",
      "POST",
      `/sessions/${first}/restore`,
      (n, hits) => n === 1 || (n === 2 && hits[0].fault?.kind === "status"),
      { where: screen },
    );
    await ctx.pause(500);
    const last = rows(page)
      .filter({ hasNot: page.locator(`[data-trashed="${first}"]`) })
      .last();
    const other = await last.getAttribute("data-trashed");
    if (other && other !== first) {
      await last.getByRole("button", { name: "Delete permanently" }).click();
      await ctx.twice(
        page
          .getByRole("dialog")
          .getByRole("button", { name: "Delete permanently", exact: true }),
      );
      ctx.intent("delete", "DELETE", `/sessions/trash/${other}`, 1, {
        where: screen,
      });
    }
  },
  async reread({ page }) {
    await page.getByRole("button", { name: "Done" }).click();
    await openTrash(page);
  },
  async check(ctx) {
    let held = (await ctx.direct("GET", "/sessions/trash")).trash;
    // At rest, a trash whose last read failed says so and shows the newest
    // answer it read.
    const read = lastRead(ctx, "/sessions/trash");
    if (ctx.phase === "rest" && read.failed) {
      assert.ok(
        await screen(ctx.page).getByText(read.failed).count(),
        `the trash's failed read (${read.failed}) is shown`,
      );
      held = read.body?.trash ?? [];
    }
    const shown = await rows(ctx.page).evaluateAll((li) =>
      li.map((x) => x.dataset.trashed),
    );
    assert.deepEqual(
      shown,
      held.map((t) => t.id),
      "the trashed sessions shown are the stand-in's",
    );
    if (ctx.phase === "rest" && read.failed && !read.body) return;
    assert.equal(
      await retentionShownWrongly(ctx),
      false,
      "the retention shown is the stand-in's",
    );
  },
  empties: [
    {
      text: "Nothing here. Deleted sessions land in the Trash",
      has: async (ctx) =>
        (await ctx.direct("GET", "/sessions/trash")).trash.length > 0,
    },
    {
      // A retention not read is not "never".
      text: "Auto-removed after never",
      has: async (ctx) =>
        (await ctx.direct("GET", "/sessions/trash")).retention_days > 0,
    },
  ],
};
