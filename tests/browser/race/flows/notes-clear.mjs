// Captured notes: one deleted, then "Clear all" confirmed with a quick
// second click while the list reloads. The list ends as the stand-in holds
// it; a failed clear says so in the panel.
import assert from "node:assert/strict";
import { nav } from "../../harness.mjs";
import { lastRead } from "../runner.mjs";

const notes = (page) => page.getByTestId("note");
const panel = (page) =>
  page.locator("section", {
    has: page.getByRole("heading", { name: "Captured notes" }),
  });

export default {
  name: "notes-clear",
  // Seed 8: a failed Clear all showed nothing.
  fixed: [8],
  async open({ page }) {
    await nav(page, "Notes").click();
    await notes(page).first().waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const held = (await ctx.direct("GET", "/notes")).notes;
    const pick = held[Math.floor(ctx.rng() * held.length)];
    await notes(page)
      .filter({ hasText: pick.text.slice(0, 20) })
      .getByRole("button", { name: "Delete" })
      .click();
    await page
      .getByRole("dialog")
      .getByRole("button", { name: "Delete", exact: true })
      .click();
    // A Clear all that worked after it removes the note the failure showed on.
    ctx.intent("delete", "DELETE", `/notes/${pick.id}`, 1, {
      where: panel,
      moot: (log, last) =>
        log.some(
          (e) =>
            e.method === "DELETE" &&
            e.path === "/notes" &&
            e.n > last.n &&
            e.status < 300,
        ),
    });
    await ctx.pause(400);
    const clear = panel(page).getByRole("button", { name: "Clear all" });
    if (await clear.isVisible()) {
      await clear.click();
      await ctx.twice(
        page
          .getByRole("dialog")
          .getByRole("button", { name: "Clear all", exact: true }),
      );
      ctx.intent("clear", "DELETE", "/notes", 1, { where: panel });
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Notes").click();
  },
  async check(ctx) {
    let held = (await ctx.direct("GET", "/notes")).notes;
    const read = lastRead(ctx, "/notes");
    // The panel reloads every 4 s; a reload that failed leaves the newest
    // list it read (the next one mends it).
    // The page's own delete or clear that worked after that read shows at
    // once, so the stand-in's list stands too.
    if (ctx.phase === "rest" && read.failed) {
      const count = await notes(ctx.page).count();
      if (count !== held.length) held = read.body?.notes ?? [];
    }
    // A row the stand-in spoiled in the last read (a value of the wrong
    // type): the card keeps what it could read and marks the rest unread.
    let spoiled = null;
    if (ctx.phase === "rest" && read.last && !read.failed) {
      const { log } = await ctx.direct("GET", "/dev/chaos");
      const entry = log
        .filter((e) => e.method === "GET" && e.path === "/notes")
        .at(-1);
      if (entry?.fault?.kind === "row" && entry.fault.where.list === "notes")
        spoiled = read.last.body.notes[entry.fault.where.index]?.id;
    }
    const cards = notes(ctx.page);
    const shown = await cards.allInnerTexts();
    assert.equal(shown.length, held.length, "one card per stand-in note");
    const newest = [...held].reverse();
    for (const [i, n] of newest.entries()) {
      if (shown[i].includes(n.text.slice(0, 12))) continue;
      assert.ok(
        n.id === spoiled &&
          (await cards.nth(i).getByTestId("flaw-mark").count()) > 0,
        `note ${n.id} in its place`,
      );
    }
  },
  empties: [
    {
      text: /No notes captured yet|no notes/i,
      has: async (ctx) => (await ctx.direct("GET", "/notes")).notes.length > 0,
    },
  ],
};
