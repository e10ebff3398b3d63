// Recording: Record, mute and unmute quickly while polls and answers cross,
// then Stop; the bar must end as the stand-in is, the pane with its lines.
import assert from "node:assert/strict";

const button = (page, name) => page.getByRole("button", { name, exact: true });

export default {
  name: "recording",
  shell(shell) {
    shell.answers["plugin:notification|is_permission_granted"] = true;
    shell.answers["plugin:notification|notify"] = null;
  },
  async run(ctx) {
    const { page } = ctx;
    await button(page, "Record").click();
    ctx.intent("record", "POST", "/recording/start");
    ctx.intent("mic check", "POST", "/recording/preflight_mic");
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
    ctx.intent(
      "mute, unmute",
      "POST",
      "/recording/mic_muted",
      (n) => n >= 1 && n <= 2,
    );
    await ctx.pause(1500);
    await button(page, "Stop").click();
    ctx.intent("stop", "POST", "/recording/stop", (n) => n <= 1);
  },
  ignore: [/^POST \/recording\/(stop|start|preflight_mic)$/],
  async check(ctx) {
    const { page } = ctx;
    const status = await ctx.direct("GET", "/recording/status?since_ev=0");
    const active = ["starting", "recording"].includes(status.state);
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
