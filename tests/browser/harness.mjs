// Runs the built UI (ui/dist) in Debian's Chromium with the shell emulated:
// `__VELMAR__` is installed before the page loads, commands are answered and
// recorded here, and `backend_request` is relayed to a real stand-in backend.
//
// Every screen area has its own test file (frame, startup, crash, recovery,
// kit, then sessions, tasks...). They share what is here: `withApp` (a fresh
// page and backend per test), the shell host (`shell.answers`, `fail`, `gate`,
// `rewrite`, `calls`, `requests()`, `puts`, `hold`), the events (`emit`), the controllable clock
// (`clock: true`, then `tick(ms)`), page helpers (`connected`, `nav`,
// `openSettings`, `openSection`, `pick`) and screenshots (`screenshot`,
// `tools/tour.mjs`).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, "../..");
// VELMAR_UI_DIST serves another build (tools/tour.mjs compares two of them).
const DIST = resolve(process.env.VELMAR_UI_DIST ?? join(ROOT, "ui", "dist"));
const { chromium } = createRequire(join(ROOT, "ui", "package.json"))(
  "playwright-core",
);

export const ORIGIN = "http://velmar.test";
export const ARTIFACTS = process.env.VELMAR_TEST_ARTIFACTS
  ? join(process.env.VELMAR_TEST_ARTIFACTS, "browser")
  : join(tmpdir(), "velmar-browser-artifacts");

// The policy the shell serves the page with: no inline script may run.
const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "media-src 'self' blob: data:; script-src 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export function requireDist() {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(
      `ui/dist is missing (${DIST}): build the UI first (cd ui && npm run build)`,
    );
  }
}

// Each context is a window of its own, and Chromium prewarms that window's
// address-bar popup (a WebUI page in a renderer of its own): about 3 s of CPU
// per test, more than the app's own page, and nothing a test looks at.
// Chromium keeps only the last --disable-features, so Playwright's own list
// (playwright-core's chromiumSwitches) is repeated here; launchBrowser checks
// that it still covers Playwright's.
const OMNIBOX_POPUP = [
  "WebUIOmniboxPopup",
  "WebUIOmniboxAimPopup",
  "WebUIOmniboxFullPopup",
];
const PLAYWRIGHT_DISABLED = [
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
  "msForceBrowserSignIn",
  "msEdgeUpdateLaunchServicesPreferredVersion",
];

export async function launchBrowser() {
  requireDist();
  const browser = await chromium.launch({
    executablePath: process.env.VELMAR_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      `--disable-features=${[...PLAYWRIGHT_DISABLED, ...OMNIBOX_POPUP].join(",")}`,
    ],
  });
  try {
    const cdp = await browser.newBrowserCDPSession();
    const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
    await cdp.detach();
    const pid = processInfo.find((p) => p.type === "browser").id;
    const lists = readFileSync(`/proc/${pid}/cmdline`, "utf8")
      .split("\0")
      .filter((a) => a.startsWith("--disable-features="))
      .map((a) => a.slice("--disable-features=".length).split(","));
    const missing = lists[0].filter((f) => !lists.at(-1).includes(f));
    if (missing.length) {
      throw new Error(
        `Playwright now disables ${missing.join(", ")} too: add them to PLAYWRIGHT_DISABLED in harness.mjs`,
      );
    }
  } catch (e) {
    await browser.close();
    throw e;
  }
  return browser;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A real `python3 -m backend.server` with a temporary runtime file. */
