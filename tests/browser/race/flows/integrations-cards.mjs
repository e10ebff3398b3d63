// Settings → Integrations, card by card: Teams paused and resumed with a
// quick second click each, Sync now on the mail card, then the mail card
// removed (confirmed twice) while the sync's wait reads it.
import assert from "node:assert/strict";
import { eventually, openSettings } from "../../harness.mjs";
import { lastApplied, lastRead, once } from "../runner.mjs";

const cardOf = (page, id) => page.locator(`[data-instance="${id}"]`);
const where = (id) => (p) =>
  p.locator(`[data-testid="integrations-error"], [data-instance="${id}"]`);

export default {
  name: "integrations-cards",
  async open({ page }) {
    await openSettings(page, "Integrations");
    await cardOf(page, "int-teams").waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    const teams = cardOf(page, "int-teams");
    await ctx.twice(teams.getByRole("button", { name: "Pause" }));
    ctx.intent("pause", "POST", "/integrations/int-teams/pause", once, {
      where: where("int-teams"),
    });
    const resume = teams.getByRole("button", { name: "Resume" });
    const paused = await resume
      .waitFor({ timeout: 8000 })
      .then(() => true)
      .catch(() => false);
    if (paused) {
      await ctx.twice(resume);
      ctx.intent("resume", "POST", "/integrations/int-teams/resume", once, {
        where: where("int-teams"),
      });
    }
    const mail = cardOf(page, "int-mail");
    await mail.getByRole("button", { name: "Sync now" }).click();
    ctx.intent("sync", "POST", "/sync/int-mail", 1, {
      where: where("int-mail"),
    });
    await ctx.pause(500);
    // Removed once the card is free again (its sync's wait ends by itself).
    const remove = mail.getByRole("button", { name: "Remove" });
    const free = await eventually(() => remove.isEnabled(), "the card", 20_000)
      .then(() => true)
      .catch(() => false);
    if (free) {
      await remove.click();
      await ctx.twice(
        page.getByRole("dialog").getByRole("button", { name: /^Remove/ }),
      );
      ctx.intent("remove", "DELETE", "/integrations/int-mail", 1, {
        where: (p) => p.getByTestId("integrations-error"),
      });
    }
  },
  async checkBefore(ctx) {
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const held = (await ctx.direct("GET", "/integrations")).integrations;
    const applied = (path) =>
      log.some(
        (e) =>
          e.method === "DELETE" &&
          e.path === path &&
          e.applied !== null &&
          e.status < 300,
      );
    const teams = held.find((i) => i.instance_id === "int-teams");
    const last = ["pause", "resume"]
      .flatMap((a) =>
        log.filter((e) => e.path === `/integrations/int-teams/${a}`),
      )
      .filter((e) => e.applied !== null && e.status < 300)
      .sort((a, b) => a.applied - b.applied)
      .at(-1);
    assert.equal(
      teams.paused,
      last ? last.path.endsWith("/pause") : false,
      "Teams is paused exactly as the last change applied",
    );
    assert.equal(
      held.some((i) => i.instance_id === "int-mail"),
      !applied("/integrations/int-mail"),
      "the mail card is gone exactly when its removal was applied",
    );
    void lastApplied;
  },
  async reread({ page }) {
    await openSettings(page, "People");
    await openSettings(page, "Integrations");
  },
  async check(ctx) {
    const { page } = ctx;
    let held = (await ctx.direct("GET", "/integrations")).integrations;
    const read = lastRead(ctx, "/integrations");
    if (ctx.phase === "rest" && read.failed) {
      assert.ok(
        await page
          .getByTestId("integrations-error")
          .getByText(read.failed)
          .count(),
        `the list's failed read (${read.failed}) is shown`,
      );
      held = read.body?.integrations ?? [];
    }
    const shown = await page
      .getByTestId("integration")
      .evaluateAll((els) => els.map((e) => e.dataset.instance));
    assert.deepEqual(
      shown,
      held.map((i) => i.instance_id),
      "the cards are the stand-in's",
    );
    for (const i of held) {
      assert.equal(
        await cardOf(page, i.instance_id)
          .getByRole("button", { name: /^(Pause|Resume)$/ })
          .innerText(),
        i.paused ? "Resume" : "Pause",
        `${i.instance_id}'s pause state`,
      );
    }
  },
  allowErrors: [/^(Email|Calendar|Messages|Issues)$/],
  ignore: [/^POST \/config\/llm\/client\/[^/]+\/check-update$/],
};
