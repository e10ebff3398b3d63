// Board refresh benchmark: a board of 2,000 tasks refreshed with 1% of them
// changed, against drawing only those changed cards into a bare list.
// Prints the ratio (aim: at most 3x) and how many DOM nodes a refresh added
// (unchanged cards must not be drawn again).
//   node bench/taskboard/board_bench.mjs [rounds]
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const ui = join(root, "ui");
const need = createRequire(join(ui, "package.json"));
const { build } = await import(need.resolve("vite"));
const { svelte } = await import(need.resolve("@sveltejs/vite-plugin-svelte"));
const { chromium } = need("playwright-core");

const TASKS = 2000;
const CHANGED = TASKS / 100;
const ROUNDS = Number(process.argv[2] ?? 20);

const out = mkdtempSync(join(tmpdir(), "velmar-board-bench-"));
await build({
  root: here,
  logLevel: "warn",
  plugins: [
    svelte({ configFile: false }),
    {
      // The bench's own entry imports packages as the UI does: resolve them from ui/.
      name: "resolve-from-ui",
      async resolveId(id, importer, options) {
        if (
          !importer?.startsWith(here) ||
          id.startsWith(".") ||
          id.startsWith("/")
        )
          return null;
        return this.resolve(id, join(ui, "src", "main.ts"), {
          ...options,
          skipSelf: true,
        });
      },
    },
  ],
  build: { outDir: out, emptyOutDir: true, minify: true },
});

function task(i, round) {
  const changed = round > 0 && i % 100 === round % 100;
  return {
    id: `t-${String(i).padStart(5, "0")}`,
    task: `To-do number ${i}${changed ? ` (edited in round ${round})` : ""}`,
    owner: i % 3 ? "Sam" : null,
    context: "Weekly sync",
    suggested_action: "Follow up",
    suggested_tool: i % 2 ? "create_issue" : "none",
    status: ["pending", "approved", "executed", "failed"][i % 4],
    created_at: `2025-03-${String(1 + (i % 28)).padStart(2, "0")}T10:00:00Z`,
    excerpt: "We said we would follow up on this next week.",
    evidence: ["follow up"],
    link: i % 5 ? "" : "https://example.com/m/1",
    tags: ["follow-up"],
    tool_arguments: i % 2 ? { title: `Issue ${i}` } : {},
    tool_argument_labels: {},
    execution_result: i % 4 === 3 ? { error: "boom", dry_run: false } : null,
  };
}
const body = (round) =>
  JSON.stringify({
    tasks: Array.from({ length: TASKS }, (_, i) => task(i, round)),
  });

const browser = await chromium.launch({
  executablePath: process.env.VELMAR_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage({
    viewport: { width: 1280, height: 800 },
  });
  await page.route("http://bench.test/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(out, path === "/" ? "index.html" : path);
    if (!file.startsWith(out) || !existsSync(file))
      return route.fulfill({ status: 404, body: "" });
    const type = {
      ".html": "text/html",
      ".js": "text/javascript",
      ".css": "text/css",
    }[extname(file)];
    return route.fulfill({
      status: 200,
      headers: { "Content-Type": type ?? "application/octet-stream" },
      body: readFileSync(file),
    });
  });
  await page.goto("http://bench.test/");
  await page.waitForFunction(() => !!window.bench);
  await page.evaluate((b) => window.bench.mountBoard(b), body(0));
  await page.evaluate(() => window.bench.renderedCards());

  const boardMs = [];
  const bareMs = [];
  const added = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const full = body(round);
    const changedOnly = JSON.stringify({
      tasks: JSON.parse(full).tasks.filter((_, i) => i % 100 === round % 100),
    });
    boardMs.push(await page.evaluate((b) => window.bench.refresh(b), full));
    added.push(await page.evaluate(() => window.bench.renderedCards()));
    bareMs.push(await page.evaluate((b) => window.bench.bare(b), changedOnly));
  }
  const median = (xs) =>
    [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const board = median(boardMs);
  const bare = median(bareMs);
  console.log(
    `board refresh (${TASKS} tasks, ${CHANGED} changed): median ${board.toFixed(2)} ms`,
  );
  console.log(
    `reference (${CHANGED} changed cards into a bare list): median ${bare.toFixed(2)} ms`,
  );
  console.log(
    `DOM changes per refresh: median ${median(added)} (the changed cards only)`,
  );
  const parts = await page.evaluate(() => window.parts.slice(1));
  const part = (k) => median(parts.map((p) => p[k])).toFixed(2);
  console.log(
    `  of which: parse and check ${part(0)} ms, reuse unchanged ${part(1)} ms, render ${part(2)} ms`,
  );
  console.log(
    `ratio board/reference: ${(board / bare).toFixed(2)}x (aim: <= 3x)`,
  );
} finally {
  await browser.close();
}
