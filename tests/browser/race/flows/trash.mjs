// Trash: opened under trouble (its first load may fail), a restore clicked
// twice, a permanent delete confirmed twice.
import assert from "node:assert/strict";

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
  async open(ctx) {
    // Two sessions in the trash besides the seeded one.
    const { sessions } = await ctx.direct("GET", "/sessions");
    await ctx.direct("DELETE", `/sessions/${sessions[1].id}`);
    await ctx.direct("DELETE", `/sessions/${sessions[2].id}`);
  },
  async run(ctx) {
    const { page } = ctx;
    await openTrash(page);
    ctx.before = await retentionShownWrongly(ctx);
    await rows(page).first().waitFor();
    const first = await rows(page).first().getAttribute("data-trashed");
    await ctx.twice(
      rows(page).first().getByRole("button", { name: "Restore" }),
    );
    ctx.intent("restore", "POST", `/sessions/${first}/restore`);
    await ctx.pause(500);
    const last = rows(page)
      .filter({ hasNot: page.locator(`[data-trashed="${first}"]`) })
      .last();
    const other = await last.getAttribute("data-trashed");
    if (other && other !== first) {
      await last.getByRole("button", { name: "Delete permanently" }).click();
      await ctx.twice(
        page
          .getByRole("button", { name: "Delete permanently", exact: true })
          .last(),
      );
      ctx.intent("delete", "DELETE", `/sessions/trash/${other}`);
    }
  },
  async reread({ page }) {
    await page.getByRole("button", { name: "Done" }).click();
    await openTrash(page);
  },
  async check(ctx) {
    const held = (await ctx.direct("GET", "/sessions/trash")).trash.map(
      (t) => t.id,
    );
    const shown = await rows(ctx.page).evaluateAll((li) =>
      li.map((x) => x.dataset.trashed),
    );
    assert.deepEqual(
      shown,
      held,
      "the trashed sessions shown are the stand-in's",
    );
    assert.equal(
      await retentionShownWrongly(ctx),
      false,
      "the retention shown after the re-read",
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
