// Digest: the feed's filter switched through every tab in quick succession
// (a seeded order, 100–300 ms apart), so the reads of several filters are
// out at once and their answers cross. The feed ends showing the last
// filter's items, not a late answer of another.
import assert from "node:assert/strict";
import { nav } from "../../harness.mjs";
import { lastRead } from "../runner.mjs";

const TABS = ["All", "Email", "Calendar", "Messages"];
const CAPS = {
  All: "",
  Email: "email",
  Calendar: "calendar",
  Messages: "messages",
};
const items = (page) => page.getByTestId("feed").getByTestId("feed-item");
const title = (item) =>
  item.subject ||
  (item.capability === "calendar" ? "(untitled event)" : "(no subject)");

export default {
  name: "digest-tabs",
  async open({ page }) {
    await nav(page, "Digest").click();
    await items(page).first().waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const order = [...TABS].sort(() => ctx.rng() - 0.5);
    for (const tab of order) {
      await page.getByRole("tab", { name: tab }).click();
      ctx.tab = tab;
      await ctx.pause(300);
    }
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await nav(page, "Digest").click();
    await page.getByRole("tab", { name: "All" }).click();
  },
  async check(ctx) {
    const { page } = ctx;
    const tab = ctx.phase === "rest" ? ctx.tab : "All";
    assert.equal(
      (
        await page.getByRole("tab", { selected: true }).first().innerText()
      ).trim(),
      tab,
      "the filter chosen last is the one shown",
    );
    const cap = CAPS[tab];
    const query = `/integrations/items?limit=100${cap ? `&capability=${cap}` : ""}`;
    let held = (await ctx.direct("GET", query)).items;
    const read = lastRead(ctx, "/integrations/items", (q) => q === query);
    if (ctx.phase === "rest" && read.failed) {
      assert.ok(
        await page.getByText(read.failed).count(),
        `the feed's failed read (${read.failed}) is shown`,
      );
      held = [];
    }
    const shown = await items(page).allInnerTexts();
    assert.deepEqual(
      shown.map(
        (t) =>
          held.find((i) => t.includes(title(i)))?.item_id ?? t.slice(0, 40),
      ),
      held.map((i) => i.item_id),
      `the stand-in's ${tab} items`,
    );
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
