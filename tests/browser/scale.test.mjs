// Long lists and the player's memory: the Sessions list and the board draw only
// the rows near the view, yet find in page and the keyboard reach every row;
// closing the player unloads its audio.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  screenshot,
  withApp,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const SESSIONS = 2000;
const TASKS = 1500;
const list = (page) =>
  page.getByRole("complementary", { name: "Saved sessions" });

async function openSessions(page) {
  await connected(page);
  await nav(page, "Sessions").click();
  await list(page)
    .getByRole("button", { name: "Meeting 1", exact: true })
    .waitFor();
}

/** The text of the current find highlight and the row (session id or task id) it sits in. */
const currentMatch = (page) =>
  page.evaluate(() => {
    const h = CSS.highlights.get("find-current");
    if (!h || h.size !== 1) return null;
    const [range] = h;
    const el = range.startContainer.parentElement;
    const row = el.closest("[data-session], [data-task-id]");
    const box = el.getBoundingClientRect();
    const scroller = el.closest(".overflow-y-auto").getBoundingClientRect();
    return {
      text: range.toString(),
      row: row?.dataset.session ?? row?.dataset.taskId ?? null,
      rowText: row?.textContent ?? "",
      elText: el.textContent.trim(),
      inView: box.top >= scroller.top && box.bottom <= scroller.bottom,
    };
  });

