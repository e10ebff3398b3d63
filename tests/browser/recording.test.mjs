// Recording: a whole recording against the stand-in backend's script, the
// consent paths, and the stop whose answer was lost.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  openSettings,
  quiet,
  screenshot,
  withApp,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const FAST = { VELMAR_DEVBACKEND_RECORDING_STEP_MS: "250" };

function withNotifications(shell) {
  shell.answers["plugin:notification|is_permission_granted"] = true;
  shell.answers["plugin:notification|notify"] = null;
}

const notes = (shell) =>
  shell.named("plugin:notification|notify").map((c) => c.args.title);
const bodyOf = (shell, path) =>
  shell
    .named("backend_request")
    .filter((c) => c.args.path === path)
    .map((c) => JSON.parse(c.args.body));

describe("recording", () => {
  it("records from Record to a saved session: lines, a retraction, mute, a quick note, stop", async () => {
    await withApp(
      browser,
      { backendEnv: FAST },
      async ({ page, shell, backend }) => {
        withNotifications(shell);
        await connected(page);
        // Every text that ever appeared in the pane, to see the retracted line come and go.
        await page.evaluate(() => {
          window.__seen = new Set();
          new MutationObserver(() => {
            for (const n of document.querySelectorAll(".live-line"))
              window.__seen.add(n.textContent);
          }).observe(document.body, {
            subtree: true,
            childList: true,
            characterData: true,
          });
        });
        const record = page.getByRole("button", {
          name: "Record",
          exact: true,
        });
        await record.click();
        const pane = page.getByTestId("live-transcript");
        await pane
          .getByText("Can you send the revised budget to Priya by Friday?")
          .waitFor();
        assert.match(
          await page.getByTestId("recording-badge").innerText(),
          /Recording\s+0:0\d/,
        );
        assert.match(
          await page.getByTestId("recording-badge").innerText(),
          /mic\s+0\.\d\d/,
        );
        const seen = await page.evaluate(() => [...window.__seen].join("\n"));
        assert.match(
          seen,
          /Um, sorry, wrong/,
          "the provisional line was shown",
        );
        const now = await pane.innerText();
        assert.doesNotMatch(now, /Um, sorry, wrong/, "and retracted");
        assert.match(
          now,
          /Sounds good, I have the latest numbers here\./,
          "the provisional line was replaced",
        );
        assert.doesNotMatch(now, /I have the numbers$/m);
        // Polls after the start asked for increments, not the whole list.
        assert.ok(shell.requests((r) => /since_ev=[1-9]/.test(r)).length > 0);
        await screenshot(page, "recording-bar");

        // The question alert repeats in every status; it is notified once.
        await eventually(
          () => notes(shell).includes("Question for you"),
          "the question notification",
        );

        await page.getByRole("button", { name: "Mute", exact: true }).click();
        await page
          .getByRole("button", { name: "Muted", exact: true })
          .waitFor();
        assert.deepEqual(bodyOf(shell, "/recording/mic_muted"), [
          { muted: true },
        ]);

        await page.getByRole("button", { name: "Asked?" }).click();
        await page
          .getByTestId("recording-note")
          .getByText(
            "Asked of you: Can you send the revised budget to Priya by Friday?",
          )
          .waitFor();
        // The notification follows the note: the permission is asked first.
        await eventually(
          () => notes(shell).includes("Asked of you"),
          "the quick note's notification",
        );

        await pane
          .getByText("I'll open a ticket for that after the call.")
          .waitFor({ state: "attached" })
          .catch(() => {});
        await page.getByRole("button", { name: "Stop", exact: true }).click();
        await page
          .getByTestId("recording-note")
          .getByText("Transcript saved · 2 tasks extracted")
          .waitFor();
        await page
          .getByRole("button", { name: "Record", exact: true })
          .waitFor();
        assert.equal(
          notes(shell).filter((t) => t === "Question for you").length,
          1,
        );
        const list = await backend.json("GET", "/sessions");
        const sid =
          bodyOf(shell, "/recording/start").length && list.body.sessions[0].id;
        assert.ok(sid, "a session was saved");
        const transcript = await backend.json(
          "GET",
          `/sessions/${sid}/transcript`,
        );
        assert.match(transcript.body.text, /Can you send the revised budget/);
        assert.doesNotMatch(transcript.body.text, /Um, sorry/);
      },
    );
  });

  it("consent: closing it with no Record waiting starts nothing; with one waiting, Cancel or Escape records the microphone only, after its check", async () => {
    await withApp(browser, { backendEnv: FAST }, async ({ page, shell }) => {
      await connected(page);
      const others = page.getByRole("switch", { name: "Record others" });
      const dialog = page.getByTestId("consent-dialog");
      const record = page.getByRole("button", { name: "Record", exact: true });
      const stop = page.getByRole("button", { name: "Stop", exact: true });
      const posts = () =>
        shell
          .requests((r) => r.startsWith("POST /recording/"))
          .map((r) => r.slice("POST /recording/".length));
      await others.click();
      await dialog.waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await others.getAttribute("aria-checked"), "false");

      // Enable (first box required) turns capturing on for this recording.
      await others.click();
      const enable = dialog.getByRole("button", { name: "Enable" });
      assert.ok(await enable.isDisabled());
      await dialog.getByText("I confirm I have any required consent").click();
      await enable.click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await others.getAttribute("aria-checked"), "true");
      await record.click();
      await stop.waitFor();
      assert.deepEqual(bodyOf(shell, "/recording/start").at(-1), {
        device: null,
        system_device: "system",
      });
      await stop.click();
      await record.waitFor();

      // The consent ended with that recording: Record asks again, and
      // Escape records the microphone only, after the microphone check.
      let before = posts().length;
      await record.click();
      await dialog.waitFor();
      assert.deepEqual(
        await dialog.getByRole("button").allInnerTexts(),
        ["Recording & consent guidance", "Cancel", "Enable"],
        "no button beyond the Part's",
      );
      await screenshot(page, "consent-dialog");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page
        .getByTestId("recording-note")
        .getByText("Recording without other participants' audio.")
        .waitFor();
      await stop.waitFor();
      assert.deepEqual(posts().slice(before), ["preflight_mic", "start"]);
      assert.deepEqual(bodyOf(shell, "/recording/start").at(-1), {
        device: null,
        system_device: null,
      });
      assert.equal(await others.getAttribute("aria-checked"), "false");
      await stop.click();
      await record.waitFor();

      // Capturing on again, a recording, then Record with the dialog's Cancel.
      await others.click();
      await dialog.getByText("I confirm I have any required consent").click();
      await enable.click();
      await record.click();
      await stop.click();
      await record.waitFor();
      before = posts().length;
      await record.click();
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await page
        .getByTestId("recording-note")
        .getByText("Recording without other participants' audio.")
        .waitFor();
      assert.deepEqual(posts().slice(before), ["preflight_mic", "start"]);
      assert.deepEqual(bodyOf(shell, "/recording/start").at(-1), {
        device: null,
        system_device: null,
      });
      // A new session: the pane starts over and its first lines arrive from the start.
      const pane = page.getByTestId("live-transcript");
      await pane.getByText("Okay, let's get started").waitFor();
      const text = await pane.innerText();
      assert.equal(
        text.match(/Okay, let's get started/g).length,
        1,
        "no line of the last session left",
      );
      await stop.click();
      await record.waitFor();

      // Cancel with no Record waiting (the switch alone) starts nothing.
      before = posts().length;
      await others.click();
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      await quiet(shell);
      assert.deepEqual(posts().slice(before), []);
      assert.equal(await others.getAttribute("aria-checked"), "false");
    });
  });

  it("the microphone permission dialog names where to look and offers no dead button", async () => {
    await withApp(browser, {}, async ({ page, backend }) => {
      await connected(page);
      await backend.json("POST", "/dev/recording", { mic_granted: false });
      await page.getByRole("button", { name: "Record", exact: true }).click();
      const dialog = page.getByTestId("mic-permission");
      await dialog.getByText("Microphone permission needed").waitFor();
      assert.match(await dialog.innerText(), /privacy or sound settings/);
      assert.equal(
        await dialog
          .getByRole("button", { name: "Open System Settings" })
          .count(),
        0,
      );
      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
    });
  });

  it("a stop whose answer was lost is reported saved, finishing in the background, and the status is read again", async () => {
    await withApp(
      browser,
      { backendEnv: FAST },
      async ({ page, shell, backend }) => {
        await connected(page);
        await page.getByRole("button", { name: "Record", exact: true }).click();
        await page
          .getByTestId("live-transcript")
          .getByText("Okay, let's get started")
          .waitFor();
        // The relay loses the answer of the stop, after the backend got it.
        shell.fail(
          "backend_request",
          () => {
            void backend.request("POST", "/recording/stop", "");
            return "backend read failed";
          },
          { path: "/recording/stop", times: 1 },
        );
        const whole = () =>
          shell.requests((r) => r === "GET /recording/status").length;
        const tasks = () =>
          shell.requests((r) => r.startsWith("GET /tasks")).length;
        await page.getByRole("button", { name: "Stop", exact: true }).click();
        const note = page.getByTestId("recording-note");
        await note
          .getByText("Transcript saved · finishing summary in the background…", {
            exact: true,
          })
          .waitFor();
        const after = { whole: whole(), tasks: tasks() };
        // The first re-read of the status and the tasks comes 5 s later.
        await eventually(
          () => whole() > after.whole && tasks() > after.tasks,
          "the first re-read",
          9000,
        );
        await page.getByRole("button", { name: "Record", exact: true }).waitFor();
      },
    );
  });

  it("a failed start shows the backend's text; Stop carries the red dot, blinking; both dots change in steps", async () => {
    await withApp(browser, { backendEnv: FAST }, async ({ page, shell }) => {
      await connected(page);
      const button = page
        .getByTestId("recording-bar")
        .getByRole("button", { name: "Record", exact: true });
      await button.waitFor();
      const dot = (b) =>
        b
          .locator("span")
          .first()
          .evaluate((d) => {
            const s = getComputedStyle(d);
            return { color: s.backgroundColor, animation: s.animationName };
          });
      // A dot that fades smoothly is repainted at the full frame rate; in
      // steps, only at a step.
      const timing = (d) =>
        d.evaluate((e) => {
          const s = getComputedStyle(e);
          return {
            duration: s.animationDuration,
            steps: /^step/.test(s.animationTimingFunction),
          };
        });
      const idle = await dot(button);
      assert.equal(idle.animation, "none");
      shell.fail(
        "backend_request",
        '500 {"detail": "the microphone is busy"}',
        {
          path: "/recording/start",
          times: 1,
        },
      );
      await button.click();
      const note = page.getByTestId("recording-note");
      await note
        .getByText("Recording error: the microphone is busy", { exact: true })
        .waitFor();
      await button.click();
      const stop = page.getByRole("button", { name: "Stop", exact: true });
      await stop.waitFor();
      assert.deepEqual(await dot(stop), {
        color: idle.color,
        animation: "blink",
      });
      assert.deepEqual(await timing(stop.locator("span").first()), {
        duration: "1.2s",
        steps: true,
      });
      const badge = page.getByTestId("recording-badge");
      await badge.getByText("Recording", { exact: true }).waitFor();
      const pulseDot = badge.locator("span[aria-hidden]").first();
      const pulse = await timing(pulseDot);
      assert.equal(pulse.steps, true);
      // Both on one beat: started at the timeline's origin, they step together.
      const started = (d) =>
        d.evaluate((e) => e.getAnimations().map((a) => a.startTime));
      await eventually(
        async () =>
          JSON.stringify([
            await started(stop.locator("span").first()),
            await started(pulseDot),
          ]) === "[[0],[0]]",
        "both dots on one beat",
      );
      await stop.click();
      await page
        .getByTestId("recording-bar")
        .getByRole("button", { name: "Record", exact: true })
        .waitFor();
    });
  });

  it("the header shows the loading, error and LLM states", async () => {
    await withApp(browser, {}, async ({ page, backend }) => {
      await connected(page);
      // another section was the last one shown
      await openSettings(page, "Voice Triggers");
      await nav(page, "Board").click();
      await backend.json("POST", "/dev/recording", {
        state: "error",
        error: "device busy",
        llm: { reachable: false, error: null },
      });
      await page.getByTestId("recording-badge").getByText("error").waitFor();
      await page
        .getByTestId("recording-note")
        .getByText("device busy — details in out/recorder-errors.log")
        .waitFor();
      await page
        .getByTestId("recording-bar")
        .getByRole("button", { name: "Retry" })
        .waitFor();
      const pill = page.getByRole("button", { name: "LLM unreachable" });
      assert.match(await pill.getAttribute("title"), /isn't responding/);
      await pill.click();
      await page
        .getByRole("heading", { name: "AI Provider" })
        .first()
        .waitFor();
      await nav(page, "Board").click();
    });
  });

  it("a poll answered late still adds its lines, once, after Mute's newer status", async () => {
    await withApp(browser, { backendEnv: FAST }, async ({ page, shell }) => {
      await connected(page);
      await page.getByRole("button", { name: "Record", exact: true }).click();
      await page.getByRole("button", { name: "Mute", exact: true }).waitFor();
      const POLL = /^\/recording\/status\?since_ev=/;
      const BUDGET = "Can you send the revised budget to Priya by Friday?";
      const carriesBudget = (answer) =>
        (JSON.parse(answer.body).events ?? []).some((e) => e.line?.seq === 4);
      // Hold polls one by one until one carries the line with seq 4.
      let held = shell.hold("GET", POLL);
      for (;;) {
        const answer = await held.arrived;
        if (carriesBudget(answer)) break;
        const next = shell.hold("GET", POLL);
        await held.release();
        held = next;
      }
      const heldEv = JSON.parse(held.answer.body).ev;
      // Mute answers first, with the newer cursor and no events.
      await page.getByRole("button", { name: "Mute", exact: true }).click();
      await page.getByRole("button", { name: "Muted", exact: true }).waitFor();
      const muted = shell
        .named("backend_request")
        .filter((c) => c.args.path === "/recording/mic_muted");
      assert.equal(muted.length, 1);
      const polls = () =>
        shell
          .requests((r) => POLL.test(r.slice(4)))
          .map((r) =>
            Number(
              new URL(r.slice(4), "http://x").searchParams.get("since_ev"),
            ),
          );
      const before = polls().length;
      await held.release();
      const pane = page.getByTestId("live-transcript");
      await pane.getByText(BUDGET).waitFor();
      // Later lines still come, and the cursor never went back behind the late answer.
      // (the microphone is muted: the next line of "You" is not recorded)
      await pane
        .getByText("One more thing: the login page times out on the VPN.")
        .waitFor({ state: "attached" });
      await quiet(shell);
      assert.equal(
        await pane.getByText(BUDGET).count(),
        1,
        "the line is shown once",
      );
      const after = polls().slice(before);
      assert.ok(after.length > 0);
      assert.ok(
        after.every((ev) => ev >= heldEv),
        `cursor kept forward: ${after} vs ${heldEv}`,
      );
      assert.deepEqual(
        after,
        [...after].sort((a, b) => a - b),
      );
      await page.getByRole("button", { name: "Stop", exact: true }).click();
      await page.getByRole("button", { name: "Record", exact: true }).waitFor();
    });
  });
});
