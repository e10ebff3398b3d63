// Metrics: the panel's 3 s reads under delays; the figures shown must come
// from the newest answer, and figures missing from it are not made up.
import assert from "node:assert/strict";

const MIB = 1024 * 1024;

async function openMetrics(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Metrics" }).click();
  await page.getByTestId("metrics").waitFor();
}

const backendRow = (page) =>
  page
    .getByTestId("metrics")
    .locator("div", { has: page.getByText("Backend", { exact: true }) })
    .last();

export default {
  name: "metrics",
  async run(ctx) {
    await openMetrics(ctx.page);
    // Several reads overlap: 3 s apart, each delayed up to 1.5 s.
    await new Promise((r) => setTimeout(r, 7000 + ctx.rng() * 2000));
  },
  async check(ctx) {
    // The newest answered read that the page took (sent last, answered well).
    const answers = ctx.shell.answered.filter(
      (a) => a.path === "/metrics" && a.status === 200,
    );
    const newest = answers.at(-1);
    assert.ok(newest, "a metrics answer");
    const bytes = newest.body.memory.backend.total_bytes;
    const want = `${Math.round(bytes / MIB)} MB`;
    assert.equal(
      (await backendRow(ctx.page).innerText()).split("\n").at(-1).trim(),
      want,
      "the newest answer's figure",
    );
  },
  checkBefore: async (ctx) => {
    const answers = ctx.shell.answered.filter(
      (a) => a.path === "/metrics" && a.status === 200,
    );
    const newest = answers.at(-1);
    if (
      !newest ||
      typeof newest.body?.memory?.backend?.total_bytes !== "number"
    )
      return;
    const want = `${Math.round(newest.body.memory.backend.total_bytes / MIB)} MB`;
    assert.equal(
      (await backendRow(ctx.page).innerText()).split("\n").at(-1).trim(),
      want,
      "a late answer replaced the newest figure",
    );
  },
  allowErrors: [],
};
