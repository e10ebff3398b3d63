// The race harness over every screen's flows (race/flows/*.mjs): CI runs a
// few fixed seeds per flow; VELMAR_RACE_SEEDS=200 runs seeds 1..200, and
// VELMAR_RACE_FLOWS=people,notes picks flows. A failure names its flow and seed.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { after, before, it } from "node:test";
import { launchBrowser } from "./harness.mjs";
import { changingCalls, permitted, undriven } from "./race/calls.mjs";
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
/** The changing requests the stand-in received across the flows. */
const driven = [];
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
  const failures = await runAll(browser, flows, { driven });
  assert.deepEqual(failures, []);
});

// Every call of lib/api that changes the backend is driven by some flow:
// the stand-in received it under the trouble. The calls below are those no
// flow drives yet; the list only shrinks (a call listed here that a flow
// drives fails too, so the list stays true).
const NOT_YET_DRIVEN = [
  "setVerboseSession: POST /diagnostics/verbose-session",
  "generateDigest: POST /integrations/digest",
  "askInbox: POST /integrations/ask",
  "authorizeIntegration: POST /integrations/[^/]+/auth",
  "saveKey: PUT /config/llm/key",
  "clearKey: DELETE /config/llm/key",
  "writeClientUpdates: PUT /config/llm/client/[^/]+/updates",
  "cancelLogin: POST /config/llm/client/[^/]+/cancel-login",
  "writeConsent: PUT /config/consent",
  "setSystemDevice: POST /recording/system_device",
  "preflight: POST /recording/preflight_system_audio",
  "splitSession: POST /sessions/[^/]+/split",
  "mergeAudio: POST /sessions/[^/]+/merge-audio",
  "sessionJob: POST /sessions/[^/]+/retranscribe",
  "sessionJob: POST /sessions/[^/]+/diarize",
  "writeGroup: PUT /config/consent",
  "writeHotkeys: PUT /config/hotkeys",
  "downloadSpeakerModels: POST /diarization/models/download",
  "discoverTools: POST /config/mcp/discover",
  "logoutMcp: POST /config/mcp/auth/logout",
  "deleteTask: DELETE /tasks/[^/]+",
  "clearTrash: POST /tasks/archive/clear",
  "searchFieldOptions: POST /tasks/[^/]+/field-options",
];
// The page's own log flushes are no control.
const AUTOMATIC = new Set(["POST /diagnostics/log"]);

it("the changing calls are read from lib/api: each path known, each behind the helper's permit", () => {
  const calls = changingCalls();
  assert.ok(calls.length > 40, "the changing calls are found");
  assert.deepEqual(
    calls
      .filter((c) => !c.pattern)
      .map((c) => `${c.file} ${c.name}: ${c.path}`),
    [],
    "changing calls whose path cannot be told",
  );
  // Every changing call sits in a function that takes the permit, and every
  // function that takes it makes a changing call.
  const names = new Set(calls.map((c) => c.name));
  const acts = permitted();
  assert.deepEqual(
    [...names].filter((n) => !acts.has(n) && n !== "(module)").sort(),
    [],
    "changing calls without the permit",
  );
  assert.deepEqual(
    [...acts].filter((n) => !names.has(n)).sort(),
    [],
    "functions taking the permit with no changing call found in them",
  );
});

it("every changing call of the UI is driven by a flow", (t) => {
  if (only) return t.skip("some flows only");
  const calls = changingCalls().filter(
    (c) => !AUTOMATIC.has(`${c.method} ${c.pattern}`),
  );
  assert.ok(calls.length > 40, "the changing calls are found");
  const name = (c) => `${c.name}: ${c.method} ${c.pattern}`;
  const left = undriven(calls, driven).map(name);
  assert.deepEqual(
    left.filter((c) => !NOT_YET_DRIVEN.includes(c)),
    [],
    "changing calls that no flow drives",
  );
  assert.deepEqual(
    NOT_YET_DRIVEN.filter((c) => !left.includes(c)),
    [],
    "calls listed as not driven that a flow now drives: take them off the list",
  );
});
