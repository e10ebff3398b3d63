// The task board: columns and their kept sort, status actions, the edit
// dialog, the tool-call review (form, lookups, validation), execution (dry
// run, live, sign-in and retry, a transport failure).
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

const card = (page, id) => page.locator(`[data-task-id="${id}"]`);
const column = (page, id) => page.getByTestId(`column-${id}`);
const inColumn = async (page, col, id) =>
  (await column(page, col).locator(`[data-task-id="${id}"]`).count()) === 1;

async function backendTask(backend, id, status = "") {
  const list = await backend.json(
    "GET",
    status ? `/tasks?status=${status}` : "/tasks",
  );
  return list.body.tasks.find((t) => t.id === id);
}

const opened = (shell) =>
  shell.named("plugin:opener|open_url").map((c) => c.args.url);

describe("task board", () => {
  it("approves, edits and deletes a to-do", async () => {
    await withApp(browser, {}, async ({ page, backend }) => {
      await connected(page);
      await card(page, "t-101").waitFor();
      assert.ok(await inColumn(page, "pending", "t-101"));
      // A failed task sits in Approved with its badge.
      assert.ok(await inColumn(page, "approved", "t-104"));
      await card(page, "t-104")
        .getByText("execution failed", { exact: true })
        .waitFor();

      await card(page, "t-101")
        .getByRole("button", { name: "Approve" })
        .click();
      await eventually(
        () => inColumn(page, "approved", "t-101"),
        "t-101 in Approved",
      );

      await card(page, "t-101")
        .getByRole("button", { name: "Edit", exact: true })
        .click();
      const dialog = page.getByTestId("edit-task-dialog");
      await dialog.getByLabel("Task").fill("   ");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.getByText("Task can't be empty.").waitFor();
      await dialog.getByLabel("Task").fill("  Send the final budget to Priya ");
      await dialog.getByLabel("Owner").fill("Alex");
      await dialog.getByLabel("Execution tool").fill("");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      await card(page, "t-101")
        .getByText("Send the final budget to Priya")
        .waitFor();
      const t = await backendTask(backend, "t-101");
      assert.deepEqual(
        [t.task, t.owner, t.suggested_tool],
        ["Send the final budget to Priya", "Alex", "none"],
      );

      await card(page, "t-101")
        .getByRole("button", { name: "Unapprove" })
        .click();
      await eventually(
        () => inColumn(page, "pending", "t-101"),
        "t-101 back in Pending",
      );
      await card(page, "t-101").getByRole("button", { name: "Delete" }).click();
      await card(page, "t-101").waitFor({ state: "detached" });
      assert.equal(
        (await backendTask(backend, "t-101", "rejected")).status,
        "rejected",
      );
    });
  });

  it("marks the evidence in the excerpt as text, and opens only the links a card may open", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      const c = card(page, "t-105");
      await c.getByRole("button", { name: "Show transcript" }).click();
      // The phrase holds regular-expression characters: "demo (the big one)".
      assert.equal(
        await c
          .locator("mark")
          .allTextContents()
          .then((m) => m.join("|")),
        "demo (the big one)",
      );
      assert.equal(
        await c.getByTestId("excerpt").locator("*:not(mark)").count(),
        0,
      );
      await c.getByRole("button", { name: "Hide transcript" }).waitFor();
      await card(page, "t-102")
        .getByRole("button", { name: "Open source" })
        .click();
      await eventually(() => opened(shell).length === 1, "the opener");
      assert.deepEqual(opened(shell), ["https://example.com/meetings/42"]);
      assert.equal(
        await card(page, "t-101")
          .getByRole("button", { name: "Open source" })
          .count(),
        0,
      );
    });
  });

  it("keeps each column’s sort across a reload and ignores a corrupt stored value", async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      const ids = async () =>
        column(page, "pending")
          .locator("[data-task-id]")
          .evaluateAll((els) => els.map((e) => e.dataset.taskId));
      await card(page, "t-101").waitFor();
      assert.deepEqual(await ids(), ["t-107", "t-101"]);
      const sort = page.getByTestId("sort-pending");
      assert.equal(
        await sort.getAttribute("title"),
        "Newest first — click for oldest first",
      );
      await sort.click();
      assert.equal((await sort.textContent()).trim(), "Oldest");
      assert.deepEqual(await ids(), ["t-101", "t-107"]);
      await page.reload();
      await connected(page);
      await card(page, "t-101").waitFor();
      assert.equal(
        (await page.getByTestId("sort-pending").textContent()).trim(),
        "Oldest",
      );
      assert.equal(
        (await page.getByTestId("sort-approved").textContent()).trim(),
        "Newest",
      );
      assert.deepEqual(await ids(), ["t-101", "t-107"]);
      await page.evaluate(() =>
        localStorage.setItem("taskboard.columnSort.v1", '{"pending":'),
      );
      await page.reload();
      await connected(page);
      await card(page, "t-101").waitFor();
      assert.equal(
        (await page.getByTestId("sort-pending").textContent()).trim(),
        "Newest",
      );
    });
  });

  it("reviews drafted arguments in a form: required, boolean, integer, JSON and a lookup", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await connected(page);
      await card(page, "t-106")
        .getByRole("button", { name: "Review args" })
        .click();
      const dialog = page.getByTestId("review-dialog");
      await dialog
        .getByRole("heading", { name: "Tool call: create_issue" })
        .waitFor();
      await dialog
        .getByText(
          "Sent exactly as written when you Execute. The AI drafted this from the card and the lookups below — review before running.",
        )
        .waitFor();
      await dialog
        .getByTestId("review-guessed")
        .getByText(
          "⚠ The AI guessed project but it wasn't mentioned in the meeting, so it was cleared.",
          { exact: false },
        )
        .waitFor();
      await dialog.getByText("Required — fill in:").waitFor();
      await dialog.getByText("list_projects (failed)").waitFor();
      // A required switch is starred and coloured like a filled required field.
      const colour = (text) =>
        dialog
          .locator("label")
          .filter({ hasText: new RegExp(`^${text}$`) })
          .evaluate((l) => getComputedStyle(l).color);
      assert.equal(await colour("confidential \\*"), await colour("title \\*"));
      assert.notEqual(
        await colour("confidential \\*"),
        await colour("notify_watchers"),
      );

      // The lookup: opens with a search at once, then narrows 350 ms after typing.
      const project = dialog.getByTestId("review-field-project");
      await project
        .getByRole("button", { name: "Find values on the connected server" })
        .click();
      const lookup = dialog.getByTestId("lookup-project");
      await lookup.getByRole("option").nth(2).waitFor();
      await lookup.getByText("via search_projects:").waitFor();
      await lookup.getByLabel("Search project").fill("pay");
      await eventually(
        async () => (await lookup.getByRole("option").count()) === 1,
        "one option",
      );
      await lookup.getByRole("button", { name: "Payments (PRJ-2)" }).click();
      await project.getByText("Payments").waitFor();
      assert.equal(await dialog.getByLabel("project *").inputValue(), "PRJ-2");

      await dialog.getByLabel("estimate_hours").fill("2.5");
      await dialog.getByLabel("labels").fill('["x",');
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog
        .getByTestId("review-error")
        .getByText('"estimate_hours" must be a whole number.')
        .waitFor();
      await dialog.getByLabel("estimate_hours").fill("3");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog
        .getByTestId("review-error")
        .getByText('"labels" must be valid JSON.')
        .waitFor();
      await dialog.getByLabel("labels").fill('["x"]');
      await screenshot(page, "tasks-review-dialog");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      const t = await backendTask(backend, "t-106");
      assert.deepEqual(t.tool_arguments, {
        title: "File the flaky upload test",
        project: "PRJ-2",
        priority: "normal",
        // drafted as false: stays false (the tool's own default would be true)
        notify_watchers: false,
        labels: ["x"],
        estimate_hours: 3,
        // required and off: false
        confidential: false,
      });
      assert.deepEqual(t.tool_argument_labels, { project: "Payments" });
      // With arguments, the dialog opens without asking the AI again.
      const prepares = shell.requests((r) => r.includes("/prepare")).length;
      await card(page, "t-106")
        .getByRole("button", { name: "Edit args" })
        .click();
      await dialog.getByTestId("review-form").waitFor();
      assert.equal(
        shell.requests((r) => r.includes("/prepare")).length,
        prepares,
      );
      assert.equal(await dialog.getByLabel("project *").inputValue(), "PRJ-2");
      // An optional boolean the user turns off is written as false.
      await dialog.getByLabel("notify_watchers").click();
      await dialog.getByLabel("notify_watchers").click();
      await dialog.getByRole("button", { name: "Edit as JSON" }).click();
      const json = JSON.parse(
        await dialog.getByLabel("Arguments (JSON)").inputValue(),
      );
      assert.equal(json.notify_watchers, false);
      await dialog.getByRole("button", { name: "Rebuild with AI" }).click();
      await eventually(
        () =>
          shell.requests((r) => r.includes("/prepare")).length === prepares + 1,
        "a new draft",
      );
      await dialog.getByTestId("review-form").waitFor();
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
    });
  });

  it("runs a dry run, then a live run with its result", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await card(page, "t-102")
        .getByRole("button", { name: "Execute" })
        .click();
      await eventually(
        () => inColumn(page, "executed", "t-102"),
        "the dry run done",
      );
      await card(page, "t-102")
        .getByText("This was a dry run — nothing was actually created.", {
          exact: false,
        })
        .waitFor();
      await card(page, "t-102").getByRole("button", { name: "Reopen" }).click();
      await eventually(() => inColumn(page, "approved", "t-102"), "reopened");

      await openSettings(page, "Tasks");
      await page.getByLabel("Live execution (let tools really act)").click();
      await eventually(
        () =>
          shell
            .named("backend_request")
            .some(
              (c) =>
                c.args.method === "PUT" &&
                c.args.path === "/config/execution" &&
                JSON.parse(c.args.body).dry_run === false,
            ),
        "the mode sent",
      );
      await nav(page, "Board").click();

      await card(page, "t-102")
        .getByRole("button", { name: "Execute" })
        .click();
      await eventually(
        () => inColumn(page, "executed", "t-102"),
        "the live run done",
      );
      const result = card(page, "t-102").getByTestId("task-result");
      await result
        .getByText("Created issue TRK-101", { exact: true })
        .waitFor();
      await result.getByText("Project:").waitFor();
      await result.getByRole("button", { name: "Open" }).click();
      await eventually(
        () =>
          opened(shell).includes("https://tracker.example.com/browse/TRK-101"),
        "the result link",
      );
      await result.getByRole("button", { name: "Raw response" }).click();
      await result
        .getByText('"headline": "Created issue TRK-101"', { exact: false })
        .waitFor();
      assert.equal(
        await card(page, "t-102")
          .getByRole("button", { name: "Reopen" })
          .count(),
        0,
      );
      await screenshot(page, "tasks-board");
    });
  });

  it("signs in to a tool server and retries", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await card(page, "t-105")
        .getByRole("button", { name: "Execute" })
        .click();
      await page
        .getByTestId("board-error")
        .getByText("Execution failed: chat needs you to sign in")
        .waitFor();
      await card(page, "t-105")
        .getByText("execution failed", { exact: true })
        .waitFor();
      await card(page, "t-105")
        .getByRole("button", { name: "Sign in & retry" })
        .click();
      await eventually(
        () => inColumn(page, "executed", "t-105"),
        "the retried run",
        15_000,
      );
      assert.deepEqual(opened(shell), [
        "https://auth.example.com/authorize?client=velmar",
      ]);
      assert.ok(
        shell.requests().includes("GET /config/mcp/auth/status?id=chat"),
      );
    });
  });

  it("a lookup on a server that needs sign-in offers it, then searches again", async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      await card(page, "t-105")
        .getByRole("button", { name: "Edit args" })
        .click();
      const dialog = page.getByTestId("review-dialog");
      await dialog
        .getByTestId("review-field-channel")
        .getByRole("button", { name: "Find values on the connected server" })
        .click();
      const lookup = dialog.getByTestId("lookup-channel");
      await lookup.getByText("chat needs you to sign in").waitFor();
      await lookup.getByRole("button", { name: "Sign in & retry" }).click();
      // Signed in, it searched again with the current value.
      await lookup
        .getByRole("button", { name: "#team" })
        .waitFor({ timeout: 15_000 });
      await lookup.getByLabel("Search channel").fill("rel");
      await lookup.getByRole("button", { name: "#releases" }).click();
      assert.equal(
        await dialog.getByLabel("channel *").inputValue(),
        "#releases",
      );
    });
  });

  it("an execution lost in transport says the outcome is unknown, without Retry", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await card(page, "t-102").waitFor();
      shell.fail("backend_request", "backend read failed", {
        path: "/tasks/t-102/execute",
        times: 1,
      });
      const before = shell.requests((r) => r === "GET /tasks").length;
      await card(page, "t-102")
        .getByRole("button", { name: "Execute" })
        .click();
      await page
        .getByTestId("board-error")
        .getByText("Execution outcome unknown: backend read failed.", {
          exact: false,
        })
        .waitFor();
      await eventually(
        () => shell.requests((r) => r === "GET /tasks").length > before,
        "a refresh",
      );
      assert.equal(
        await card(page, "t-102").getAttribute("data-status"),
        "approved",
      );
      assert.equal(
        await card(page, "t-102")
          .getByRole("button", { name: "Retry" })
          .count(),
        0,
      );
      await page
        .getByTestId("board-error")
        .getByRole("button", { name: "Dismiss" })
        .click();
      await page.getByTestId("board-error").waitFor({ state: "detached" });
    });
  });

  // A refresh answered with the state of before a change, arriving after it.
  it("a refresh computed before Approve or Execute never moves the card back", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await card(page, "t-101").waitFor();
      const executes = () =>
        shell.requests((r) => r === "POST /tasks/t-102/execute").length;
      for (const [id, action, from, to] of [
        ["t-101", "Approve", "pending", "approved"],
        ["t-102", "Execute", "approved", "executed"],
      ]) {
        assert.ok(await inColumn(page, from, id));
        // The board's own 5-second refresh, answered now, handed over later.
        const late = shell.hold("GET", /^\/tasks$/);
        const answer = await late.arrived;
        assert.equal(
          JSON.parse(answer.body).tasks.find((t) => t.id === id).status,
          from,
        );
        await card(page, id).getByRole("button", { name: action }).click();
        await eventually(() => inColumn(page, to, id), `${id} in ${to}`);
        // Every column the card is drawn in from now on.
        await page.evaluate((id) => {
          window.__columns = new Set();
          const note = () => {
            const el = document.querySelector(`[data-task-id="${id}"]`);
            const col = el?.closest("[data-testid^='column-']");
            window.__columns.add(
              `${col?.dataset.testid}:${el?.dataset.status}`,
            );
          };
          window.__board?.disconnect();
          window.__board = new MutationObserver(note);
          window.__board.observe(document.body, {
            subtree: true,
            childList: true,
            attributes: true,
          });
        }, id);
        const refreshes = shell.requests((r) => r === "GET /tasks").length;
        await late.release();
        // The next refresh comes after the late answer was handed over.
        await eventually(
          () => shell.requests((r) => r === "GET /tasks").length > refreshes,
          "the next refresh",
        );
        await quiet(shell);
        const seen = await page.evaluate(() => [...window.__columns]);
        assert.ok(
          seen.every((c) => c === `column-${to}:${to}`),
          `${id} was drawn as ${seen.join(", ")}`,
        );
        assert.ok(await inColumn(page, to, id), `${id} stays in ${to}`);
      }
      assert.equal(
        await card(page, "t-102")
          .getByRole("button", { name: "Execute" })
          .count(),
        0,
      );
      assert.equal(executes(), 1);
      await screenshot(page, "board-after-late-refresh");
    });
  });

  it("a board whose first read failed says so instead of showing an empty board", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.fail(
        "backend_request",
        "backend connect failed: connection refused",
        {
          path: /^\/tasks$/,
        },
      );
      await connected(page);
      await page
        .getByText("backend connect failed: connection refused", {
          exact: false,
        })
        .first()
        .waitFor();
      await quiet(shell);
      assert.equal(await page.getByTestId("board-empty").count(), 0);
    });
  });

  it("draws a row with an odd field with a mark, and opens message: links", async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      const mail = "message:%3C1234@example.com%3E";
      const issue = "message:%3Cissue-9@example.com%3E";
      shell.rewrite(/^\/tasks$/, (body) => {
        for (const t of body.tasks) {
          if (t.id === "t-101") t.created_at = 1741000000;
          if (t.id === "t-104") t.execution_result.error = { code: 7 };
          if (t.id === "t-102") t.link = mail;
          if (t.id === "t-107") t.link = "javascript:alert(1)";
          if (t.id === "t-103") {
            t.execution_result = {
              dry_run: false,
              result: { headline: "Room booked", url: issue },
            };
          }
        }
        // A row without a status the board can place.
        body.tasks.push({ id: "t-200", task: "Lost", status: 42 });
        return body;
      });
      await connected(page);
      await card(page, "t-101").waitFor();
      assert.equal(await page.getByTestId("task-card").count(), 7);
      await page
        .getByTestId("board-unreadable")
        .getByText("1 to-do could not be read.")
        .waitFor();
      await card(page, "t-101")
        .getByTestId("task-flaws")
        .getByText("created_at", { exact: false })
        .waitFor();
      await card(page, "t-104")
        .getByTestId("task-flaws")
        .getByText("execution_result.error", { exact: false })
        .waitFor();
      assert.equal(
        await card(page, "t-102").getByTestId("task-flaws").count(),
        0,
      );
      assert.equal(
        await card(page, "t-107")
          .getByRole("button", { name: "Open source" })
          .count(),
        0,
      );
      await card(page, "t-102")
        .getByRole("button", { name: "Open source" })
        .click();
      await card(page, "t-103")
        .getByTestId("task-result")
        .getByRole("button", { name: "Open" })
        .click();
      await eventually(() => opened(shell).length === 2, "the opener");
      assert.deepEqual(opened(shell), [mail, issue]);
    });
  });

  for (const [label, status] of [
    ["Unapprove", "pending"],
    ["Delete", "rejected"],
  ]) {
    it(`while a card's ${label} is on its way its Execute waits, shown busy, and runs nothing`, async () => {
      await withApp(browser, {}, async ({ page, shell, backend }) => {
        await connected(page);
        const c = card(page, "t-102");
        await c.waitFor();
        const release = shell.gate("backend_request", {
          path: "/tasks/t-102/status",
        });
        await c.getByRole("button", { name: label }).click();
        await eventually(
          () => release.gate.held === 1,
          "the status change sent",
        );
        const execute = c.getByRole("button", { name: "Execute" });
        assert.ok(await execute.isDisabled(), "Execute waits");
        assert.equal(await execute.getAttribute("aria-busy"), "true");
        await screenshot(page, `tasks-execute-waits-${status}`);
        await execute.click({ force: true });
        release();
        if (status === "pending") {
          await eventually(
            () => inColumn(page, "pending", "t-102"),
            "t-102 in Pending",
          );
        } else {
          await c.waitFor({ state: "detached" });
        }
        await quiet(shell);
        assert.deepEqual(
          shell.requests((r) => r.startsWith("POST /tasks/t-102/")),
          ["POST /tasks/t-102/status"],
        );
        const t = await backendTask(
          backend,
          "t-102",
          status === "rejected" ? status : "",
        );
        assert.equal(t.status, status);
        assert.equal(t.execution_result ?? null, null);
      });
    });
  }

  it("a drafted list in a text field is shown as JSON and saved back unchanged", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const args = {
        title: { summary: "Login timeout on VPN" },
        project: ["PRJ-1", "PRJ-2"],
        confidential: false,
      };
      await backend.json("PATCH", "/tasks/t-102", {
        tool_arguments: args,
        tool_argument_labels: {},
      });
      await connected(page);
      await card(page, "t-102")
        .getByRole("button", { name: "Edit args" })
        .click();
      const dialog = page.getByTestId("review-dialog");
      const field = (key) =>
        dialog.getByTestId(`review-field-${key}`).getByRole("textbox");
      assert.equal(await field("project").inputValue(), '["PRJ-1","PRJ-2"]');
      assert.equal(
        await field("title").inputValue(),
        '{"summary":"Login timeout on VPN"}',
      );
      await dialog
        .getByTestId("review-field-project")
        .getByTestId("review-field-as-is")
        .waitFor();
      await screenshot(page, "tasks-review-as-is");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      const patch = shell
        .named("backend_request")
        .filter(
          (c) => c.args.method === "PATCH" && c.args.path === "/tasks/t-102",
        )
        .map((c) => JSON.parse(c.args.body));
      assert.deepEqual(patch.at(-1).tool_arguments, args);
      assert.deepEqual(
        (await backendTask(backend, "t-102")).tool_arguments,
        args,
      );
    });
  });

  // The page's clock stands still but for the frames that clicks and dialogs
  // need (far less than 5 s): no refresh can stand in for these re-reads.
  const frames = (page) => page.clock.runFor(300);

  it("the edit dialog's Save reads the board again at once", async () => {
    await withApp(browser, { clock: true }, async ({ page, shell }) => {
      await connected(page);
      await card(page, "t-101").waitFor();
      await quiet(shell);
      await card(page, "t-101")
        .getByRole("button", { name: "Edit", exact: true })
        .click({ force: true });
      await frames(page);
      const dialog = page.getByTestId("edit-task-dialog");
      await dialog.getByLabel("Task").fill("Send the budget to Priya today");
      await dialog.getByRole("button", { name: "Save" }).click({ force: true });
      await eventually(
        () => shell.requests().includes("PATCH /tasks/t-101"),
        "the save",
      );
      await quiet(shell);
      await frames(page);
      await dialog.waitFor({ state: "detached" });
      await card(page, "t-101")
        .getByText("Send the budget to Priya today")
        .waitFor();
      const after = shell
        .requests()
        .slice(shell.requests().indexOf("PATCH /tasks/t-101"));
      assert.ok(after.includes("GET /tasks"), after.join(", "));
    });
  });

  it("Delete forever of a trashed to-do reads the Trash again at once", async () => {
    await withApp(
      browser,
      { clock: true },
      async ({ page, shell, backend }) => {
        await connected(page);
        await page.getByRole("button", { name: "More" }).click({ force: true });
        await frames(page);
        await page
          .getByRole("menuitem", { name: "Trash" })
          .click({ force: true });
        const trashed = card(page, "t-099");
        await trashed.waitFor();
        await quiet(shell);
        await frames(page);
        await trashed
          .getByRole("button", { name: "Delete forever" })
          .click({ force: true });
        await frames(page);
        await page
          .getByRole("dialog", {
            name: "Permanently delete “Old idea that was dropped”?",
          })
          .getByRole("button", { name: "Delete" })
          .click({ force: true });
        await trashed.waitFor({ state: "detached" });
        const after = shell
          .requests()
          .slice(shell.requests().indexOf("DELETE /tasks/t-099"));
        assert.ok(
          after.includes("GET /tasks?status=rejected"),
          after.join(", "),
        );
        assert.equal(
          await backendTask(backend, "t-099", "rejected"),
          undefined,
        );
      },
    );
  });
});
