// Sessions → Speakers: a name typed for a speaker of one session and saved,
// then, on some seeds, another session opened before the answer. The save's
// outcome (busy, "Speaker names saved.", its failure) belongs to the first
// session; the names shown are the stand-in's.
import assert from "node:assert/strict";
import { openSessions } from "./sessions.mjs";

const list = (page) =>
  page.getByRole("complementary", { name: "Saved sessions" });
const detail = (page) => page.getByTestId("session-detail");
const speakers = (page) =>
  detail(page).getByRole("region", { name: "Speakers" });
const openOne = async (page, name) => {
  await list(page).getByRole("button", { name, exact: true }).click();
  await detail(page).getByRole("heading", { name }).first().waitFor();
};
const onRoadmap = async (page) =>
  (
    await detail(page)
      .getByRole("heading")
      .first()
      .innerText()
      .catch(() => "")
  ).includes("Roadmap review");

export default {
  name: "sessions-names",
  async open(ctx) {
    const { sessions } = await ctx.direct("GET", "/sessions");
    ctx.roadmap = sessions.find((s) => s.meeting === "Roadmap review").id;
    await openSessions(ctx.page);
    await openOne(ctx.page, "Roadmap review");
    await speakers(ctx.page).waitFor();
  },
  async run(ctx) {
    const { page } = ctx;
    ctx.name = `Dana ${ctx.seed}`;
    await speakers(page).getByRole("textbox").first().fill(ctx.name);
    ctx.label = (
      await speakers(page)
        .getByRole("textbox")
        .first()
        .getAttribute("aria-label")
    ).replace(/^Name for /, "");
    await speakers(page).getByRole("button", { name: "Save names" }).click();
    ctx.intent("names", "POST", `/sessions/${ctx.roadmap}/speakers`, 1, {
      where: detail,
      moot: async () => !(await onRoadmap(page)),
    });
    await ctx.pause(200);
    if (ctx.rng() < 0.5) await openOne(page, "Vendor sync");
  },
  async checkBefore(ctx) {
    const { page } = ctx;
    const { log } = await ctx.direct("GET", "/dev/chaos");
    const held = (await ctx.direct("GET", "/sessions")).sessions.find(
      (s) => s.id === ctx.roadmap,
    );
    const post = log.filter((e) => e.path.endsWith("/speakers")).at(-1);
    assert.equal(
      held.speaker_names[ctx.label] ?? "",
      post?.fault ? "" : ctx.name,
      "the name typed reached the stand-in exactly when its save did",
    );
    if (!(await onRoadmap(page))) {
      // Another session: nothing of the first one's save here.
      assert.equal(
        await detail(page)
          .getByText(/Speaker names saved|Couldn't save speaker names/)
          .count(),
        0,
        "another session's save outcome shown here",
      );
      assert.equal(
        await detail(page).getByRole("button", { name: "Saving…" }).count(),
        0,
        "another session's save shown busy here",
      );
    }
  },
  async reread({ page }) {
    await openOne(page, "Roadmap review");
  },
  async check(ctx) {
    const { page } = ctx;
    if (ctx.phase === "rest" && !(await onRoadmap(page))) return; // above
    const held = (await ctx.direct("GET", "/sessions")).sessions.find(
      (s) => s.id === ctx.roadmap,
    ).speaker_names;
    const fields = speakers(page).getByRole("textbox");
    for (let i = 0; i < (await fields.count()); i++) {
      const label = (await fields.nth(i).getAttribute("aria-label")).replace(
        /^Name for /,
        "",
      );
      // At rest a field keeps what was typed even when its save failed.
      const want =
        ctx.phase === "rest" && label === ctx.label
          ? ctx.name
          : (held[label] ?? "");
      assert.equal(await fields.nth(i).inputValue(), want, `name for ${label}`);
    }
  },
};
