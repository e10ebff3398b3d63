// Captured notes: a delete clicked twice while the 4 s reload runs, then
// another; the list must end as the stand-in holds it.
import assert from "node:assert/strict";
import { nav } from "../../harness.mjs";

const notes = (page) => page.getByTestId("note");
const confirm = (ctx) =>
  ctx.twice(
    ctx.page
      .getByRole("dialog")
      .getByRole("button", { name: "Delete", exact: true }),
  );

export default {
  name: "notes",
  async open({ page }) {
    await nav(page, "Notes").click();
    await notes(page).first().waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const held = (await ctx.direct("GET", "/notes")).notes;
    const pick = held[Math.floor(ctx.rng() * held.length)];
    await ctx.twice(
      notes(page)
        .filter({ hasText: pick.text.slice(0, 20) })
        .getByRole("button", { name: "Delete" }),
    );
    await confirm(ctx);
    ctx.intent("delete", "DELETE", `/notes/${pick.id}`);
    await ctx.pause(1500);
    const rest = held.filter((n) => n.id !== pick.id);
    const second = rest[Math.floor(ctx.rng() * rest.length)];
    const row = notes(page).filter({ hasText: second.text.slice(0, 20) });
    if (await row.count()) {
      await row.getByRole("button", { name: "Delete" }).click();
      await confirm(ctx);
      ctx.intent("delete again", "DELETE", `/notes/${second.id}`);
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Notes").click();
  },
  async check(ctx) {
    const held = (await ctx.direct("GET", "/notes")).notes;
    const shown = await notes(ctx.page).allInnerTexts();
    assert.equal(shown.length, held.length, "one card per stand-in note");
    // Newest first: the reverse of the backend's order.
    held
      .reverse()
      .forEach((n, i) =>
        assert.ok(
          shown[i].includes(n.text.slice(0, 12)),
          `note ${n.id} in its place`,
        ),
      );
  },
  empties: [
    {
      text: /No notes captured yet|no notes/i,
      has: async (ctx) => (await ctx.direct("GET", "/notes")).notes.length > 0,
    },
  ],
};