export class StandInBackend {
  constructor(env = {}) {
    this.dir = mkdtempSync(join(tmpdir(), "velmar-browser-backend-"));
    this.runtime = join(this.dir, "backend-runtime.json");
    this.output = "";
    this.proc = spawn(
      "python3",
      ["-m", "backend.server", "--token-file", this.runtime],
      {
        cwd: join(ROOT, "devbackend"),
        env: {
          ...Object.fromEntries(
            Object.entries(process.env).filter(
              ([k]) => !k.startsWith("VELMAR_"),
            ),
          ),
          PYTHONDONTWRITEBYTECODE: "1",
          VELMAR_DEVBACKEND_DATA_DIR: this.dir,
          // A test run killed outright must not leave its stand-in behind.
          VELMAR_SUPERVISOR_PID: String(process.pid),
          ...env,
        },
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    this.proc.stdout.on("data", (d) => (this.output += d));
    this.proc.stderr.on("data", (d) => (this.output += d));
  }

  async ready(timeoutMs = 60_000) {
    const deadline = Date.now() + timeoutMs;
    while (!existsSync(this.runtime)) {
      if (this.proc.exitCode !== null)
        throw new Error(`backend exited:\n${this.output}`);
      if (Date.now() > deadline)
        throw new Error(`backend did not report:\n${this.output}`);
      await sleep(25);
    }
    this.info = JSON.parse(readFileSync(this.runtime, "utf8"));
    return this;
  }

  /** One request as the shell's relay makes it: status and body text. */
  request(method, path, body, extraHeaders = {}) {
    const data = body === undefined || body === null ? "" : body;
    return new Promise((ok, fail) => {
      const req = httpRequest(
        {
          host: this.info.host,
          port: this.info.port,
          method,
          path,
          headers: {
            Authorization: `Bearer ${this.info.token}`,
            "Content-Type": "application/json",
            "Content-Length": Buffer.byteLength(data),
            Connection: "close",
            ...extraHeaders,
          },
        },
        (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (c) => (text += c));
          res.on("end", () => ok({ status: res.statusCode, body: text }));
        },
      );
      req.on("error", (e) => fail(`backend connect failed: ${e.message}`));
      req.end(data);
    });
  }

  async json(method, path, value) {
    const answer = await this.request(
      method,
      path,
      value === undefined ? "" : JSON.stringify(value),
    );
    return {
      status: answer.status,
      body: answer.body ? JSON.parse(answer.body) : null,
    };
  }

  stop() {
    if (this.proc.exitCode === null) this.proc.kill("SIGTERM");
  }
}

/** What the page's `__VELMAR__` looks like; answers come from the test. */
const EMULATION = `(() => {
  const handlers = new Map();
  Object.defineProperty(window, '__VELMAR__', {
    configurable: false,
    value: Object.freeze({
      invoke(name, args) {
        return window.__velmarHost(name, args === undefined ? {} : args).then((r) => {
          if (r.ok) return r.value;
          throw r.error;
        });
      },
      listen(event, handler) {
        let set = handlers.get(event);
        if (!set) handlers.set(event, (set = new Set()));
        set.add(handler);
        return () => set.delete(handler);
      },
    }),
  });
  window.__velmarEmit = (event, payload) => {
    for (const h of [...(handlers.get(event) || [])]) h(payload);
    return (handlers.get(event) || new Set()).size;
  };
})();`;

function defaultAnswers(shell) {
  return {
    get_backend_info: () => {
      if (!shell.backend?.info) throw "backend not ready";
      const { host, port, token, pid } = shell.backend.info;
      return { host, port, token, pid };
    },
    crash_state: { crashed: false, reports: 0, last_kind: null },
    acknowledge_crash: null,
    append_frontend_log: null,
    recovery_info: (args) => ({
      log_dir: "/home/user/.config/velmar/logs",
      config_dir: "/home/user/.config/velmar",
      backend_alive: false,
      launch: "python:python3",
      app_version: "4.0.0",
      logs: [
        {
          name: "backend.log",
          path: "/home/user/.config/velmar/logs/backend.log",
          tail: [
            "Traceback (most recent call last):",
            'ValueError: bad setting "llm.model"',
          ]
            .slice(-Math.max(0, args.lines ?? 30))
            .join("\n"),
          present: true,
        },
        {
          name: "shell-events.jsonl",
          path: "/home/user/.config/velmar/logs/shell-events.jsonl",
          tail: "",
          present: false,
        },
      ],
    }),
    restart_backend: null,
    reveal_path: null,
    export_diagnostics_bundle:
      "/home/user/Downloads/velmar-logs-20250101-000000.zip",
    reset_app_config: {
      backup: "/home/user/.config/velmar/config.json.bak-20250101-000000",
      removed: ["config.json", "mcp-tokens.json"],
    },
    start_engine: { host: "127.0.0.1", port: 11434 },
    restart_engine: { host: "127.0.0.1", port: 11434 },
    "plugin:opener|open_url": null,
    "plugin:app|version": "4.0.0",
    "plugin:updater|check": null,
  };
}

/** The shell side of the emulation: answers, records, fails and gates calls. */
export class ShellHost {
  constructor(backend) {
    this.backend = backend;
    this.calls = [];
    this.answers = defaultAnswers(this);
    this.failures = [];
    this.gates = [];
    this.rewrites = [];
    this.pending = 0;
    this.holds = [];
  }

  /**
   * Rewrites the JSON answers of backend requests whose path matches `path`
   * (a prefix or a RegExp): `edit(body, args)` returns the body to hand the
   * page instead. Returns the function that stops it.
   */
  rewrite(path, edit) {
    const rule = { name: "backend_request", path, edit };
    this.rewrites.push(rule);
    return () => (this.rewrites = this.rewrites.filter((r) => r !== rule));
  }

