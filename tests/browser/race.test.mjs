// The race harness over every screen's flows (race/flows/*.mjs): CI runs a
// few fixed seeds per flow; VELMAR_RACE_SEEDS=200 runs seeds 1..200, and
// VELMAR_RACE_FLOWS=people,notes picks flows. A failure names its flow and seed.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { after, before, it } from "node:test";
import { launchBrowser } from "./harness.mjs";
import { runAll } from "./race/runner.mjs";

const dir = new URL("./race/flows/", import.meta.url);
const only = process.env.VELMAR_RACE_FLOWS?.split(",").filter(Boolean);
const all = [];
for (const file of readdirSync(dir)
  .filter((f) => f.endsWith(".mjs"))
  .sort()) {
  all.push((await import(new URL(file, dir))).default);
}
const flows = all.filter((f) => !only || only.includes(f.name));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

it("every flow named in VELMAR_RACE_FLOWS exists", () => {
  // A typo would otherwise run nothing and pass.
  const names = new Set(all.map((f) => f.name));
  assert.deepEqual(
    (only ?? []).filter((n) => !names.has(n)),
    [],
    `no such flow (there are: ${[...names].join(", ")})`,
  );
  assert.ok(flows.length > 0, "no flow to run");
});

it(`race flows (${flows.map((f) => f.name).join(", ")}) hold their invariants under seeded trouble`, async () => {
  const failures = await runAll(browser, flows);
  assert.deepEqual(failures, []);
});
