// People: a rename typed and submitted twice, a forget confirmed twice, while
// the list reloads.
import assert from "node:assert/strict";
import { openSettings } from "../../harness.mjs";

const row = (page, name) =>
  page.getByTestId("person").filter({ hasText: name });

export default {
  name: "people",
  async open({ page }) {
    await openSettings(page, "People");
    await row(page, "Priya").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const name = `Priya ${ctx.seed}`;
    await row(page, "Priya").getByRole("button", { name: "Rename" }).click();
    const field = page.getByRole("textbox", { name: /New name for/ });
    await field.fill(name);
    await field.press("Enter");
    await page.keyboard.press("Enter");
    ctx.intent("rename", "POST", "/people/p-1/rename");
    ctx.typed = name;
    await ctx.pause(400);
    await row(page, "Sam K.").getByRole("button", { name: "Forget" }).click();
    const confirm = page
      .getByRole("dialog")
      .getByRole("button", { name: "Forget" });
    await ctx.twice(confirm);
    ctx.intent("forget", "DELETE", "/people/p-3");
  },
  async reread({ page }) {
    await openSettings(page, "Integrations");
    await openSettings(page, "People");
  },
  async check(ctx) {
    const held = (await ctx.direct("GET", "/people")).people;
    const shown = await ctx.page.getByTestId("person").allInnerTexts();
    assert.deepEqual(
      shown.map((t) => t.split("\n")[0].trim()),
      held.map((p) => p.name),
      "the people shown are the stand-in's",
    );
    const log = (await ctx.direct("GET", "/dev/chaos")).log;
    const renameFailed = log.some(
      (e) => e.path === "/people/p-1/rename" && e.fault,
    );
    if (!renameFailed) {
      assert.equal(
        held.find((p) => p.id === "p-1").name,
        ctx.typed,
        "the typed name was saved",
      );
    }
  },
  empties: [
    {
      text: "Nobody is known yet.",
      has: async (ctx) =>
        (await ctx.direct("GET", "/people")).people.length > 0,
    },
  ],
};
