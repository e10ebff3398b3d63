// The crash prompt: by kind, its buttons, disabled prompts and the shell's events.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  eventually,
  launchBrowser,
  quiet,
  screenshot,
  withApp,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const REST =
  " Help fix it by sending the logs to the developer — the report is a zip of the app's diagnostic logs and version info. It never contains your transcripts, tasks, notes, or API keys, and nothing is sent without you choosing to share it.";

const connected = (page) =>
  page.locator('main[data-connection="connected"]').waitFor();
const prompt = (page) =>
  page.getByRole("dialog", { name: "Something went wrong" });

function crashedAs(kind) {
  return (_page, shell) => {
    shell.answers.crash_state = { crashed: true, reports: 1, last_kind: kind };
  };
}

describe("crash prompt", () => {
  for (const [how, kind, sentence] of [
    ["start-up state", "panic", "The app hit an internal error and crashed."],
    [
      "start-up state",
      "unclean_shutdown",
      "The app didn't shut down cleanly last time.",
    ],
    [
      "start-up state",
      "engine_died",
      "The app didn't shut down cleanly last time.",
    ],
    [
      "event",
      "sidecar_died",
      "The app's background service stopped unexpectedly.",
    ],
  ]) {
    it(`${kind} (${how}) opens it with "${sentence}"`, async () => {
      await withApp(
        browser,
        { beforeGoto: how === "event" ? undefined : crashedAs(kind) },
        async ({ page, shell, emit }) => {
          await connected(page);
          if (how === "event") {
            await eventually(
              () => shell.named("crash_state").length === 1,
              "the crash watch",
            );
            await quiet(shell);
            assert.equal(await prompt(page).count(), 0);
            await emit("sidecar-died", { code: 1 });
          }
          await prompt(page).waitFor();
          assert.equal(
            await page.getByTestId("crash-text").innerText(),
            sentence + REST,
          );
          assert.equal(
            await page
              .getByRole("checkbox", { name: /Enable detailed logging/ })
              .getAttribute("aria-checked"),
            "true",
          );
          assert.equal(
            await page
              .getByRole("checkbox", { name: "Don't ask again after a crash." })
              .getAttribute("aria-checked"),
            "false",
          );
          if (kind === "sidecar_died") await screenshot(page, "crash-prompt");
        },
      );
    });
  }

  it('"Not now" dismisses: verbose session, acknowledgement, no second prompt at start', async () => {
    await withApp(
      browser,
      { beforeGoto: crashedAs("panic") },
      async ({ page, shell }) => {
        await prompt(page).waitFor();
        await page.getByRole("button", { name: "Not now" }).click();
        await prompt(page).waitFor({ state: "detached" });
        await eventually(
          () => shell.named("acknowledge_crash").length === 1,
          "the acknowledgement",
        );
        const verbose = shell
          .named("backend_request")
          .filter((c) => c.args.path === "/diagnostics/verbose-session");
        assert.deepEqual(
          verbose.map((c) => [c.args.method, JSON.parse(c.args.body)]),
          [["POST", { enabled: true }]],
        );
        // Nothing else changed the configuration.
        assert.equal(
          shell.requests().filter((r) => r === "PUT /config/diagnostics")
            .length,
          0,
        );
      },
    );
  });

  it("escape closes it with the same dismiss steps", async () => {
    await withApp(
      browser,
      { beforeGoto: crashedAs("panic") },
      async ({ page, shell }) => {
        await prompt(page).waitFor();
        await page
          .getByRole("checkbox", { name: /Enable detailed logging/ })
          .click();
        await page.keyboard.press("Escape");
        await prompt(page).waitFor({ state: "detached" });
        await eventually(
          () => shell.named("acknowledge_crash").length === 1,
          "the acknowledgement",
        );
        assert.equal(
          shell.requests().filter((r) => r.includes("verbose-session")).length,
          0,
        );
      },
    );
  });

  it('"Don\'t ask again" turns prompts off, so the next "sidecar-died" opens nothing', async () => {
    await withApp(
      browser,
      { beforeGoto: crashedAs("panic") },
      async ({ page, shell, emit, backend }) => {
        await prompt(page).waitFor();
        await page
          .getByRole("checkbox", { name: "Don't ask again after a crash." })
          .click();
        await page.getByRole("button", { name: "Not now" }).click();
        await eventually(
          async () =>
            (await backend.json("GET", "/config/diagnostics")).body
              .crash_prompt_enabled === false,
          "the saved setting",
        );
        await emit("sidecar-died");
        await page.waitForTimeout(300);
        assert.equal(await prompt(page).count(), 0);
        assert.equal(shell.named("acknowledge_crash").length, 1);
      },
    );
  });

  it('with prompts disabled neither the crash state nor "sidecar-died" opens it, and nothing is acknowledged', async () => {
    await withApp(
      browser,
      {
        beforeGoto: async (page, shell) => {
          crashedAs("panic")(page, shell);
          const r = await shell.backend.json("PUT", "/config/diagnostics", {
            crash_prompt_enabled: false,
          });
          assert.equal(r.status, 200);
        },
      },
      async ({ page, shell, emit }) => {
        await connected(page);
        await eventually(
          () => shell.named("crash_state").length === 1,
          "the crash watch",
        );
        await quiet(shell);
        assert.equal(await emit("sidecar-died"), 1);
        await page.waitForTimeout(300);
        assert.equal(await prompt(page).count(), 0);
        assert.equal(shell.named("acknowledge_crash").length, 0);
      },
    );
  });

  it('"backend-restored" closes it without acknowledging', async () => {
    await withApp(browser, {}, async ({ page, shell, emit }) => {
      await connected(page);
      await eventually(
        () => shell.named("crash_state").length === 1,
        "the crash watch",
      );
      await quiet(shell);
      await emit("sidecar-died");
      await prompt(page).waitFor();
      await emit("backend-restored");
      await prompt(page).waitFor({ state: "detached" });
      await page.waitForTimeout(300);
      assert.equal(shell.named("acknowledge_crash").length, 0);
      assert.equal(
        shell.requests().filter((r) => r.includes("verbose-session")).length,
        0,
      );
    });
  });

  it('"Export & email…" reveals the bundle, opens the crash e-mail and dismisses', async () => {
    await withApp(
      browser,
      { beforeGoto: crashedAs("panic") },
      async ({ page, shell }) => {
        await prompt(page).waitFor();
        await page.getByRole("button", { name: "Export & email…" }).click();
        await prompt(page).waitFor({ state: "detached" });
        const [open] = shell.named("plugin:opener|open_url");
        const url = new URL(open.args.url);
        assert.equal(url.protocol, "mailto:");
        assert.equal(url.searchParams.get("subject"), "[Velmar] Crash report");
        const body = url.searchParams.get("body");
        const path = shell.named("reveal_path")[0].args.path;
        assert.match(path, /velmar-logs-.*\.zip$/);
        assert.equal(
          body,
          `The app crashed (panic).\n\nPlease attach the log bundle that was just revealed:\n${path}\n\nWhat I was doing when it happened:\n`,
        );
        await eventually(
          () => shell.named("acknowledge_crash").length === 1,
          "the acknowledgement",
        );
      },
    );
  });

  it('a failed "Export & email…" keeps the prompt open with the failure', async () => {
    await withApp(
      browser,
      {
        beforeGoto: (page, shell) => {
          crashedAs("sidecar_died")(page, shell);
          shell.fail("backend_request", "backend read failed: reset", {
            path: "/diagnostics/export",
          });
          shell.fail(
            "export_diagnostics_bundle",
            "create zip: Permission denied (os error 13)",
          );
        },
      },
      async ({ page, shell }) => {
        await prompt(page).waitFor();
        await page.getByRole("button", { name: "Export & email…" }).click();
        const status = page.getByTestId("crash-export-status");
        await eventually(
          async () =>
            (await status.count()) &&
            (await status.innerText()).startsWith("Export failed"),
          "the failure",
        );
        assert.equal(
          await status.innerText(),
          "Export failed: create zip: Permission denied (os error 13)",
        );
        assert.equal(await prompt(page).count(), 1);
        assert.equal(shell.named("acknowledge_crash").length, 0);
        assert.equal(shell.named("plugin:opener|open_url").length, 0);
        // "Not now" still works afterwards.
        await page.getByRole("button", { name: "Not now" }).click();
        await eventually(
          () => shell.named("acknowledge_crash").length === 1,
          "the acknowledgement",
        );
      },
    );
  });

  it('"View logs" opens Settings at Logs & Diagnostics, also when Settings is already open', async () => {
    await withApp(browser, {}, async ({ page, shell, emit }) => {
      await connected(page);
      await eventually(
        () => shell.named("crash_state").length === 1,
        "the crash watch",
      );
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      await emit("sidecar-died");
      await prompt(page).waitFor();
      await page.getByRole("button", { name: "View logs" }).click();
      await prompt(page).waitFor({ state: "detached" });
      await page.getByRole("heading", { name: "Logs & Diagnostics" }).waitFor();
      assert.equal(
        await page
          .getByRole("button", { name: "Settings", exact: true })
          .getAttribute("aria-pressed"),
        "true",
      );
      assert.equal(
        await page
          .getByRole("button", { name: "Logs & Diagnostics" })
          .getAttribute("aria-current"),
        "page",
      );
      await eventually(
        () => shell.named("acknowledge_crash").length === 1,
        "the acknowledgement",
      );
    });
  });

  describe("a diagnostics settings group that did not load is never written", () => {
    const USER = {
      usage_stats_enabled: true,
      verbose: true,
      retention_days: 60,
    };
    /** The user's own settings in the backend; its first `loads` reads fail. */
    const setUp = (loads) => async (_page, shell) => {
      await shell.backend.json("PUT", "/config/diagnostics", USER);
      shell.answers.crash_state = {
        crashed: true,
        reports: 1,
        last_kind: "panic",
      };
      shell.fail("backend_request", '500 {"detail":"config locked"}', {
        path: "/config/diagnostics",
        times: loads,
      });
    };
    const puts = (shell) =>
      shell.requests((r) => r === "PUT /config/diagnostics");

    it('"Don\'t ask again" after a failing first load reads the settings, then turns off only the prompt', async () => {
      await withApp(
        browser,
        { beforeGoto: setUp(1) },
        async ({ page, shell, backend }) => {
          await prompt(page).waitFor();
          await page
            .getByRole("checkbox", { name: "Don't ask again after a crash." })
            .click();
          await page.getByRole("button", { name: "Not now" }).click();
          await prompt(page).waitFor({ state: "detached" });
          await eventually(() => puts(shell).length === 1, "the save");
          const saved = (await backend.json("GET", "/config/diagnostics")).body;
          assert.deepEqual(
            [
              saved.usage_stats_enabled,
              saved.verbose,
              saved.retention_days,
              saved.crash_prompt_enabled,
            ],
            [true, true, 60, false],
          );
          const reads = shell.requests((r) =>
            r.endsWith(" /config/diagnostics"),
          );
          assert.deepEqual(reads, [
            "GET /config/diagnostics",
            "GET /config/diagnostics",
            "PUT /config/diagnostics",
          ]);
        },
      );
    });

    it("when the settings still do not load, the prompt says it could not save and writes nothing", async () => {
      await withApp(
        browser,
        { beforeGoto: setUp(Infinity) },
        async ({ page, shell, backend }) => {
          await prompt(page).waitFor();
          await page
            .getByRole("checkbox", { name: "Don't ask again after a crash." })
            .click();
          await page.getByRole("button", { name: "Not now" }).click();
          const error = page.getByTestId("crash-save-error");
          await error.waitFor();
          assert.equal(
            await error.innerText(),
            "Couldn't save “Don't ask again”: the diagnostics settings did not load (config locked). Untick it to close, or try again.",
          );
          await screenshot(page, "crash-prompt-could-not-save");
          assert.ok(await prompt(page).isVisible());
          assert.equal(shell.named("acknowledge_crash").length, 0);
          // Escape is the same "Not now": still refused while ticked.
          await page.keyboard.press("Escape");
          await page.waitForTimeout(200);
          assert.ok(await prompt(page).isVisible());
          // Unticked, it closes; nothing was ever written.
          await page
            .getByRole("checkbox", { name: "Don't ask again after a crash." })
            .click();
          await page.getByRole("button", { name: "Not now" }).click();
          await prompt(page).waitFor({ state: "detached" });
          await eventually(
            () => shell.named("acknowledge_crash").length === 1,
            "the acknowledgement",
          );
          assert.deepEqual(puts(shell), []);
          const saved = (await backend.json("GET", "/config/diagnostics")).body;
          assert.deepEqual(
            [saved.usage_stats_enabled, saved.verbose, saved.retention_days],
            [true, true, 60],
          );
        },
      );
    });

    it("Logs & Diagnostics says its settings did not load and its switches write nothing", async () => {
      await withApp(
        browser,
        { beforeGoto: setUp(Infinity) },
        async ({ page, shell }) => {
          await prompt(page).waitFor();
          await page.getByRole("button", { name: "View logs" }).click();
          await page
            .getByRole("heading", { name: "Logs & Diagnostics" })
            .waitFor();
          await page.getByTestId("diagnostics-load-error").waitFor();
          assert.match(
            await page.getByTestId("diagnostics-load-error").innerText(),
            /^Couldn't load these settings: config locked — nothing here is saved until they load\.$/,
          );
          for (const name of [
            "Share anonymous usage statistics",
            "Verbose logging (debug level)",
          ]) {
            assert.ok(
              await page.getByRole("switch", { name }).isDisabled(),
              name,
            );
          }
          assert.ok(await page.getByLabel("Keep logs for").isDisabled());
          await screenshot(page, "settings-diagnostics-not-loaded");
          assert.deepEqual(puts(shell), []);
        },
      );
    });
  });

  // WebKitGTK paints overlay scrollbars over everything: a board column's
  // crossed the prompt. Under an open dialog the panes keep still instead.
  it("the board's panes do not scroll under the prompt, and keep their place", async () => {
    await withApp(
      browser,
      { beforeGoto: crashedAs("panic") },
      async ({ page }) => {
        await connected(page);
        const pane = page
          .getByTestId("column-approved")
          .locator(".overflow-y-auto")
          .first();
        await pane.waitFor();
        await prompt(page).waitFor();
        const overflow = () =>
          pane.evaluate((el) => getComputedStyle(el).overflowY);
        assert.equal(await overflow(), "hidden");
        // The prompt itself still scrolls when it is taller than the window.
        assert.equal(
          await prompt(page).evaluate((el) => getComputedStyle(el).overflowY),
          "auto",
        );
        await pane.evaluate((el) => (el.scrollTop = 40));
        await prompt(page).getByRole("button", { name: "Not now" }).click();
        await prompt(page).waitFor({ state: "detached" });
        assert.equal(await overflow(), "auto");
        assert.equal(await pane.evaluate((el) => el.scrollTop), 40);
      },
    );
  });
});
