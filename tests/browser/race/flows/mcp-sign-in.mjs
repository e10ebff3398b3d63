// MCP Tools: "Sign in" clicked twice on a server that needs a sign-in,
// sometimes leaving the settings while the browser sign-in is awaited and
// coming back. One sign-in is started; the row ends showing what the
// stand-in holds (signed in or not), and no answer lands after the user left.
import assert from "node:assert/strict";
import { once } from "../runner.mjs";
import { nav, openSettings } from "../../harness.mjs";

const SERVER = {
  id: "tickets",
  name: "Tickets",
  transport: "http",
  url: "https://auth.tickets.example/mcp",
  headers: {},
  enabled: true,
};

const row = (page) => page.getByTestId("mcp-server");

async function signedIn(ctx) {
  const mcp = await ctx.direct("GET", "/config/mcp");
  return mcp.authenticated?.[SERVER.id] === true;
}

export default {
  name: "mcp-sign-in",
  // Seed 9: the first start failed at once and the second click retried.
  fixed: [9],
  async open(ctx) {
    const { page } = ctx;
    await ctx.direct("PUT", "/config/mcp", { servers: [SERVER] });
    await openSettings(page, "MCP Tools");
    await page.getByRole("button", { name: "Discover tools" }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    await ctx.twice(page.getByRole("button", { name: "Sign in", exact: true }));
    // Its failure shows on the row, unless the user left the section since.
    ctx.intent("sign in", "POST", "/config/mcp/auth/start", once, {
      where: row,
      moot: () => ctx.left,
    });
    await ctx.pause(2500);
    if (ctx.rng() < 0.5) {
      ctx.left = true;
      await nav(page, "Board").click();
      await ctx.pause(1500);
      await openSettings(page, "MCP Tools");
    }
    // The wait ends on its own (signed in, failed, or dropped by leaving).
    await page
      .getByRole("button", { name: "Waiting for browser…" })
      .waitFor({ state: "detached", timeout: 30_000 });
  },
  async checkBefore(ctx) {
    // Left mid-wait: the stand-in's sign-in never completed, nor does the row say so.
    if (!ctx.left) return;
    assert.equal(
      await row(ctx.page).getByText("signed in", { exact: true }).count(),
      (await signedIn(ctx)) ? 1 : 0,
      "the row after coming back shows the stand-in's sign-in",
    );
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "MCP Tools");
    await row(page).first().waitFor();
  },
  async check(ctx) {
    const shown = await row(ctx.page)
      .getByText("signed in", { exact: true })
      .count();
    assert.equal(shown, (await signedIn(ctx)) ? 1 : 0, "signed in as held");
  },
};
