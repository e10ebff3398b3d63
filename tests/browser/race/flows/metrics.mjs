// Metrics: the panel's 3 s reads under delays; the figures shown must come
// from the newest answer, and figures missing from it are not made up.
import assert from "node:assert/strict";

const MIB = 1024 * 1024;

async function openMetrics(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Metrics" }).click();
  await page.getByTestId("metrics").waitFor();
}

const figure = (answer) =>
  `${Math.round(answer.body.memory.backend.total_bytes / MIB)} MB`;
const backendShown = async (page) =>
  (await backendRow(page).innerText()).split("\n").at(-1).trim();
const backendRow = (page) =>
  page
    .getByTestId("metrics")
    .locator("div", { has: page.getByText("Backend", { exact: true }) })
    .last();

export default {
  name: "metrics",
  // Seed 14 once showed an older read's figure over the newest.
  fixed: [14],
  async run(ctx) {
    const { page } = ctx;
    // Closed and opened again quickly: each opening reads at once, so the
    // reads overlap and their answers cross.
    for (let i = 0; i < 3; i++) {
      await openMetrics(page);
      await ctx.pause(900);
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await ctx.pause(200);
    }
    await openMetrics(page);
    await ctx.pause(1200);
  },
  async reread({ page }) {
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await openMetrics(page);
  },
  async check(ctx) {
    const newest = ctx.shell.answered
      .filter((a) => a.path === "/metrics")
      .at(-1);
    assert.equal(
      newest?.status,
      200,
      "the last read, with the trouble off, is answered",
    );
    assert.equal(
      await backendShown(ctx.page),
      figure(newest),
      "the newest answer's figure",
    );
  },
  async checkBefore(ctx) {
    // The read sent last: when it failed, the panel keeps what it had.
    const newest = ctx.shell.answered
      .filter((a) => a.path === "/metrics")
      .at(-1);
    if (newest?.status !== 200) return;
    assert.equal(
      await backendShown(ctx.page),
      figure(newest),
      "a late answer replaced the newest figure",
    );
  },
  allowErrors: [],
};
