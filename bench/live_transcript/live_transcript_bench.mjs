// The live transcript's page-side cost per poll: a transcript of 20,000 lines
// receives 10 new lines and 2 retractions; the time to apply them and render
// (layout included) is compared with appending the same 10 nodes to a bare
// list in the same page, the two sides alternating which goes first. Each
// side is timed over a batch of polls long enough (about 100 ms) that
// WebKitGTK's clock, which steps by 1 ms, does not count; after each batch the
// lines it added are taken out again, untimed, so every batch works on a list
// of the same length. Runs in Chromium and in WebKitGTK, the shell's engine;
// prints each engine's ratio of the medians (aim: at most 3x) with the
// smallest and largest ratio of a pair of batches, the page's own work and the
// engine's layout apart, and checks that a poll never rebuilds the whole list.
//
//   node bench/live_transcript/live_transcript_bench.mjs
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const req = createRequire(join(ROOT, "ui", "package.json"));
const { build } = await import(req.resolve("vite"));
const { chromium } = req("playwright-core");
const { openChromiumPage, openWebKitPage } = await import(
  join(ROOT, "bench", "webkit_page.mjs")
);

const LINES = 20_000;
const ROUNDS = 20;
// A timed batch is sized to span about this: 1 ms clock steps stay near 1% of it.
const BATCH_MS = 100;

// The same two modules the page uses, bundled for a blank page.
const out = await build({
  root: join(ROOT, "ui"),
  configFile: false,
  logLevel: "silent",
  build: {
    write: false,
    minify: true,
    lib: {
      entry: join(ROOT, "bench/live_transcript/entry.ts"),
      formats: ["iife"],
      name: "Live",
      fileName: () => "live.js",
    },
  },
});
const code = (Array.isArray(out) ? out[0] : out).output[0].code;