  /** Fails `name` (and, for backend requests, only paths matching `path`). */
  fail(name, error, { path, times = Infinity } = {}) {
    this.failures.push({ name, error, path, times });
  }

  /** Holds matching calls (before they reach the backend) until the returned function is called. */
  gate(name, { path, method } = {}) {
    let release;
    const opened = new Promise((r) => (release = r));
    const gate = { name, path, method, opened, held: 0 };
    this.gates.push(gate);
    return Object.assign(
      () => {
        this.gates = this.gates.filter((g) => g !== gate);
        release();
      },
      { gate },
    );
  }

  /**
   * Holds back one answer: the `nth` backend request (from now on) whose
   * method matches `method` and whose path matches `path` (prefix or RegExp)
   * still reaches the backend at once — the answer reflects the state of that
   * moment — but the page gets it only when `release()` is called.
   *
   *   const late = shell.hold('GET', /^\/tasks(\?|$)/, { nth: 2 });
   *   await late.arrived;          // the request was made and answered
   *   ...                          // the page goes on meanwhile
   *   await late.release();        // the old answer now reaches the page
   *
   * `arrived` resolves with the held answer ({status, body}); `release()`
   * resolves once the answer is on its way to the page (wait for what it
   * changes, or for a later request, before looking).
   */
  hold(method, path, { nth = 1 } = {}) {
    let arrive;
    let open;
    let delivered;
    const held = {
      method,
      path,
      seen: 0,
      nth,
      answer: undefined,
      arrived: new Promise((r) => (arrive = r)),
      opened: new Promise((r) => (open = r)),
      delivered: new Promise((r) => (delivered = r)),
    };
    held.arrive = (answer) => {
      held.answer = answer;
      arrive(answer);
    };
    held.done = delivered;
    this.holds.push(held);
    return {
      arrived: held.arrived,
      /** How many matching requests were seen so far. */
      get seen() {
        return held.seen;
      },
      get answer() {
        return held.answer;
      },
      release: async () => {
        open();
        await held.delivered;
      },
    };
  }

  #holdFor(args) {
    for (const h of this.holds) {
      if (h.seen >= h.nth) continue;
      const method = String(args?.method ?? "GET").toUpperCase();
      if (method !== String(h.method).toUpperCase()) continue;
      const path = String(args?.path ?? "");
      const hit =
        h.path instanceof RegExp ? h.path.test(path) : path.startsWith(h.path);
      if (!hit) continue;
      h.seen += 1;
      if (h.seen === h.nth) return h;
    }
    return null;
  }

  #matches(rule, name, args) {
    if (rule.name !== name) return false;
    if (
      rule.method !== undefined &&
      String(args?.method ?? "GET").toUpperCase() !== rule.method
    ) {
      return false;
    }
    if (rule.path === undefined) return true;
    const path = String(args?.path ?? "");
    return rule.path instanceof RegExp
      ? rule.path.test(path)
      : path.startsWith(rule.path);
  }

  async handle(name, args) {
    this.pending += 1;
    try {
      return await this.#handle(name, args);
    } finally {
      this.pending -= 1;
    }
  }

  async #handle(name, args) {
    const call = { name, args, at: Date.now() };
    this.calls.push(call);
    for (const g of this.gates) {
      if (this.#matches(g, name, args)) {
        g.held += 1;
        await g.opened;
      }
    }
    const failure = this.failures.find(
      (f) => f.times > 0 && this.#matches(f, name, args),
    );
    if (failure) {
      failure.times -= 1;
      const error =
        typeof failure.error === "function"
          ? failure.error(args)
          : failure.error;
      return { ok: false, error };
    }
    try {
      if (name === "backend_request") {
        if (!this.backend?.info)
          return { ok: false, error: "backend not ready" };
        const held = this.#holdFor(args);
        const value = await this.backend.request(
          args.method,
          args.path,
          args.body,
        );
        for (const r of this.rewrites) {
          if (this.#matches(r, name, args) && value.body) {
            value.body = JSON.stringify(r.edit(JSON.parse(value.body), args));
          }
        }
        if (held) {
          held.arrive(value);
          // A held answer does not keep `quiet` waiting: the page is idle otherwise.
          this.pending -= 1;
          await held.opened;
          this.pending += 1;
          held.done();
        }
        return { ok: true, value };
      }
      if (!(name in this.answers))
        return { ok: false, error: `Command ${name} not found` };
      const a = this.answers[name];
      const value = typeof a === "function" ? await a(args) : a;
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return {
        ok: false,
        error: typeof e === "string" ? e : String(e?.message ?? e),
      };
    }
  }

  named(name) {
    return this.calls.filter((c) => c.name === name);
  }

  requests(filter = () => true) {
    return this.named("backend_request")
      .map((c) => `${c.args.method} ${c.args.path}`)
      .filter(filter);
  }

  /** Entries the page logged, through the sink and through the fallback. */
  async loggedEvents() {
    const sink = this.named("backend_request")
      .filter((c) => c.args.path === "/diagnostics/log")
      .flatMap((c) => JSON.parse(c.args.body).entries);
    const fallback = this.named("append_frontend_log").map((c) =>
      JSON.parse(c.args.line),
    );
    return { sink, fallback };
  }
}

