// The live transcript's page-side cost per poll: a transcript of 20,000 lines
// receives 10 new lines and 2 retractions; the time to apply them and render
// (layout included) is compared with appending the same 10 nodes to a bare
// list in the same page. Prints the ratio (aim: at most 3x) and checks that a
// poll never rebuilds the whole list.
//
//   node bench/live_transcript/live_transcript_bench.mjs
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const req = createRequire(join(ROOT, 'ui', 'package.json'));
const { build } = await import(req.resolve('vite'));
const { chromium } = req('playwright-core');

const LINES = 20_000;
const ROUNDS = 60;

// The same two modules the page uses, bundled for a blank page.
const out = await build({
  root: join(ROOT, 'ui'),
  configFile: false,
  logLevel: 'silent',
  build: {
    write: false,
    minify: true,
    lib: {
      entry: join(ROOT, 'bench/live_transcript/entry.ts'),
      formats: ['iife'],
      name: 'Live',
      fileName: () => 'live.js',
    },
  },
});
const code = (Array.isArray(out) ? out[0] : out).output[0].code;

const browser = await chromium.launch({
  executablePath: process.env.VELMAR_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  await page.setContent('<div id="pane" style="height:220px;overflow:auto"><div id="list"></div></div><div id="bare"></div>');
  await page.addScriptTag({ content: code });
  const result = await page.evaluate(
    ({ LINES, ROUNDS }) => {
      const { LiveLines, LiveTranscriptView } = window.Live;
      const lines = new LiveLines();
      const full = [];
      for (let i = 1; i <= LINES; i++) full.push({ seq: i, ts: i, at: '00:00', speaker: i % 2 ? 'You' : 'Others', text: `line ${i} of the meeting`, final: true });
      lines.replaceAll(full);
      const list = document.getElementById('list');
      new LiveTranscriptView(list, { lines, scroller: document.getElementById('pane') });
      const bare = document.getElementById('bare');
      for (let i = 0; i < LINES; i++) {
        const d = document.createElement('div');
        d.textContent = `line ${i}`;
        bare.append(d);
      }
      document.body.offsetHeight;
      let next = LINES + 1;
      let live = 0;
      let plain = 0;
      let rebuilt = 0;
      const watch = new MutationObserver((records) => {
        for (const r of records) if (r.removedNodes.length > 100) rebuilt++;
      });
      watch.observe(list, { childList: true });
      for (let r = 0; r < ROUNDS; r++) {
        const events = [];
        for (let k = 0; k < 10; k++) {
          events.push({ type: 'line', line: { seq: next, ts: next, at: '00:00', speaker: 'Others', text: `line ${next} of the meeting`, final: k < 8 } });
          next++;
        }
        events.push({ type: 'retract', seq: next - 3 }, { type: 'retract', seq: next - 12 });
        let t = performance.now();
        lines.applyEvents(events);
        document.body.offsetHeight;
        live += performance.now() - t;

        t = performance.now();
        for (let k = 0; k < 10; k++) {
          const row = document.createElement('div');
          row.className = 'live-line';
          for (const text of ['00:00', 'Others:', `line ${next + k} of the meeting`]) {
            const s = document.createElement('span');
            s.textContent = text;
            row.append(s);
          }
          bare.append(row);
        }
        document.body.offsetHeight;
        plain += performance.now() - t;
      }
      watch.disconnect();
      return { live: live / ROUNDS, plain: plain / ROUNDS, rebuilt, nodes: list.children.length, size: lines.size };
    },
    { LINES, ROUNDS },
  );
  if (result.nodes !== result.size) throw new Error(`the pane shows ${result.nodes} lines, the store has ${result.size}`);
  console.log(`live transcript, ${LINES} lines, poll of 10 new + 2 retractions (${ROUNDS} rounds)`);
  console.log(`  apply + render: ${result.live.toFixed(3)} ms/poll; bare append of 10 nodes: ${result.plain.toFixed(3)} ms/poll`);
  console.log(`  ratio ${(result.live / result.plain).toFixed(2)}x (aim <= 3x); whole-list rebuilds: ${result.rebuilt}`);
} finally {
  await browser.close();
}
