// The race harness proved against planted faults: the UI's test build
// (ui/dist-faults, `vite build --mode faults`) plants one fault at a time in
// the helpers (ui/src/lib/api/faults.ts), and each fault runs against the
// flows that go through the helper it breaks, each flow stopping at its first
// failing seed. A fault that none of its flows catches fails the test: the
// harness would pass that fault. Prints the table (fault × flow: the seed
// that caught it). VELMAR_RACE_FAULTS=late-reads,no-flush picks faults.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { launchBrowser, ROOT } from "./harness.mjs";
import { runOnce, seedsFor } from "./race/runner.mjs";

const DIST = join(ROOT, "ui", "dist-faults");
const SHIPPED = join(ROOT, "ui", "dist");

// Per fault, the flows whose screens go through the part of the helper it
// breaks, each with the seeds that caught it before (tried first, then CI's).
const FAULTS = {
  // newest.ts: every read's answer applied however late.
  "late-reads": {
    "digest-tabs": [3],
    digest: [],
    metrics: [],
    notes: [],
    people: [],
    sessions: [],
    board: [],
  },
  // actions: an answer applied after its intent was cancelled or its item left.
  "late-actions": {
    recording: [44],
    "board-dialogs": [3],
    sessions: [],
    diagnostics: [],
  },
  // actions: an outcome read from whichever key ended last.
  "outcome-elsewhere": {
    "sessions-names": [1],
    sessions: [58],
    people: [],
    integrations: [],
    board: [],
  },
  // actions: no re-read of the touched lists after a change.
  "no-reread": {
    people: [1],
    board: [1],
    notes: [3],
    trash: [3],
    sessions: [3],
    integrations: [],
  },
  // actions: a second intent on a key in flight let through.
  "second-intent": {
    board: [1],
    trash: [1],
    digest: [1],
    notes: [],
    people: [],
  },
  // actions: a write sent without waiting for the one on its way.
  "write-unordered": {
    "board-live": [6],
    integrations: [],
    settings: [],
    provider: [],
  },
  // settings store: nothing written when the page ends.
  "no-flush": { "settings-page-end": [1] },
  // actions: an action's failure text dropped.
  "drop-failure-text": {
    "integrations-cards": [5, 7],
    settings: [],
    sessions: [58],
    integrations: [],
    people: [],
    board: [],
  },
};
// A fault planted where no screen reads yet (the helper's outcome getters)
// has no flow to catch it until one does.
const USED_BY = {
  "outcome-elsewhere": /\bacts\.(error|message)\(/i,
};

const flowsDir = new URL("./race/flows/", import.meta.url);
const byName = new Map();
for (const file of readdirSync(flowsDir).filter((f) => f.endsWith(".mjs"))) {
  const flow = (await import(new URL(file, flowsDir))).default;
  byName.set(flow.name, flow);
}

/** Whether any store or component reads what `re` names (non-test sources). */
function screensUse(re) {
  const dirs = ["lib/stores", "components"].map((d) =>
    join(ROOT, "ui", "src", d),
  );
  const files = dirs.flatMap((d) =>
    readdirSync(d, { recursive: true })
      .filter((f) => /\.(ts|svelte)$/.test(f) && !/\.test\.ts$/.test(f))
      .map((f) => join(d, f)),
  );
  return files.some((f) => re.test(readFileSync(f, "utf8")));
}

/** Whether one run fails; its error text, or null. */
async function fails(flow, seed, options) {
  try {
    await runOnce(browser, flow, seed, options);
    return null;
  } catch (e) {
    return String(e?.message ?? e);
  }
}

/**
 * Per flow, the first seed at which the fault makes the flow fail while the
 * UI without it passes the same seed (a seed that fails either way, on a
 * fault of the UI's own, proves nothing). Flows run side by side,
 * VELMAR_RACE_JOBS (default 3) at a time; each stops at its first catch.
 */
async function catchWith(fault, flows) {
  const caught = new Map();
  const queue = [...flows];
  const worker = async () => {
    for (let flow = queue.shift(); flow; flow = queue.shift()) {
      for (const seed of seedsFor(flow, [1, 2, 3])) {
        if (!(await fails(flow, seed, { dist: DIST, fault }))) continue;
        if (await fails(flow, seed, { dist: DIST })) continue;
        caught.set(flow.name, seed);
        break;
      }
    }
  };
  const width = Number(process.env.VELMAR_RACE_JOBS ?? 3);
  await Promise.all(Array.from({ length: width }, worker));
  return caught;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

it("the shipped UI holds no planted fault", () => {
  assert.ok(existsSync(join(SHIPPED, "index.html")), "ui/dist is built");
  const bundle = readdirSync(join(SHIPPED, "assets"))
    .filter((f) => f.endsWith(".js"))
    .map((f) => readFileSync(join(SHIPPED, "assets", f), "utf8"))
    .join("\n");
  assert.ok(bundle.length > 10_000, "the shipped bundle is read");
  for (const name of ["__velmarFault", ...Object.keys(FAULTS)]) {
    assert.ok(!bundle.includes(name), `the shipped bundle names ${name}`);
  }
  // The test build does plant them (the check above looks for the right names).
  const test = readdirSync(join(DIST, "assets"))
    .filter((f) => f.endsWith(".js"))
    .map((f) => readFileSync(join(DIST, "assets", f), "utf8"))
    .join("\n");
  for (const name of ["__velmarFault", ...Object.keys(FAULTS)])
    assert.ok(test.includes(name), `the test build plants ${name}`);
});

it("every planted fault is caught by a flow that touches its helper", async () => {
  const only = process.env.VELMAR_RACE_FAULTS?.split(",").filter(Boolean);
  for (const f of only ?? [])
    assert.ok(f in FAULTS, `no such fault: ${f} (${Object.keys(FAULTS)})`);
  const rows = [];
  const missed = [];
  for (const [fault, names] of Object.entries(FAULTS)) {
    if (only && !only.includes(fault)) continue;
    if (USED_BY[fault] && !screensUse(USED_BY[fault])) {
      rows.push(`${fault}: no screen reads this part of the helper yet`);
      continue;
    }
    const flows = Object.entries(names).map(([n, first]) => {
      assert.ok(byName.has(n), `no flow ${n}`);
      return {
        ...byName.get(n),
        fixed: [...first, ...(byName.get(n).fixed ?? [])],
      };
    });
    const caught = await catchWith(fault, flows);
    const cells = flows.map((f) => {
      const seed = caught.get(f.name);
      return `${f.name}: ${seed ? `caught at seed ${seed}` : "not caught"}`;
    });
    rows.push(`${fault}: ${cells.join("; ")}`);
    console.log(`race fault ${rows.at(-1)}`);
    if (!caught.size) missed.push(fault);
  }
  console.log(`planted fault × flow:\n${rows.join("\n")}`);
  assert.deepEqual(missed, [], "planted faults that no flow catches");
});
