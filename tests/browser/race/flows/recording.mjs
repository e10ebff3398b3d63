// Recording: Record, mute and unmute quickly while polls and answers cross,
// then Stop; the bar must end as the stand-in is, the pane with its lines.
import assert from "node:assert/strict";
import { lastApplied, once } from "../runner.mjs";

const button = (page, name) => page.getByRole("button", { name, exact: true });

export default {
  name: "recording",
  // Seed 10 once brought a retracted line back after a late Mute answer.
  // Seed 44 once showed "Could not unmute: not recording" for a mute that reached the stand-in after the Stop.
  fixed: [10, 44],
  shell(shell) {
    shell.answers["plugin:notification|is_permission_granted"] = true;
    shell.answers["plugin:notification|notify"] = null;
  },
  async run(ctx) {
    const { page } = ctx;
    await button(page, "Record").click();
    ctx.intent("record", "POST", "/recording/start");
    // A failed microphone check counts as granted: the start follows it and
    // nothing is said about the check.
    ctx.intent("mic check", "POST", "/recording/preflight_mic", 1, {
      moot: (log, last) =>
        log.some(
          (e) =>
            e.method === "POST" &&
            e.path === "/recording/start" &&
            e.n > last.n,
        ),
    });
    const started = await button(page, "Stop")
      .waitFor({ timeout: 8000 })
      .then(() => true)
      .catch(() => false);
    if (!started) return;
    await ctx.pause(1500);
    const mute = page.getByRole("button", { name: /^Mute|^Muted/ }).first();
    await mute.click().catch(() => {});
    await ctx.pause(400);
    await mute.click().catch(() => {});
    // Each click is an intent once the control is back (a click on a busy
    // control is refused): at least the first.
    ctx.intent(
      "mute, unmute",
      "POST",
      "/recording/mic_muted",
      (n) => n >= 1 && n <= 2,
    );
    ctx.muteAsked = true;
    await ctx.pause(1500);
    await button(page, "Stop").click();
    ctx.intent("stop", "POST", "/recording/stop", once);
  },
  async reread({ page }) {
    // A Stop that failed leaves the recording running: stop it now, so that
    // the lines are final (the stand-in's script moves on at every read).
    if (await button(page, "Stop").isVisible()) {
      await button(page, "Stop").click();
      await button(page, "Record").waitFor({ timeout: 10_000 });
    }
  },
  async check(ctx) {
    const { page } = ctx;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    // At rest the script must not move on: the lines as of the newest
    // event the page was told of.
    const seen = Math.max(
      0,
      ...ctx.shell.answered
        .filter((t) => t.path === "/recording/status" && t.status === 200)
        .map((t) => t.body?.ev ?? 0),
    );
    const status =
      ctx.phase === "rest"
        ? await ctx.direct("GET", `/recording/status?at_ev=${seen}`)
        : await ctx.direct("GET", "/recording/status?since_ev=0");
    const active = ["starting", "recording"].includes(status.state);
    if (ctx.muteAsked && ctx.phase === "rest") {
      // The mute the stand-in applied last is the one it holds and shows.
      const body = lastApplied(
        log.filter((e) => e.path === "/recording/mic_muted"),
      );
      if (active && body) assert.equal(status.mic_muted, body.muted);
      if (active) {
        const pressed = await page
          .getByRole("button", { name: /^Mute|^Muted/ })
          .first()
          .getAttribute("aria-pressed");
        assert.equal(
          pressed === "true",
          status.mic_muted,
          "the mute button shows the stand-in's mute",
        );
      }
      // The last mute asked for is the one sent last and held, unless it failed.
      const clicks = log.filter(
        (e) => e.method === "POST" && e.path === "/recording/mic_muted",
      );
      if (clicks.length) {
        const first = clicks[0].body.muted;
        assert.equal(first, true, "the first click mutes");
        if (clicks.length === 2)
          assert.equal(
            clicks[1].body.muted,
            Boolean(clicks[0].fault),
            "the second click undoes the first (or mutes again after its failure)",
          );
      }
    }
    const record = page.getByRole("button", { name: /^(Record|Stop|Retry)$/ });
    assert.equal(
      (await record.first().innerText()).trim(),
      active ? "Stop" : status.state === "error" ? "Retry" : "Record",
      "the record button shows the stand-in's state",
    );
    const shown = await page.locator(".live-line").allInnerTexts();
    let want;
    if (active) want = status.lines.map((l) => l.text);
    else {
      const { sessions } = await ctx.direct("GET", "/sessions");
      const ids = new Set(
        ctx.shell.sent
          .filter((t) => t.path === "/recording/status")
          .map((t) => t.body?.session_id)
          .filter(Boolean),
      );
      const saved = sessions.find((s) => ids.has(s.id));
      if (!saved) return;
      const { text } = await ctx.direct(
        "GET",
        `/sessions/${saved.id}/transcript`,
      );
      want = text
        .split("\n")
        .filter(Boolean)
        .map((l) => l.replace(/^\[[^\]]*\]\s+(\w+( \d+)?:\s+)?/, ""));
    }
    assert.deepEqual(
      shown.map((t) => want.find((w) => t.includes(w)) ?? t),
      want,
      "the live lines are the stand-in's",
    );
  },
};
