// Board refresh benchmark: a board of 2,000 tasks refreshed with 1% of them
// changed, against drawing only those changed cards into a bare list.
// Both sides are timed up to a laid-out page (style and layout forced), with
// the app's own stylesheet, each over a batch of consecutive refreshes long
// enough (the reference's batch about 100 ms) that WebKitGTK's clock, which
// steps by 1 ms, does not count; the batches alternate which side runs first,
// and the first rounds only warm up. Prints the medians, the ratio of the
// medians (aim: at most 3x) with the smallest and largest ratio of a pair of
// batches, and how many DOM changes a refresh made (unchanged cards must not
// be drawn again). Runs in Chromium and in WebKitGTK, the shell's engine, and
// prints both engines' ratios.
//   node bench/taskboard/board_bench.mjs [batches]
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const ui = join(root, "ui");
const need = createRequire(join(ui, "package.json"));
const { build } = await import(need.resolve("vite"));
const { svelte } = await import(need.resolve("@sveltejs/vite-plugin-svelte"));
const { default: tailwindcss } = await import(
  need.resolve("@tailwindcss/vite")
);
const { chromium } = need("playwright-core");
const { openChromiumPage, openWebKitPage } = await import(
  join(root, "bench", "webkit_page.mjs")
);

const TASKS = 2000;
const CHANGED = TASKS / 100;
const BATCHES = Number(process.argv[2] ?? 20);
const WARMUP = 3;
// The reference's batch is sized to span about this: 1 ms clock steps stay near 1% of it.
const BATCH_MS = 100;

const out = mkdtempSync(join(tmpdir(), "velmar-board-bench-"));
await build({
  root: here,
  logLevel: "warn",
  plugins: [
    // The components compiled as the app compiles them, styled as in the app.
    tailwindcss(),
    svelte({ configFile: join(ui, "svelte.config.js") }),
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

// Round r edits the tasks with i % 100 == r % 100, and an edit stays: each
// refresh differs from the one before in exactly 1% of the tasks, the same
// cards the reference draws.
const edited = (i, round) => (i % 100 === round % 100 ? round : 0);
function lastEdit(i, round) {
  const back = (((round - i) % 100) + 100) % 100;
  return round - back >= 1 ? round - back : 0;
}
function task(i, round) {
  const at = lastEdit(i, round);
  return {
    id: `t-${String(i).padStart(5, "0")}`,
    task: `To-do number ${i}${at ? ` (edited in round ${at})` : ""}`,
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

// The built page, served from loopback to either engine.
const server = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  const file = join(out, path === "/" ? "index.html" : path);
  if (!file.startsWith(out) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  const type = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
  }[extname(file)];
  res.writeHead(200, { "Content-Type": type ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(page) {
  await page.goto(url);
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(() => !!window.bench)) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.evaluate((b) => window.bench.mountBoard(b), body(0));
  await page.evaluate(() => window.bench.renderedCards());

  const boardMs = [];
  const bareMs = [];
  const added = [];
  const parts = [];
  let round = 0;
  // One batch of `n` consecutive rounds on each side, in the given order.
  const batch = async (n, boardFirst) => {
    const full = [];
    const changedOnly = [];
    for (let k = 0; k < n; k++) {
      round++;
      const body_ = body(round);
      full.push(body_);
      changedOnly.push(
        JSON.stringify({
          tasks: JSON.parse(body_).tasks.filter((_, i) => edited(i, round)),
        }),
      );
    }
    const board = async () => {
      const r = await page.evaluate((b) => window.bench.refresh(b), full);
      const changes = await page.evaluate(() => window.bench.renderedCards());
      return { ...r, n: changes / n };
    };
    const bare = () => page.evaluate((b) => window.bench.bare(b), changedOnly);
    let b, r;
    if (boardFirst) {
      b = await board();
      r = await bare();
    } else {
      r = await bare();
      b = await board();
    }
    return { b, r };
  };
  // Warm-up, which also sizes the batches from the reference's time.
  let warm;
  for (let i = 0; i < WARMUP; i++) warm = await batch(4, i % 2 === 0);
  const size = Math.min(
    64,
    Math.max(1, Math.ceil(BATCH_MS / Math.max(warm.r, 0.25))),
  );
  for (let i = 0; i < BATCHES; i++) {
    const { b, r } = await batch(size, i % 2 === 0);
    boardMs.push(b.ms);
    parts.push(b.parts);
    added.push(b.n);
    bareMs.push(r);
  }
  // The board must show what the last refresh brought, styled as in the app.
  const shown = await page.evaluate(() => window.bench.shown());
  const want = JSON.parse(body(round)).tasks.map((t) => t.task);
  if (!shown.styled)
    throw new Error(`${page.engine}: the app's styles did not apply`);
  if (shown.cards !== TASKS)
    throw new Error(
      `${page.engine}: the board shows ${shown.cards} cards, not ${TASKS}`,
    );
  if ([...shown.texts].sort().join("\n") !== [...want].sort().join("\n"))
    throw new Error(
      `${page.engine}: the board's cards do not show the last refresh`,
    );
  const board = median(boardMs);
  const bare = median(bareMs);
  const ratios = boardMs.map((ms, i) => ms / bareMs[i]);
  const part = (k) => median(parts.map((p) => p[k])).toFixed(2);
  console.log(`${page.engine}:`);
  console.log(
    `  board refresh (${TASKS} tasks, ${CHANGED} changed; ${BATCHES} batches of ${size} refreshes per side): median ${board.toFixed(2)} ms per refresh`,
  );
  console.log(
    `  reference (${CHANGED} changed cards into a bare list): median ${bare.toFixed(2)} ms per refresh`,
  );
  console.log(
    `  DOM changes per refresh: median ${median(added)} (the changed cards only)`,
  );
  console.log(
    `    of which: JSON.parse ${part(0)} ms, check ${part(1)} ms, reuse unchanged ${part(2)} ms, render ${part(3)} ms, style and layout ${part(4)} ms`,
  );
  console.log(
    `    style and layout is the engine's own work on a page of ${TASKS} cards: not made cheaper in the shell's own code`,
  );
  console.log(
    `  ratio board/reference (medians): ${(board / bare).toFixed(2)}x (per pair of batches min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)}; aim: <= 3x)`,
  );
  return board / bare;
}

const engines = [
  () => openChromiumPage(chromium, { width: 1280, height: 800 }),
  () => openWebKitPage(),
];
const summary = [];
try {
  for (const open of engines) {
    const page = await open();
    try {
      summary.push(`${page.engine} ${(await measure(page)).toFixed(2)}x`);
    } finally {
      await page.close();
    }
  }
  console.log(`ratio board/reference by engine: ${summary.join(", ")}`);
} finally {
  server.close();
  rmSync(out, { recursive: true, force: true });
}