async function measure(page) {
  await page.setContent(
    '<div id="pane" style="height:220px;overflow:auto"><div id="list"></div></div><div id="bare"></div>',
  );
  await page.addScript(code);
  const result = await page.evaluate(
    ({ LINES, ROUNDS, BATCH_MS }) => {
      const { LiveLines, LiveTranscriptView } = window.Live;
      const lines = new LiveLines();
      const full = [];
      for (let i = 1; i <= LINES; i++)
        full.push({
          seq: i,
          ts: i,
          at: "00:00",
          speaker: i % 2 ? "You" : "Others",
          text: `line ${i} of the meeting`,
          final: true,
        });
      lines.replaceAll(full);
      const list = document.getElementById("list");
      new LiveTranscriptView(list, {
        lines,
        scroller: document.getElementById("pane"),
      });
      const bare = document.getElementById("bare");
      for (let i = 0; i < LINES; i++) {
        const d = document.createElement("div");
        d.textContent = `line ${i}`;
        bare.append(d);
      }
      document.body.offsetHeight;
      let next = LINES + 1;
      let rebuilt = 0;
      const count = (records) => {
        for (const r of records) if (r.removedNodes.length > 100) rebuilt++;
      };
      const watch = new MutationObserver(count);
      watch.observe(list, { childList: true });
      // Each side: the time to change the page, then the engine's style and
      // layout forced apart.
      const live = () => {
        const events = [];
        for (let k = 0; k < 10; k++) {
          events.push({
            type: "line",
            line: {
              seq: next,
              ts: next,
              at: "00:00",
              speaker: "Others",
              text: `line ${next} of the meeting`,
              final: k < 8,
            },
          });
          next++;
        }
        events.push(
          { type: "retract", seq: next - 3 },
          { type: "retract", seq: next - 12 },
        );
        const t0 = performance.now();
        lines.applyEvents(events);
        const t1 = performance.now();
        document.body.offsetHeight;
        return [t1 - t0, performance.now() - t1];
      };
      const plain = () => {
        const t0 = performance.now();
        for (let k = 0; k < 10; k++) {
          const row = document.createElement("div");
          row.className = "live-line";
          for (const text of [
            "00:00",
            "Others:",
            `line ${next + k} of the meeting`,
          ]) {
            const s = document.createElement("span");
            s.textContent = text;
            row.append(s);
          }
          bare.append(row);
        }
        const t1 = performance.now();
        document.body.offsetHeight;
        return [t1 - t0, performance.now() - t1];
      };
      // A batch of `n` polls of one side: the time per poll from one pair of
      // clock readings, and the parts as sums of each poll's readings.
      const batch = (poll, n) => {
        const parts = [0, 0];
        const t0 = performance.now();
        for (let i = 0; i < n; i++) {
          const [a, b] = poll();
          parts[0] += a;
          parts[1] += b;
        }
        const ms = performance.now() - t0;
        return [ms / n, parts[0] / n, parts[1] / n];
      };
      // Takes out, untimed, what a batch added: the next batch sees the same list.
      const undo = (firstSeq, bareLength) => {
        const events = [];
        for (let seq = firstSeq; seq < next; seq++)
          events.push({ type: "retract", seq });
        lines.applyEvents(events);
        while (bare.children.length > bareLength)
          bare.lastElementChild.remove();
        document.body.offsetHeight;
        watch.takeRecords();
      };
      const measured = (poll, n) => {
        const firstSeq = next;
        const bareLength = bare.children.length;
        const result = batch(poll, n);
        count(watch.takeRecords());
        undo(firstSeq, bareLength);
        return result;
      };
      // The batch length: the cheaper side's polls over at least BATCH_MS.
      let n = 1;
      for (;;) {
        const t0 = performance.now();
        measured(plain, n);
        if (performance.now() - t0 >= BATCH_MS || n >= 4096) break;
        n *= 2;
      }
      const rounds = [];
      for (let r = 0; r < ROUNDS; r++) {
        // Which side goes first alternates.
        let l, p;
        if (r % 2) {
          p = measured(plain, n);
          l = measured(live, n);
        } else {
          l = measured(live, n);
          p = measured(plain, n);
        }
        rounds.push({ live: l, plain: p });
      }
      watch.disconnect();
      return {
        rounds,
        batch: n,
        rebuilt,
        nodes: list.children.length,
        size: lines.size,
      };
    },
    { LINES, ROUNDS, BATCH_MS },
  );
  // The pane draws a window of lines near the view, never the whole list.
  if (result.nodes > 64 || result.nodes === 0)
    throw new Error(
      `${page.engine}: the pane draws ${result.nodes} of ${result.size} lines`,
    );
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const total = (side) => result.rounds.map((r) => r[side][0]);
  const part = (side, i) => median(result.rounds.map((r) => r[side][i]));
  const live = median(total("live"));
  const plain = median(total("plain"));
  const ratios = result.rounds.map(
    (r) => r.live[0] / Math.max(r.plain[0], 1e-6),
  );
  console.log(
    `${page.engine}: live transcript, ${LINES} lines, poll of 10 new + 2 retractions (${ROUNDS} batches of ${result.batch} polls per side, sides alternating)`,
  );
  console.log(
    `  apply + render: median ${live.toFixed(3)} ms/poll (page changes ${part("live", 1).toFixed(3)}, style and layout ${part("live", 2).toFixed(3)})`,
  );
  console.log(
    `  bare append of 10 nodes: median ${plain.toFixed(3)} ms/poll (page changes ${part("plain", 1).toFixed(3)}, style and layout ${part("plain", 2).toFixed(3)})`,
  );
  console.log(
    `  style and layout: the engine's own layout of a page of ${LINES} rows on both sides, not made cheaper in the shell's own code;`,
  );
  console.log(
    `    the live side's layout falls inside its page changes: the pane reads its scroll height to follow the bottom`,
  );
  console.log(
    `  ratio (medians) ${(live / plain).toFixed(2)}x (per pair of batches min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)}; aim <= 3x); whole-list rebuilds: ${result.rebuilt}`,
  );
  return live / plain;
}

const summary = [];
for (const open of [() => openChromiumPage(chromium), () => openWebKitPage()]) {
  const page = await open();
  try {
    summary.push(`${page.engine} ${(await measure(page)).toFixed(2)}x`);
  } finally {
    await page.close();
  }
}
console.log(`ratio live/bare by engine: ${summary.join(", ")}`);
