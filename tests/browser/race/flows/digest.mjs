// Digest: the feed's filter switched quickly while its reads are delayed,
// and Sync clicked twice somewhere among the switches (one sync is sent, the
// feed is read again after it); the feed must end showing the stand-in's
// items of the chosen filter.
import assert from "node:assert/strict";
import { once } from "../runner.mjs";
import { nav } from "../../harness.mjs";

const TABS = ["All", "Email", "Calendar", "Messages"];
const CAPS = {
  All: "",
  Email: "email",
  Calendar: "calendar",
  Messages: "messages",
};
const items = (page) => page.getByTestId("feed").getByTestId("feed-item");

export default {
  name: "digest",
  async open({ page }) {
    await nav(page, "Digest").click();
    await items(page).first().waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const syncAt = Math.floor(ctx.rng() * 5);
    for (let i = 0; i < 5; i++) {
      if (i === syncAt) {
        await ctx.twice(
          page.getByRole("button", {
            name: "Sync connectors now and refresh the feed",
          }),
        );
        ctx.intent("sync", "POST", "/sync", once);
        // The sync is sent once the sync times before it are read.
        for (let t = 0; t < 200; t++) {
          if (
            ctx.shell.sent.some(
              (r) => r.method === "POST" && r.path === "/sync",
            )
          )
            break;
          await new Promise((r) => setTimeout(r, 50));
        }
      }
      if (i === 4) break;
      ctx.tab = TABS[Math.floor(ctx.rng() * TABS.length)];
      await page.getByRole("tab", { name: ctx.tab }).click();
      await ctx.pause(500);
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Digest").click();
  },
  async check(ctx) {
    const { page } = ctx;
    const selected = await page
      .getByRole("tab", { selected: true })
      .first()
      .innerText();
    assert.equal(
      selected.trim(),
      ctx.tab,
      "the filter chosen last is the one shown",
    );
    const cap = CAPS[ctx.tab];
    const held = (
      await ctx.direct(
        "GET",
        `/integrations/items?limit=100${cap ? `&capability=${cap}` : ""}`,
      )
    ).items;
    const shown = await items(page).allInnerTexts();
    assert.equal(shown.length, held.length, `the stand-in's ${ctx.tab} items`);
    for (const item of held) {
      const title =
        item.subject ||
        (item.capability === "calendar" ? "(untitled event)" : "(no subject)");
      assert.ok(
        shown.some((t) => t.includes(title)),
        `item ${item.item_id} shown under ${ctx.tab} (shown: ${JSON.stringify(shown.map((t) => t.slice(0, 40)))})`,
      );
    }
  },
  empties: [
    {
      text: "Nothing synced yet.",
      has: async (ctx) =>
        (await ctx.direct("GET", "/integrations/items?limit=100")).items
          .length > 0,
    },
  ],
};
