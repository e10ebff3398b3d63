// Trash: a restore, then "Empty session trash" confirmed with a quick
// second click while the list reloads. The list ends as the stand-in holds
// it; a failed emptying says so on the screen.
import assert from "node:assert/strict";
import { lastRead, once } from "../runner.mjs";

const screen = (page) => page.getByTestId("trash-screen");
const rows = (page) =>
  screen(page).getByRole("region", { name: "Trashed sessions" }).locator("li");

async function openTrash(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Trash" }).click();
  await screen(page).waitFor();
}

export default {
  name: "trash-empty",
  async open(ctx) {
    const { sessions } = await ctx.direct("GET", "/sessions");
    await ctx.direct("DELETE", `/sessions/${sessions[1].id}`);
    await ctx.direct("DELETE", `/sessions/${sessions[2].id}`);
    await openTrash(ctx.page);
    await rows(ctx.page).first().waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const first = await rows(page).first().getAttribute("data-trashed");
    await ctx.twice(
      rows(page).first().getByRole("button", { name: "Restore" }),
    );
    ctx.intent("restore", "POST", `/sessions/${first}/restore`, once, {
      where: screen,
    });
    await ctx.pause(300);
    const empty = screen(page).getByRole("button", {
      name: "Empty session trash",
    });
    if (await empty.isEnabled()) {
      await empty.click();
      await ctx.twice(
        page.getByRole("dialog").getByRole("button", { name: "Delete all" }),
      );
      ctx.intent("empty", "DELETE", "/sessions/trash", once, { where: screen });
    }
  },
  async reread({ page }) {
    await page.getByRole("button", { name: "Done" }).click();
    await openTrash(page);
  },
  async check(ctx) {
    let held = (await ctx.direct("GET", "/sessions/trash")).trash;
    const read = lastRead(ctx, "/sessions/trash");
    if (ctx.phase === "rest" && read.failed) {
      assert.ok(
        await screen(ctx.page).getByText(read.failed).count(),
        `the trash's failed read (${read.failed}) is shown`,
      );
      held = read.body?.trash ?? [];
    }
    assert.deepEqual(
      await rows(ctx.page).evaluateAll((li) =>
        li.map((x) => x.dataset.trashed),
      ),
      held.map((t) => t.id),
      "the trashed sessions shown are the stand-in's",
    );
  },
  empties: [
    {
      text: "Nothing here. Deleted sessions land in the Trash",
      has: async (ctx) =>
        (await ctx.direct("GET", "/sessions/trash")).trash.length > 0,
    },
  ],
};
