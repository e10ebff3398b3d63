// Session backup: "Export sessions…" clicked twice while the file chooser is
// open, then sometimes "Import sessions…" the same way. Each click burst opens
// one chooser and sends one job; the section ends saying how the last one
// ended (its message, or its failure), never nothing.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { nav, openSettings } from "../../harness.mjs";

const EXPORT = "Export sessions…";
const IMPORT = "Import sessions…";
const button = (page, name) => page.getByRole("button", { name, exact: true });
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** Until the section's buttons take clicks again (the job ended). */
async function idle(page) {
  for (let t = 0; t < 600; t++) {
    // While exporting the button is named "Exporting sessions…": not there.
    const ready = await button(page, EXPORT)
      .isEnabled({ timeout: 100 })
      .catch(() => false);
    if (ready) return;
    await page.waitForTimeout(50);
  }
  throw new Error("the backup never ended");
}

async function burst(ctx, name, path) {
  await ctx.twice(button(ctx.page, name));
  ctx.intent(name, "POST", path);
  ctx.bursts += 1;
  ctx.last = name;
  await idle(ctx.page);
}

export default {
  name: "backup",
  // Seed 4: an export that took over 6 s (the flow once waited for it wrongly);
  // 169, 171: an export that failed, then an import of the archive it never wrote.
  fixed: [4, 169, 171],
  shell(shell) {
    const dir = mkdtempSync(join(tmpdir(), "velmar-race-backup-"));
    shell.backupDir = dir;
    // The chooser stays open a while: the burst's second click lands meanwhile.
    shell.answers.choose_session_archive = async () => {
      await new Promise((r) => setTimeout(r, 400));
      return join(dir, "sessions.zip");
    };
  },
  async open(ctx) {
    ctx.bursts = 0;
    await openSettings(ctx.page, "Session backup");
  },
  async run(ctx) {
    await burst(ctx, EXPORT, "/sessions/export");
    // An archive to restore is there only when the export worked.
    if (
      ctx.rng() < 0.5 &&
      existsSync(join(ctx.shell.backupDir, "sessions.zip"))
    ) {
      await ctx.pause(500);
      await burst(ctx, IMPORT, "/sessions/import");
    }
  },
  async checkBefore(ctx) {
    assert.equal(
      ctx.shell.named("choose_session_archive").length,
      ctx.bursts,
      "one chooser per click burst",
    );
  },
  async reread({ page }) {
    await nav(page, "Board").click();
    await openSettings(page, "Session backup");
  },
  async check(ctx) {
    try {
      const { page } = ctx;
      const error = page.getByTestId("backup-error");
      const message = page.getByTestId("backup-message");
      // A failure is said where it was asked (its text is checked against the faults).
      if (await error.count()) return;
      const n = (await ctx.direct("GET", "/sessions")).sessions.length;
      const want =
        ctx.last === EXPORT
          ? `Exported ${plural(n, "session")}.`
          : `Restored 0 sessions. ${plural(n, "existing session")} skipped. Open Sessions to view them.`;
      assert.equal(
        (await message.innerText()).trim(),
        want,
        "the last job's end",
      );
    } finally {
      rmSync(ctx.shell.backupDir, { recursive: true, force: true });
    }
  },
};
