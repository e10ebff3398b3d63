// People: a rename typed and sent, then a second one typed while the first
// is on its way (the last one typed must win, nothing typed dropped), then
// Sam merged into Sam K. with the list reloading.
import assert from "node:assert/strict";
import { openSettings } from "../../harness.mjs";
import { lastApplied, lastRead } from "../runner.mjs";

const rows = (page) => page.getByTestId("person");
const row = (page, name) =>
  rows(page).filter({ has: page.getByText(name, { exact: true }) });
const region = (page) =>
  page.locator("section", {
    has: page.getByRole("heading", { name: "People" }),
  });

async function rename(page, from, to) {
  await row(page, from)
    .first()
    .getByRole("button", { name: "Rename" })
    .click({ timeout: 3000 });
  const field = page.getByRole("textbox", { name: /New name for/ });
  await field.fill(to);
  await field.press("Enter");
}

export default {
  name: "people-edit",
  async open({ page }) {
    await openSettings(page, "People");
    await row(page, "Priya").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    ctx.first = `Priya A${ctx.seed}`;
    ctx.second = `Priya B${ctx.seed}`;
    await rename(page, "Priya", ctx.first);
    await ctx.pause(150);
    // The row shows the old name or the first one, whichever the list has now.
    await rename(page, "Priya", ctx.second);
    // Two intents: the second is sent after the first, or alone when the
    // first had not gone out yet.
    ctx.intent(
      "renames",
      "POST",
      "/people/p-1/rename",
      (n) => n === 1 || n === 2,
      {
        where: region,
      },
    );
    await ctx.pause(400);
    const sam = row(page, "Sam");
    if (await sam.count()) {
      await sam.getByRole("button", { name: "Merge" }).click();
      await row(page, "Sam K.").getByRole("button").first().click();
      await page
        .getByRole("dialog")
        .getByRole("button", { name: "Merge", exact: true })
        .click();
      ctx.intent("merge", "POST", "/people/merge", 1, { where: region });
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const renames = log.filter((e) => e.path === "/people/p-1/rename");
    // The last name typed is the last one sent.
    assert.equal(
      renames.at(-1)?.body?.name,
      ctx.second,
      "the last name typed was sent last",
    );
    const held = (await ctx.direct("GET", "/people")).people;
    const applied = lastApplied(renames);
    assert.equal(
      held.find((p) => p.id === "p-1")?.name,
      applied?.name ?? "Priya",
      "the stand-in holds the last name it applied",
    );
    // Applied in the order sent: the last name typed wins unless it failed.
    if (!renames.at(-1).fault)
      assert.equal(applied?.name, ctx.second, "the last name typed won");
    const merge = log.filter((e) => e.path === "/people/merge").at(-1);
    if (merge)
      assert.equal(
        held.some((p) => p.id === "p-2"),
        Boolean(merge.fault),
        "Sam is merged exactly when the merge was applied",
      );
  },
  async reread({ page }) {
    await openSettings(page, "Integrations");
    await openSettings(page, "People");
  },
  async check(ctx) {
    let held = (await ctx.direct("GET", "/people")).people;
    const read = lastRead(ctx, "/people");
    if (ctx.phase === "rest" && read.failed) {
      assert.ok(
        await region(ctx.page).getByText(read.failed).count(),
        `the list's failed read (${read.failed}) is shown`,
      );
      held = read.body?.people ?? [];
    }
    const shown = await rows(ctx.page).allInnerTexts();
    assert.deepEqual(
      shown.map((t) => t.split("\n")[0].trim()),
      held.map((p) => p.name),
      "the people shown are the stand-in's",
    );
  },
  empties: [
    {
      text: "Nobody is known yet.",
      has: async (ctx) =>
        (await ctx.direct("GET", "/people")).people.length > 0,
    },
  ],
};