/**
 * Opens the app in a fresh context. Returns the page, the shell host, the
 * page errors and console errors seen, and helpers.
 */
export async function openApp(
  browser,
  { backend, host, clock = false, viewport, beforeGoto, dist = DIST } = {},
) {
  const shell = host ?? new ShellHost(backend);
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1280, height: 800 },
  });
  const page = await context.newPage();
  const problems = [];
  const offsite = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.exposeBinding("__velmarHost", (_source, name, args) =>
    shell.handle(name, args),
  );
  await page.addInitScript(EMULATION);
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      offsite.push(url.href);
      return route.abort();
    }
    let path = decodeURIComponent(url.pathname);
    if (path === "/" || !extname(path)) path = "/index.html";
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file))
      return route.fulfill({ status: 404, body: "" });
    const headers = {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
    };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = CSP;
    return route.fulfill({ status: 200, headers, body: readFileSync(file) });
  });
  if (clock) {
    // Time stands still until the test moves it (runFor).
    const start = new Date("2025-03-03T09:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start);
  }
  if (beforeGoto) await beforeGoto(page, shell);
  await page.goto(`${ORIGIN}/`);
  return {
    page,
    context,
    shell,
    problems,
    offsite,
    emit: (event, payload = null) =>
      page.evaluate(([e, p]) => window.__velmarEmit(e, p), [event, payload]),
    /** With `clock: true`: moves the page's time on, running its timers. */
    tick: (ms) => page.clock.runFor(ms),
    close: () => context.close(),
  };
}

/** Saves a screenshot among the test artifacts (look at it); `mask` hides changing parts. */
export async function screenshot(page, name, { mask = [] } = {}) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, mask });
  return file;
}

/** The main frame is shown (the start sequence reached "connected"). */
export const connected = (page) =>
  page.locator('main[data-connection="connected"]').waitFor();

/** A header button by its exact name ("Board", "Notes", "Settings"...). */
export const nav = (page, name) =>
  page.getByRole("button", { name, exact: true });

/** Opens Settings at the section of that title and waits for its heading. */
export async function openSettings(page, title) {
  const settingsOpen =
    (await nav(page, "Settings").getAttribute("aria-pressed")) === "true";
  if (!settingsOpen) await nav(page, "Settings").click();
  await page
    .getByRole("navigation", { name: "Settings sections" })
    .getByRole("button", { name: title })
    .click();
  await page.getByRole("heading", { name: title }).first().waitFor();
}

/** From the start: waits for the connection, opens that Settings section and lets its loads end. */
export async function openSection(page, shell, title) {
  await connected(page);
  await openSettings(page, title);
  await quiet(shell);
}

/** Picks `option` from the list (combobox) named `label`. */
export async function pick(page, label, option) {
  await page.getByRole("combobox", { name: label }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

/** The JSON bodies the page PUT to `path`, oldest first. */
export const puts = (shell, path) =>
  shell
    .named("backend_request")
    .filter((c) => c.args.method === "PUT" && c.args.path === path)
    .map((c) => JSON.parse(c.args.body));

/** Runs `fn` with a fresh app (and backend unless `backend: null`), then checks for page errors. */
export async function withApp(browser, options, fn) {
  const { backendEnv, noBackend, allowProblems, ...rest } = options;
  const backend = noBackend
    ? null
    : await new StandInBackend(backendEnv).ready();
  const app = await openApp(browser, { backend, ...rest });
  app.backend = backend;
  try {
    await fn(app);
    if (!allowProblems && app.problems.length) {
      throw new Error(`page problems:\n${app.problems.join("\n")}`);
    }
    if (app.offsite.length)
      throw new Error(`the page left its origin: ${app.offsite.join(", ")}`);
  } finally {
    await app.close();
    backend?.stop();
  }
}

/** Waits until the shell has answered every call made so far. */
export async function quiet(shell, ms = 150) {
  await eventually(async () => {
    if (shell.pending > 0) return false;
    await sleep(ms);
    return shell.pending === 0;
  }, "the page to stop calling the shell");
}

/** Waits until `check` returns a truthy value (polling), or fails with `what`. */
export async function eventually(check, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
