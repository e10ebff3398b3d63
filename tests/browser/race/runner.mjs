// The race harness: scripted user flows run against a stand-in backend that
// delays every answer by a seeded random 0–1,500 ms (so answers arrive out of
// order) and fails a seeded share of them (5xx, or one row of a list with a
// value of the wrong type). After each flow it waits until nothing is in
// flight and turns the trouble off; then it looks twice: first at rest, as
// the screen stands, without navigating or reading again (a late answer that
// overwrote newer data is caught here, before a re-read could mend it), then
// after the flow's own re-read. At both looks:
//
// - the screen shows what the stand-in holds (the flow's `check`, reading the
//   stand-in directly through `ctx.direct`, never through the page; `ctx.phase`
//   is "rest" or "reread"; at rest a check must not navigate);
// - each intent sent exactly the changing requests it stands for
//   (`ctx.intent`; a retry only after a failure), and none that no intent
//   asked for;
// - an intent whose last request failed by an injected fault shows that
//   failure where it started (`where`: the screen region or item, and the
//   text, the fault's own id by default);
// - every error text shown names a failure the stand-in injected;
// - no failure shows as an empty state (`empties`);
// - the page threw nothing.
//
// A flow is a plain object (see flows/*.mjs):
//
//   export default {
//     name: 'people',
//     fixed: [17],                 // seeds that once failed: always run
//     async open(ctx) { ... },     // before the trouble starts (app connected)
//     async run(ctx) { ... },      // the user's steps, under the trouble
//     async reread(ctx) { ... },   // makes the screen read again (trouble off)
//     async checkBefore(ctx) {},   // optional: more checks at rest only
//     async check(ctx) { ... },    // screen against ctx.direct(...), both looks
//     empties: [{ text: /Nobody yet/, has: async (ctx) => rows > 0 }],
//     ignore: [/^POST \/sync$/],   // changing requests no intent stands for
//   };
//
// `ctx`: page, shell (its `sent`/`answered`: the page's backend requests in
// the order sent, with `status` and parsed `body`), backend, seed, rng() (seeded, for the flow's own
// choices), pause(max) (a seeded pause up to max ms), direct(method, path,
// body), log() (the stand-in's log of the requests it touched: `fault`,
// `status`, `applied` order), intent(name, method, pathOrRegExp, count = 1,
// { where, text }: a count, or a test given the count and the stand-in's log
// entries of those requests; `where(page)` the locator a failure of it must
// show in, `text` a RegExp it shows instead of the fault's id, `moot` a test
// given the log telling when a failure is rightly not shown), and
// twice(locator) (a click and a quick second one).
import assert from "node:assert/strict";
import { connected, openApp, ShellHost, StandInBackend } from "../harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A small seeded generator (mulberry32) for the flow's own choices. */
export function seeded(seed) {
  let a = (Number(seed) * 2654435761) >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * An intent's count for a click burst: one request, or two when the first
 * failed so fast that the burst's second click found the control ready again
 * (a retry, a new intent).
 */
export const once = (n, hits) =>
  n === 1 || (n === 2 && hits[0].fault?.kind === "status");

/** The body of the changing request of `hits` the stand-in applied last, or undefined. */
export const lastApplied = (hits) =>
  hits
    .filter((h) => typeof h.applied === "number" && h.status < 300)
    .sort((a, b) => a.applied - b.applied)
    .at(-1)?.body;

/** The seeds of one run: VELMAR_RACE_SEEDS=N runs 1..N; otherwise CI's few, plus the flow's fixed ones. */
export function seedsFor(flow, ci = [1, 2]) {
  const n = Number(process.env.VELMAR_RACE_SEEDS ?? 0);
  const base = n > 0 ? Array.from({ length: n }, (_, i) => i + 1) : ci;
  return [...new Set([...(flow.fixed ?? []), ...base])];
}

/**
 * What a list read at rest stands on: the page's last read of `path` (sent
 * last; `match` tests the full query when given). When it failed (a status,
 * or a row the stand-in spoiled), `failed` names its fault, and `body` is the
 * newest answer the page took in, the one the screen may still show.
 */
export function lastRead(ctx, path, match = () => true) {
  // Only answered reads: one the page gave up on (status 0) tells nothing.
  const injected = (t) => /^injected fault \d+$/.test(t.body?.detail ?? "");
  const reads = ctx.shell.sent.filter(
    (t) =>
      t.method === "GET" &&
      t.path === path &&
      match(t.query) &&
      (t.status === 200 || injected(t)),
  );
  const last = reads.at(-1);
  const ok = reads.filter((t) => t.status === 200);
  return {
    last,
    failed: last && last.status !== 200 ? last.body.detail : null,
    body: ok.at(-1)?.body,
  };
}

/** The shell emulation, counting the backend requests it has not answered yet. */
class RaceShell extends ShellHost {
  constructor(backend) {
    super(backend);
    this.open = new Set();
    /** Every backend request in the order the page sent it, with its answer once there. */
    this.sent = [];
    /** The jobs the page started: when it last read each, and whether it saw it end. */
    this.jobs = new Map();
  }

  #noteJob(token) {
    const body = token.body;
    const id = body && typeof body === "object" ? body.job_id : undefined;
    if (typeof id !== "string") return;
    const running = body.status === "running";
    if (token.method !== "GET" && !running) return;
    this.jobs.set(id, { at: Date.now(), done: !running });
  }

  /**
   * True while the page still follows a job: one it started and has not seen
   * end, and polled within the last `quietMs` (a job it left is not waited for).
   */
  followsJob(quietMs = 3000) {
    const now = Date.now();
    return [...this.jobs.values()].some((j) => !j.done && now - j.at < quietMs);
  }

  async handle(name, args) {
    if (name !== "backend_request") return super.handle(name, args);
    const path = String(args?.path ?? "");
    const token = {
      method: String(args?.method ?? "GET"),
      path: path.split("?")[0],
      query: path,
    };
    this.open.add(token);
    this.sent.push(token);
    try {
      const r = await super.handle(name, args);
      token.status = r.ok ? r.value.status : 0;
      try {
        token.body = r.ok && r.value.body ? JSON.parse(r.value.body) : null;
      } catch {
        token.body = null;
      }
      this.#noteJob(token);
      return r;
    } finally {
      this.open.delete(token);
    }
  }

  /** The answered requests, in the order they were sent. */
  get answered() {
    return this.sent.filter((t) => t.status !== undefined);
  }

  changingOpen() {
    return [...this.open].filter((t) => t.method !== "GET").length;
  }
}

