// Captured notes, the digest and the metrics panel against the stand-in backend.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  quiet,
  screenshot,
  withApp,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const confirmDialog = (page) =>
  page.getByRole("dialog").filter({ hasText: "This can" });

describe("captured notes", () => {
  it("polls while open, deletes one and clears all after confirming", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await nav(page, "Notes").click();
      const panel = page.getByRole("region", { name: "Captured notes" });
      await panel.getByText("3 notes").waitFor();
      // Newest first; markup in a note is shown as text.
      const texts = await panel
        .getByTestId("note")
        .locator("p.whitespace-pre-wrap")
        .allTextContents();
      assert.deepEqual(texts, [
        "so the <b>numbers</b> for March are up",
        "Maybe a shared calendar for on-call?",
        "Check the vendor contract before Friday.",
      ]);
      await panel
        .getByText("Raw excerpt — no LLM was configured to summarize it.")
        .waitFor();
      const reads = () => shell.requests((r) => r === "GET /notes").length;
      const before = reads();
      await eventually(() => reads() > before, "a read 4 s later");

      await panel
        .getByTestId("note")
        .first()
        .getByRole("button", { name: "Delete" })
        .click();
      await confirmDialog(page).getByRole("button", { name: "Cancel" }).click();
      assert.equal(shell.requests((r) => r.startsWith("DELETE")).length, 0);
      await panel
        .getByTestId("note")
        .first()
        .getByRole("button", { name: "Delete" })
        .click();
      await confirmDialog(page).getByRole("button", { name: "Delete" }).click();
      await panel.getByText("2 notes").waitFor();
      await panel.getByRole("button", { name: "Clear all" }).click();
      await page.getByRole("dialog").getByText("Delete all 2 notes?").waitFor();
      await page
        .getByRole("dialog")
        .getByRole("button", { name: "Clear all" })
        .click();
      await panel.getByTestId("notes-empty").waitFor();
      assert.deepEqual(
        shell.requests((r) => r.startsWith("DELETE")),
        ["DELETE /notes/n-3", "DELETE /notes"],
      );

      await panel.getByRole("button", { name: "Close" }).click();
      await panel.waitFor({ state: "detached" });
      await quiet(shell);
      const after = reads();
      await new Promise((r) => setTimeout(r, 5000));
      assert.equal(reads(), after, "no reads once closed");
    });
  });
});

describe("digest", () => {
  it("shows the feed, filters it, syncs and refreshes", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await nav(page, "Digest").click();
      const feed = page.getByTestId("feed");
      await feed.getByText("Budget sign-off").waitFor();
      await feed.getByText("(untitled event)").waitFor();
      // Only web and mail links open; the calendar item's "javascript:" does not.
      assert.equal(await feed.getByRole("button", { name: "Open" }).count(), 2);
      await page.getByRole("tab", { name: "Calendar" }).click();
      await eventually(
        async () => (await feed.getByTestId("feed-item").count()) === 1,
        "the calendar filter",
      );
      assert.ok(
        shell
          .requests()
          .includes("GET /integrations/items?limit=100&capability=calendar"),
      );
      await page.getByRole("tab", { name: "All" }).click();
      await eventually(
        async () => (await feed.getByTestId("feed-item").count()) === 3,
        "all items",
      );

      const before = shell.requests((r) =>
        r.startsWith("GET /integrations/items"),
      ).length;
      await page
        .getByRole("button", {
          name: "Sync connectors now and refresh the feed",
        })
        .click();
      await eventually(
        () =>
          shell.requests((r) => r.startsWith("GET /integrations/items"))
            .length > before,
        "the feed reloaded after the sync",
        15_000,
      );
      const order = shell.requests(
        (r) =>
          r === "POST /sync" ||
          r === "GET /integrations" ||
          r.startsWith("GET /integrations/items"),
      );
      const sync = order.indexOf("POST /sync");
      assert.ok(
        sync > 0 && order.slice(sync + 1).includes("GET /integrations"),
        order.join(", "),
      );
    });
  });

  it("briefing periods: a slow older answer is dropped; history folds; ask sends the week for today", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await connected(page);
      await nav(page, "Digest").click();
      const briefing = page.getByTestId("briefing");
      await briefing
        .getByText("needs an AI provider", { exact: false })
        .waitFor();
      const release = shell.gate("backend_request", {
        path: "/integrations/digest",
      });
      await page.getByRole("tab", { name: "Yesterday" }).click();
      await eventually(() => release.gate.held === 1, "the yesterday job held");
      release();
      // A second gate holds nothing: the week's job runs while yesterday's answer is late.
      const lateYesterday = shell.gate("backend_request", {
        path: /^\/jobs\//,
      });
      await page.getByRole("tab", { name: "This week" }).click();
      await eventually(() => lateYesterday.gate.held >= 1, "a job poll held");
      lateYesterday();
      await briefing
        .getByRole("heading", { name: "This week" })
        .waitFor({ timeout: 15_000 });
      await quiet(shell, 1500);
      assert.equal(
        await briefing.getByRole("heading", { name: "Yesterday" }).count(),
        0,
      );
      await briefing.getByText("across 3 items").waitFor();
      await briefing
        .locator("strong", { hasText: "Budget sign-off" })
        .waitFor();

      const history = page.getByTestId("briefing-history");
      const first = history.getByRole("button").first();
      await first.click();
      assert.equal(await first.getAttribute("aria-expanded"), "true");
      assert.match(await first.textContent(), /^▾/);

      await page.getByRole("tab", { name: "Today" }).click();
      const ask = page.getByRole("button", { name: "Ask", exact: true });
      assert.ok(await ask.isDisabled());
      await page
        .getByLabel("Ask your inbox & calendar")
        .fill("  Any conflicts tomorrow? ");
      await ask.click();
      await page
        .getByTestId("ask-answer")
        .getByText("You owe")
        .waitFor({ timeout: 15_000 });
      const last = await backend.json("GET", "/dev/last-ask");
      assert.deepEqual(last.body.last, {
        question: "Any conflicts tomorrow?",
        period: "week",
      });
      await screenshot(page, "digest");
    });
  });
});