/** The focused control's accessible label or text. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "";
  });

const meetingNumber = (label) => {
  const m = /Meeting (\d+)/.exec(label);
  return m ? Number(m[1]) : null;
};

describe("lists at scale", () => {
  it("Sessions draws only rows near the view; find reaches a row not drawn", async () => {
    const backendEnv = { VELMAR_DEVBACKEND_MORE_SESSIONS: String(SESSIONS) };
    await withApp(browser, { backendEnv }, async (app) => {
      const { page } = app;
      await openSessions(page);
      const drawn = await list(page).locator("li[data-session]").count();
      assert.ok(
        drawn > 5 && drawn < 120,
        `only the rows near the view are drawn (${drawn})`,
      );
      assert.equal(
        await list(page)
          .getByRole("button", { name: "Meeting 1500", exact: true })
          .count(),
        0,
        "a row far down is not drawn",
      );

      await page.keyboard.press("Control+f");
      const field = page.getByRole("textbox", { name: "Find…" });
      const counter = page.getByTestId("find-counter");
      await field.fill("Meeting 1500");
      await eventually(
        async () => (await counter.textContent()) === "1/1",
        "one match",
      );
      await eventually(
        async () => (await currentMatch(page))?.inView,
        "the match in view",
      );
      const hit = await currentMatch(page);
      assert.equal(hit.text, "Meeting 1500");
      assert.equal(hit.elText, "Meeting 1500");
      await screenshot(page, "scale-sessions-find");

      // Many matches over drawn and undrawn rows, in the list's order:
      // Meeting 19, 190-199, 1900-1999.
      await field.fill("Meeting 19");
      await eventually(
        async () => (await counter.textContent()) === "1/111",
        "all 111 matches",
      );
      await field.press("Shift+Enter");
      assert.equal(await counter.textContent(), "111/111");
      await eventually(
        async () => (await currentMatch(page))?.elText === "Meeting 1999",
        "the last match drawn and highlighted",
      );
      assert.ok((await currentMatch(page)).inView);
      await field.press("Enter");
      await eventually(
        async () => (await currentMatch(page))?.elText === "Meeting 19",
        "back at the first",
      );
      assert.equal(await counter.textContent(), "1/111");
    });
  });

  it("Tab and the arrow keys go through the rows in order, past the rows first drawn", async () => {
    const backendEnv = { VELMAR_DEVBACKEND_MORE_SESSIONS: String(SESSIONS) };
    await withApp(browser, { backendEnv }, async ({ page }) => {
      await openSessions(page);
      const firstDrawn = await list(page).locator("li[data-session]").count();
      await list(page)
        .getByRole("checkbox", { name: "Select Meeting 1", exact: true })
        .focus();
      const seen = [];
      for (let i = 0; i < 4 * (firstDrawn + 15); i++) {
        seen.push(await focused(page));
        await page.keyboard.press("Tab");
      }
      // Each row: its checkbox, its title, rename, trash; group headers in between.
      const rows = [];
      for (const label of seen) {
        const n = meetingNumber(label);
        if (n !== null && rows.at(-1) !== n) rows.push(n);
      }
      assert.deepEqual(
        rows,
        rows.map((_, i) => i + 1),
        "every row in turn",
      );
      assert.ok(
        rows.length >= firstDrawn + 10,
        `past the first drawn rows (${rows.length})`,
      );
      const one = seen.filter((l) => meetingNumber(l) === 3);
      assert.deepEqual(one, [
        "Select Meeting 3",
        "Meeting 3",
        "Rename Meeting 3",
        "Move Meeting 3 to Trash",
      ]);

      // ArrowDown moves to the same control of the next row, drawing it first.
      const older = list(page).getByRole("region", { name: "Older" });
      const first = older.locator("li[data-session] button").first();
      const start = meetingNumber(await first.textContent());
      await first.focus();
      for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowDown");
      assert.equal(await focused(page), `Meeting ${start + 40}`);
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowUp");
      assert.equal(await focused(page), `Meeting ${start + 37}`);
    });
  });

  it("the board draws only cards near the view; find reaches a card not drawn", async () => {
    const backendEnv = { VELMAR_DEVBACKEND_MORE_TASKS: String(TASKS) };
    await withApp(browser, { backendEnv }, async ({ page }) => {
      await connected(page);
      await nav(page, "Board").click();
      const cards = page.getByTestId("task-card");
      await cards.first().waitFor();
      const drawn = await cards.count();
      assert.ok(
        drawn > 3 && drawn < 150,
        `only cards near the view are drawn (${drawn})`,
      );
      // 500 generated and the two of the seed.
      assert.equal(
        await page
          .getByTestId("column-pending")
          .getByText("502", { exact: true })
          .count(),
        1,
      );

      await page.keyboard.press("Control+f");
      const field = page.getByRole("textbox", { name: "Find…" });
      await field.fill("Generated to-do 1400");
      await eventually(
        async () =>
          (await page.getByTestId("find-counter").textContent()) === "1/1",
        "one match",
      );
      await eventually(
        async () => (await currentMatch(page))?.inView,
        "the card in view",
      );
      const hit = await currentMatch(page);
      assert.equal(hit.row, "g-1399");
      assert.equal(hit.text, "Generated to-do 1400");
    });
  });
});

describe("player memory", () => {
  it("closing the player unloads its audio and revokes the object URL", async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      await nav(page, "Sessions").click();
      await list(page)
        .getByRole("button", { name: "Roadmap review", exact: true })
        .click();
      await page
        .getByTestId("session-detail")
        .getByRole("button", { name: "Play recording" })
        .click();
      const bar = page.getByTestId("player-bar");
      const audio = bar.getByTestId("player-audio");
      await eventually(
        () => audio.evaluate((a) => a.readyState >= 1),
        "the audio to load",
      );
      const url = await audio.getAttribute("src");
      await audio.evaluate((a) => {
        window.__audio = a;
        window.__revoked = [];
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.revokeObjectURL = (u) => {
          window.__revoked.push(u);
          revoke(u);
        };
      });
      await bar.getByRole("button", { name: "Stop and close" }).click();
      await bar.waitFor({ state: "detached" });
      const after = await page.evaluate(() => {
        const a = window.__audio;
        return {
          src: a.getAttribute("src"),
          paused: a.paused,
          networkState: a.networkState,
          readyState: a.readyState,
          revoked: window.__revoked,
        };
      });
      assert.deepEqual(after, {
        src: null,
        paused: true,
        networkState: 0, // NETWORK_EMPTY: no source, nothing buffered
        readyState: 0,
        revoked: [url],
      });
    });
  });
});