const FAULT_ID = /injected fault \d+/g;
const SCHEMA = /unexpected answer to (GET|POST|PUT|PATCH|DELETE) (\S+?):/g;
// Changing requests the page makes by itself: its log, the model list of the
// provider settings (a POST that changes nothing).
const AUTOMATIC = [/^POST \/diagnostics\/log$/, /^POST \/config\/llm\/models$/];

async function chaos(ctx) {
  return (await ctx.backend.json("GET", "/dev/chaos")).body;
}

/**
 * Waits until `check` holds; fails the flow with `what` (and what `detail`
 * tells of the state then) otherwise. The limit is generous: on a small
 * machine busy with other tests a seeded 1.5 s delay can stretch several-fold,
 * and only a change that never ends should fail here.
 */
async function until(check, what, detail = async () => "", timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}${await detail()}`);
    await sleep(50);
  }
}

/** The texts of the visible error lines of the page. */
async function shownErrors(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('[role="alert"], .text-destructive')]
      .filter(
        (e) =>
          !e.closest("button") &&
          e.tagName !== "BUTTON" &&
          // Data shown in the warning colour (a task's own failed result,
          // the header's "Recording" badge) is not an error of the page's.
          (e.getAttribute("role") === "alert" ||
            !e.closest('[data-testid="task-card"]')) &&
          (e.getAttribute("role") === "alert" || !e.closest("header")) &&
          e.checkVisibility() &&
          e.textContent.trim(),
      )
      .map((e) => e.textContent.trim()),
  );
}

function checkErrors(texts, log, extra = []) {
  const ids = new Set(log.filter((e) => e.fault).map((e) => e.fault.id));
  const spoiled = new Set(
    log
      .filter((e) => e.fault?.kind === "row")
      .map((e) => `${e.method} ${e.path}`),
  );
  const bad = [];
  for (const text of texts) {
    if (extra.some((re) => re.test(text))) continue;
    const faults = [...text.matchAll(FAULT_ID)].map((m) => m[0]);
    const schemas = [...text.matchAll(SCHEMA)].map((m) => `${m[1]} ${m[2]}`);
    if (faults.length && faults.every((f) => ids.has(f))) continue;
    if (schemas.length && schemas.every((s) => spoiled.has(s))) continue;
    bad.push(text);
  }
  assert.deepEqual(
    bad,
    [],
    "error texts shown that no injected failure explains",
  );
}

async function checkEmpties(ctx, flow, when) {
  for (const e of flow.empties ?? []) {
    const shown = await ctx.page
      .getByText(e.text)
      .first()
      .isVisible()
      .catch(() => false);
    if (shown && (await e.has(ctx))) {
      throw new Error(
        `${when}: the empty state ${e.text} is shown while the stand-in has rows`,
      );
    }
  }
}

function checkIntents(ctx, flow, log) {
  const changing = log.filter((e) => e.method !== "GET");
  const claimed = new Set();
  const problems = [];
  for (const i of ctx.intents) {
    const hits = changing.filter(
      (e) =>
        e.method === i.method &&
        (i.path instanceof RegExp ? i.path.test(e.path) : e.path === i.path),
    );
    hits.forEach((h) => claimed.add(h));
    const ok =
      typeof i.count === "function"
        ? i.count(hits.length, hits)
        : hits.length === i.count;
    if (!ok)
      problems.push(
        `${i.name}: ${hits.length} × ${i.method} ${i.path} (want ${i.count})`,
      );
  }
  const ignore = [...AUTOMATIC, ...(flow.ignore ?? [])];
  for (const e of changing) {
    const line = `${e.method} ${e.path}`;
    if (!claimed.has(e) && !ignore.some((re) => re.test(line))) {
      problems.push(`a changing request no intent asked for: ${line}`);
    }
  }
  assert.deepEqual(problems, [], "changing requests per intent");
}

/**
 * An intent whose last request the stand-in failed shows that failure where
 * it started: in `where(page)` (the item or region), with the fault's id or
 * the intent's own `text`. Without `where`, anywhere on the screen.
 */
async function checkFailuresShown(ctx, log) {
  const problems = [];
  for (const i of ctx.intents) {
    const hits = log.filter(
      (e) =>
        e.method === i.method &&
        (i.path instanceof RegExp ? i.path.test(e.path) : e.path === i.path),
    );
    const last = hits.at(-1);
    if (last?.fault?.kind !== "status") continue;
    if (await i.moot?.(log, last, ctx)) continue;
    const place = i.where ? i.where(ctx.page) : ctx.page.locator("body");
    const text = i.text ?? new RegExp(`${last.fault.id}\\b`);
    const shown = await place
      .getByText(text)
      .filter({ visible: true })
      .count()
      .catch(() => 0);
    if (!shown)
      problems.push(
        `${i.name}: the failure of ${i.method} ${last.path} (${last.fault.id}) is not shown ${i.where ? "where it started" : "on the screen"}`,
      );
  }
  assert.deepEqual(problems, [], "failures shown where their action started");
}

/** One flow with one seed, in its own browser context and stand-in backend. */
export async function runOnce(
  browser,
  flow,
  seed,
  { dist, fault, driven = [] } = {},
) {
  const backend = await new StandInBackend({
    VELMAR_DEVBACKEND_RECORDING_STEP_MS: "250",
    ...(flow.backendEnv ?? {}),
  }).ready();
  const shell = new RaceShell(backend);
  flow.shell?.(shell);
  const app = await openApp(browser, {
    backend,
    host: shell,
    ...(dist ? { dist } : {}),
    // The test build plants the fault named here (ui/src/lib/api/faults.ts).
    ...(fault
      ? {
          beforeGoto: (page) =>
            page.addInitScript((f) => {
              globalThis.__velmarFault = f;
            }, fault),
        }
      : {}),
  });
  // A step that cannot happen fails the run soon, not after Playwright's 30 s.
  app.page.setDefaultTimeout(6000);
  const rng = seeded(seed);
  const ctx = {
    page: app.page,
    shell,
    backend,
    app,
    seed,
    rng,
    intents: [],
    pause: (max = 300) => sleep(Math.floor(rng() * max)),
    direct: async (method, path, body) => {
      const answer = await backend.request(
        method,
        path,
        body === undefined ? "" : JSON.stringify(body),
        { "X-Velmar-Direct": "1" },
      );
      return answer.body ? JSON.parse(answer.body) : null;
    },
    log: async () => (await chaos(ctx)).log,
    intent: (name, method, path, count = 1, opts = {}) =>
      ctx.intents.push({ name, method, path, count, ...opts }),
    /** A quick second click, as an impatient user's: it may find the control gone. */
    // On some seeds the two clicks come in one task of the page, before it
    // can draw the control busy: only the action helper can refuse the second.
    twice: async (locator) => {
      if (rng() < 0.5) {
        await locator.click();
        await locator.click({ timeout: 250 }).catch(() => {});
        return;
      }
      // As a user's: only once the control can be clicked.
      await locator.click({ trial: true });
      await locator.evaluate((el) => {
        el.click();
        el.click();
      });
    },
  };
  try {
    await connected(ctx.page);
    await flow.open?.(ctx);
    await backend.json("POST", "/dev/chaos", {
      seed: `${flow.name}:${seed}`,
      on: true,
      clear_log: true,
    });
    await flow.run(ctx);
    // Quiescence: every change answered, then no trouble and nothing in flight.
    // A change may wait for a read of its own before it is sent (Stop reads
    // the status first): rest is nothing open at all, twice in a row.
    // A job the page follows is polled at intervals, and an action that
    // waits between reads shows its control busy: rest waits for both.
    const idle = async (all) =>
      (all ? shell.open.size : shell.changingOpen()) === 0 &&
      !shell.followsJob() &&
      (await ctx.page.locator('[aria-busy="true"]').count()) === 0 &&
      (await chaos(ctx)).log.every((e) => e.method === "GET" || e.done);
    await until(
      async () => (await idle(true)) && (await sleep(200), await idle(false)),
      "the changes to be answered",
      async () => {
        const open = [...shell.open]
          .filter((t) => t.method !== "GET")
          .map((t) => `${t.method} ${t.path}`);
        const ending = (await chaos(ctx)).log
          .filter((e) => e.method !== "GET" && !e.done)
          .map((e) => `${e.method} ${e.path}`);
        return ` (page waits for: ${open.join(", ") || "none"}; stand-in still on: ${ending.join(", ") || "none"})`;
      },
    );
    await backend.json("POST", "/dev/chaos", { on: false });
    await until(
      async () => (await chaos(ctx)).in_flight === 0,
      "the stand-in to be idle",
    );
    await until(
      async () => shell.open.size === 0,
      "the page's requests to be answered",
    );
    await sleep(150);
    const { log } = await chaos(ctx);
    // What the flow drove counts whether its checks pass or not.
    driven.push(...log.filter((e) => e.method !== "GET"));
    checkErrors(await shownErrors(ctx.page), log, flow.allowErrors);
    await checkEmpties(ctx, flow, "after the flow");
    checkIntents(ctx, flow, log);
    await checkFailuresShown(ctx, log);
    // At rest, as the screen stands: no navigation, no read.
    ctx.phase = "rest";
    await flow.checkBefore?.(ctx);
    await flow.check(ctx);
    // A banner fixed over every screen (an injected 503 reads as "model
    // can't run") would cover the navigation the re-read uses.
    for (const dismiss of await ctx.page
      .getByRole("alert")
      .getByRole("button", { name: "Dismiss" })
      .all()) {
      await dismiss.click().catch(() => {});
    }
    ctx.phase = "reread";
    await flow.reread?.(ctx);
    await until(
      async () => shell.open.size === 0,
      "the re-read to be answered",
    );
    await sleep(150);
    await flow.check(ctx);
    await checkEmpties(ctx, flow, "after the re-read");
    checkErrors(
      await shownErrors(ctx.page),
      (await chaos(ctx)).log,
      flow.allowErrors,
    );
    assert.deepEqual(app.problems, [], "page problems");
  } catch (e) {
    if (e && typeof e === "object")
      e.message = `${{ rest: "at rest: ", reread: "after the re-read: " }[ctx.phase] ?? ""}${e.message}`;
    if (process.env.VELMAR_RACE_STACK) e.message += `\n${e.stack}`;
    // VELMAR_RACE_TRACE=1: the page's requests of a failed run, in the order sent.
    if (process.env.VELMAR_RACE_TRACE) {
      const trace = shell.sent.map(
        (t) =>
          `${t.method} ${t.query} → ${t.status ?? "…"} ${JSON.stringify(t.body)?.slice(0, 300)}`,
      );
      e.message += `\n${trace.join("\n")}`;
    }
    throw e;
  } finally {
    await app.close();
    backend.stop();
  }
}

/**
 * Runs every seed of every flow, `VELMAR_RACE_JOBS` (default 3) at a time in
 * separate contexts of one browser; returns the failures, each naming its
 * flow and seed (printed as they happen).
 */
export async function runAll(
  browser,
  flows,
  { ci, jobs, driven = [], firstFailure = false, options = {} } = {},
) {
  const work = flows.flatMap((flow) =>
    seedsFor(flow, flow.ci ?? ci).map((seed) => ({ flow, seed })),
  );
  // With firstFailure, a flow's later seeds are skipped once one failed.
  const failed = new Set();
  /** Per flow name: its lowest failing seed. */
  const caught = new Map();
  const width = Number(process.env.VELMAR_RACE_JOBS ?? jobs ?? 3);
  const failures = [];
  let next = 0;
  let done = 0;
  const worker = async () => {
    while (next < work.length) {
      const { flow, seed } = work[next++];
      if (firstFailure && failed.has(flow)) continue;
      const started = Date.now();
      try {
        await runOnce(browser, flow, seed, { ...options, driven });
        if (process.env.VELMAR_RACE_VERBOSE) {
          console.log(
            `race: flow "${flow.name}" seed ${seed} passed in ${Date.now() - started} ms`,
          );
        }
      } catch (e) {
        const detail =
          e?.actual !== undefined || e?.expected !== undefined
            ? ` (got ${JSON.stringify(e.actual)}, want ${JSON.stringify(e.expected)})`
            : "";
        const text = `race: flow "${flow.name}" seed ${seed} failed: ${e?.message ?? e}${detail}`;
        if (!options.quiet) console.log(text);
        failures.push(text);
        failed.add(flow);
        caught.set(
          flow.name,
          Math.min(caught.get(flow.name) ?? Infinity, seed),
        );
      }
      done += 1;
      if (process.env.VELMAR_RACE_SEEDS && done % 20 === 0) {
        console.log(
          `race: ${done}/${work.length} runs, ${failures.length} failed`,
        );
      }
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return Object.defineProperty(failures, "caught", { value: caught });
}