describe("metrics", () => {
  it("shows the figures, the pipeline with the Trash, and a flat sparkline for equal samples", async () => {
    await withApp(
      browser,
      { backendEnv: { VELMAR_DEVBACKEND_FLAT_METRICS: "1" } },
      async ({ page, shell }) => {
        await connected(page);
        await page.getByRole("button", { name: "More" }).click();
        await page.getByRole("menuitem", { name: "Metrics" }).click();
        const panel = page.getByTestId("metrics");
        await panel.getByText("Sessions recorded").waitFor();
        await eventually(
          async () => (await panel.textContent()).includes("1h 2m"),
          "the meeting time",
        );
        const pipeline = page.getByTestId("pipeline");
        // 2 pending, approved 3 + failed 1, 1 executed, 1 rejected in the Trash.
        await eventually(
          async () =>
            (await pipeline.innerText())
              .replace(/\s+/g, " ")
              .includes("pending 2 approved 4 executed 1 rejected 1"),
          "the pipeline counts",
        );
        await panel.getByText("13 GB / 16 GB (81%)").waitFor();
        await panel.getByText("— (dev run)").waitFor();
        assert.equal(
          await panel.getByText("Local AI engine").count(),
          0,
          "no engine reported",
        );
        const line = panel.getByTestId("sparkline").locator("polyline");
        await line.waitFor({ state: "attached" }); // a flat line has no height of its own
        const points = await line.getAttribute("points");
        assert.ok(!points.includes("NaN"), points);
        assert.deepEqual(
          [...new Set(points.split(" ").map((p) => p.split(",")[1]))],
          ["24.0"],
        );
        const disk = panel.getByRole("meter", { name: "This volume" });
        assert.equal(
          await disk
            .locator("div")
            .getAttribute("class")
            .then((c) => c.includes("bg-destructive")),
          true,
        );
        await screenshot(page, "metrics");
        await panel.getByText("Est. time saved").waitFor();
        await page.getByRole("button", { name: "Close" }).click();
        await quiet(shell);
        const reads = shell.requests((r) => r === "GET /metrics").length;
        await new Promise((r) => setTimeout(r, 4000));
        assert.equal(shell.requests((r) => r === "GET /metrics").length, reads);
      },
    );
  });

  it("a figure of the wrong kind costs that figure only; figures out of range are never drawn raw", async () => {
    await withApp(
      browser,
      { backendEnv: { VELMAR_DEVBACKEND_FLAT_METRICS: "1" } },
      async ({ page, shell }) => {
        shell.rewrite("/metrics", (m) => ({
          ...m,
          memory: {
            ...m.memory,
            system_percent: "81",
            backend: { total_bytes: -52428800 },
          },
          disk: { ...m.disk, percent: 250, output_dir_bytes: 1e300 },
        }));
        await connected(page);
        await page.getByRole("button", { name: "More" }).click();
        await page.getByRole("menuitem", { name: "Metrics" }).click();
        const panel = page.getByTestId("metrics");
        const row = (label) =>
          panel.locator("div.flex").filter({
            has: page.getByText(label, { exact: true }),
          });
        await row("System memory").getByText("13 GB / 16 GB (—)").waitFor();
        await row("System memory").getByTestId("flaw-mark").waitFor();
        // The rest of the report is shown.
        await panel.getByText("— (dev run)").waitFor();
        await row("Speech models")
          .getByText(/\d+(\.\d)? [KMG]B/)
          .waitFor();
        assert.equal(
          await row("Speech models").getByTestId("flaw-mark").count(),
          0,
        );
        const text = await panel.innerText();
        assert.doesNotMatch(text, /-\d+(\.\d+)? [KMGT]?B|e\+\d|\(250%\)/, text);
        assert.equal(
          await row("Backend")
            .innerText()
            .then((t) => t.trim().endsWith("—")),
          true,
        );
        assert.equal(
          await row("Saved data")
            .innerText()
            .then((t) => t.trim().endsWith("—")),
          true,
        );
        // A total with a part out of range is unknown, not the sum of the others.
        assert.match(await row("App total (RSS)").innerText(), /—\s*$/);
        const disk = panel.getByRole("meter", { name: "This volume" });
        assert.equal(await disk.getAttribute("aria-valuenow"), "0");
        await screenshot(page, "metrics-unread-figure");
      },
    );
  });
});
