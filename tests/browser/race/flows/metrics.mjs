// Metrics: the panel's 3 s reads under delays; the figures shown must come
// from the newest answer, and figures missing from it are not made up.
import assert from "node:assert/strict";

async function openMetrics(page) {
  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Metrics" }).click();
  await page.getByTestId("metrics").waitFor();
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];
/** Bytes as the panel writes them. */
function bytes(value) {
  if (value === null || value === undefined || !Number.isFinite(value))
    return "—";
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return `${n < 10 && unit > 0 ? n.toFixed(1) : Math.round(n)} ${UNITS[unit]}`;
}

/** The memory and disk rows the panel shows for one answer of /metrics. */
function rowsOf(body) {
  const mem = body.memory ?? {};
  const disk = body.disk ?? {};
  const engine = body.engine;
  const rows = {
    Backend: bytes(mem.backend?.total_bytes ?? mem.backend?.peak_rss_bytes),
    [mem.ui?.name ? `UI process (${mem.ui.name})` : "UI process"]: bytes(
      mem.ui?.bytes,
    ),
    "This volume":
      disk.free_bytes != null && disk.total_bytes != null
        ? `${bytes(disk.free_bytes)} free of ${bytes(disk.total_bytes)}`
        : "n/a",
    "App footprint": bytes(
      disk.app_total_bytes != null
        ? disk.app_total_bytes + (engine?.models_bytes ?? 0)
        : null,
    ),
    "Saved data": bytes(disk.output_dir_bytes),
    "Speech models": bytes(disk.models_bytes),
    "App install":
      disk.app_bundle_bytes != null
        ? bytes(disk.app_bundle_bytes)
        : "— (dev run)",
  };
  if (engine) {
    rows["Local AI engine"] =
      engine.memory_bytes == null
        ? "— (idle)"
        : `${bytes(engine.memory_bytes)}` +
          (engine.children_bytes
            ? ` · model in memory ${bytes(engine.children_bytes)}`
            : "") +
          (engine.self_bytes
            ? ` · engine process ${bytes(engine.self_bytes)}`
            : "");
    rows["AI models (downloaded)"] = bytes(engine.models_bytes);
  }
  return rows;
}

/** The panel's rows: label → value. */
async function shownRows(page) {
  return page
    .getByTestId("metrics")
    .locator("div.justify-between")
    .evaluateAll((els) =>
      Object.fromEntries(
        els.map((e) => [
          e.children[0]?.textContent.trim(),
          e.children[1]?.textContent.trim(),
        ]),
      ),
    );
}

/** Every memory and disk row shows the newest answer's figure. */
async function matchesNewest(ctx, what) {
  const newest = ctx.shell.answered.filter((a) => a.path === "/metrics").at(-1);
  // The read sent last: when it failed, the panel keeps what it had, from
  // the newest answer that came.
  const good = ctx.shell.answered
    .filter((a) => a.path === "/metrics" && a.status === 200)
    .at(-1);
  if (ctx.phase !== "rest")
    assert.equal(
      newest?.status,
      200,
      "the last read, trouble off, is answered",
    );
  if (!good) return;
  const shown = await shownRows(ctx.page);
  const want = rowsOf(good.body);
  for (const [label, value] of Object.entries(want))
    assert.equal(shown[label], value, `${what}: ${label}`);
}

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
    await matchesNewest(ctx, "the newest answer's figures");
  },
  allowErrors: [],
};
