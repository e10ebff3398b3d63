// A run that failed for want of a sign-in: "Sign in & retry" double-clicked
// while the browser sign-in is awaited. One sign-in is started and the task
// run again at most once; the board ends as the stand-in holds it.
import { once } from "../runner.mjs";
import { boardMatches, card, nextRefresh, SEEDED_ERRORS } from "./board.mjs";

const TASK = "t-105";
const button = (page, name) =>
  card(page, TASK).getByRole("button", { name, exact: true });

export default {
  name: "board-sign-in",
  // Seed 4: the configuration read failed, so no sign-in was started.
  fixed: [4],
  async open({ page }) {
    await button(page, "Execute").click();
    await button(page, "Sign in & retry").waitFor();
    // The failure that leads here was said before the trouble began.
    await page
      .getByTestId("board-error")
      .getByRole("button", { name: "Dismiss" })
      .click();
  },
  async run(ctx) {
    const { page } = ctx;
    await button(page, "Sign in & retry").dblclick();
    // None when the read of the server's configuration before it failed.
    ctx.intent(
      "sign in",
      "POST",
      "/config/mcp/auth/start",
      (n, hits) => n === 0 || once(n, hits),
    );
    // Only a sign-in that worked runs the task again, and once.
    ctx.intent(
      "back to approved",
      "POST",
      `/tasks/${TASK}/status`,
      (n) => n <= 1,
    );
    ctx.intent("run again", "POST", `/tasks/${TASK}/execute`, (n) => n <= 1);
    await page
      .getByText("Waiting for sign-in…")
      .waitFor({ state: "detached", timeout: 30_000 });
  },
  async checkBefore(ctx) {
    await boardMatches(ctx, "(before)");
  },
  async reread(ctx) {
    await nextRefresh(ctx);
  },
  check: boardMatches,
  allowErrors: SEEDED_ERRORS,
};
