// Settings → Integrations opened under trouble: the Microsoft client ID
// typed while the reads run, Connect double-clicked, a card paused with a
// double click and another's settings saved.
import assert from "node:assert/strict";
import { eventually, openSettings } from "../../harness.mjs";
import { lastApplied, lastRead } from "../runner.mjs";

const cardOf = (page, id) => page.locator(`[data-instance="${id}"]`);

async function faulted(ctx, method, path) {
  const { log } = await ctx.direct("GET", "/dev/chaos");
  return log.some((e) => e.method === method && e.path === path && e.fault);
}

export default {
  name: "integrations",
  async run(ctx) {
    const { page } = ctx;
    await openSettings(page, "Integrations");
    await page.getByRole("button", { name: /Microsoft account setup/ }).click();
    ctx.clientId = `${String(ctx.seed).padStart(8, "0")}-1111-2222-3333-444444444444`;
    await page.getByLabel("Application (client) ID").fill(ctx.clientId);
    await ctx.pause(300);

    const add = page.getByRole("button", { name: "+ Add integration" });
    const canAdd = await eventually(
      () => add.isEnabled(),
      "the providers",
      4000,
    ).catch(() => false);
    if (canAdd) {
      await add.click();
      ctx.name = `Seed ${ctx.seed}`;
      await page.getByLabel("Name", { exact: true }).fill(ctx.name);
      await page.getByRole("button", { name: "Connect" }).dblclick();
      ctx.intent("connect", "POST", "/integrations", 1, {
        where: (p) =>
          p.locator(
            '[data-testid="integrations-error"], [data-testid="add-integration"]',
          ),
      });
    }
    await ctx.pause(300);
    const teams = cardOf(page, "int-teams");
    if (await teams.isVisible()) {
      await teams.getByRole("button", { name: "Pause" }).dblclick();
      ctx.intent("pause", "POST", "/integrations/int-teams/pause", 1, {
        where: (p) =>
          p.locator(
            '[data-testid="integrations-error"], [data-instance="int-teams"]',
          ),
      });
    }
    const mail = cardOf(page, "int-mail");
    if (await mail.isVisible()) {
      await mail.getByRole("button", { name: "Edit settings" }).click();
      ctx.mailName = `Work mail ${ctx.seed}`;
      await mail.getByLabel("Name", { exact: true }).fill(ctx.mailName);
      await mail.getByRole("button", { name: "Save" }).dblclick();
      ctx.intent("edit", "PATCH", "/integrations/int-mail", 1, {
        where: (p) =>
          p.locator(
            '[data-testid="integrations-error"], [data-instance="int-mail"]',
          ),
      });
    }
    await page
      .getByTestId("msgraph-setup")
      .getByRole("button", { name: "Save" })
      .click();
    ctx.intent("sign-in settings", "PUT", "/config/provider-auth", 1, {
      where: (p) => p.getByTestId("msgraph-setup"),
    });
  },
  async checkBefore(ctx) {
    assert.equal(
      await ctx.page.getByLabel("Application (client) ID").inputValue(),
      ctx.clientId,
      "the typed client ID is kept",
    );
  },
  async reread({ page }) {
    await openSettings(page, "People");
    await openSettings(page, "Integrations");
  },
  async check(ctx) {
    const { page } = ctx;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    let held = (await ctx.direct("GET", "/integrations")).integrations;
    // At rest, a list whose last read failed says so and keeps the newest
    // answer it took in.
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
      const card = cardOf(page, i.instance_id);
      const name = await card.locator("p").first().innerText();
      assert.equal(
        name,
        i.display_name || i.provider,
        `${i.instance_id}'s name`,
      );
      assert.equal(
        await card
          .getByRole("button", { name: /^(Pause|Resume)$/ })
          .innerText(),
        i.paused ? "Resume" : "Pause",
        `${i.instance_id}'s pause state`,
      );
    }
    const stood = (method, path) =>
      log.filter((e) => e.method === method && e.path === path);
    // Every value typed reached the stand-in unless its request failed.
    const live = (await ctx.direct("GET", "/integrations")).integrations;
    if (ctx.name) {
      const applied = stood("POST", "/integrations").some(
        (e) => e.applied !== null && e.status < 300,
      );
      assert.equal(
        live.filter((i) => i.display_name === ctx.name).length,
        applied ? 1 : 0,
        "one connected, with the name typed",
      );
    }
    if (ctx.mailName) {
      const body = lastApplied(stood("PATCH", "/integrations/int-mail"));
      assert.equal(
        live.find((i) => i.instance_id === "int-mail")?.display_name,
        body ? ctx.mailName : "Work mail",
        "the name typed for the mail card",
      );
      if (body) assert.equal(body.display_name, ctx.mailName, "the name sent");
    }
    const teams = stood("POST", "/integrations/int-teams/pause");
    if (teams.length) {
      const paused = live.find((i) => i.instance_id === "int-teams")?.paused;
      assert.equal(
        paused,
        teams.some((e) => e.applied !== null && e.status < 300),
        "Teams paused exactly when the pause was applied",
      );
    }
    const auth = (await ctx.direct("GET", "/config/provider-auth"))
      .provider_auth.msgraph;
    if (!(await faulted(ctx, "PUT", "/config/provider-auth"))) {
      assert.equal(
        auth.client_id,
        ctx.clientId,
        "the typed client ID was saved",
      );
    }
    if (ctx.phase === "rest") return; // the field is checked at rest by checkBefore
    await page.getByRole("button", { name: /Microsoft account setup/ }).click();
    assert.equal(
      await page.getByLabel("Application (client) ID").inputValue(),
      auth.client_id,
      "the field shows the stand-in's client ID",
    );
  },
  empties: [
    {
      text: "No integrations connected yet.",
      has: async (ctx) =>
        (await ctx.direct("GET", "/integrations")).integrations.length > 0,
    },
  ],
  allowErrors: [/^(Email|Calendar|Messages|Issues)$/],
  // Opening Settings checks the coding client's version by itself.
  ignore: [/^POST \/config\/llm\/client\/[^/]+\/check-update$/],
};
