// Settings → People and Settings → Integrations against the stand-in backend.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connected,
  eventually,
  launchBrowser,
  openSettings,
  screenshot,
  withApp,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const person = (page, name) =>
  page.getByTestId("person").filter({ hasText: name });

describe("people", () => {
  it("renames, merges and forgets", async () => {
    await withApp(browser, {}, async ({ page, backend }) => {
      await connected(page);
      await openSettings(page, "People");
      await person(page, "Priya").getByText("4 samples").waitFor();
      await person(page, "Sam K.").getByText("2 samples").waitFor();
      await page
        .getByTestId("person")
        .filter({ hasText: "1 sample" })
        .waitFor();

      await person(page, "Priya")
        .getByRole("button", { name: "Rename" })
        .click();
      await page.getByLabel("New name for Priya").fill("Escape me");
      await page.getByLabel("New name for Priya").press("Escape");
      await person(page, "Priya")
        .getByRole("button", { name: "Rename" })
        .click();
      await page.getByLabel("New name for Priya").fill("  Priya N. ");
      await page.getByLabel("New name for Priya").press("Enter");
      await person(page, "Priya N.").waitFor();

      // Merge "Sam" (1 sample) into "Sam K." (2 samples).
      await page
        .getByTestId("person")
        .filter({ hasText: "1 sample" })
        .getByRole("button", { name: "Merge" })
        .click();
      await page
        .getByTestId("merging")
        .getByText("Sam", { exact: true })
        .waitFor();
      await person(page, "Sam K.")
        .getByRole("button", { name: "Sam K." })
        .click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("Merge these people?").waitFor();
      await dialog.getByRole("button", { name: "Merge" }).click();
      await person(page, "Sam K.").getByText("3 samples").waitFor();
      assert.equal(await page.getByTestId("person").count(), 2);

      await person(page, "Sam K.")
        .getByRole("button", { name: "Forget" })
        .click();
      await dialog.getByText("Forget Sam K.?").waitFor();
      await dialog.getByRole("button", { name: "Forget" }).click();
      await person(page, "Sam K.").waitFor({ state: "detached" });
      const left = await backend.json("GET", "/people");
      assert.deepEqual(left.body.people, [
        { id: "p-1", name: "Priya N.", samples: 4 },
      ]);
    });
  });

  it("a rename on its way shows busy on its row, and its name is saved", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await connected(page);
      await openSettings(page, "People");
      const release = shell.gate("backend_request", {
        path: "/people/p-1/rename",
      });
      await person(page, "Priya")
        .getByRole("button", { name: "Rename" })
        .click();
      await page.getByLabel("New name for Priya").fill("Priya Nair");
      await page.getByLabel("New name for Priya").press("Enter");
      await eventually(() => release.gate.held === 1, "the rename sent");
      const busy = person(page, "Priya").getByRole("button", {
        name: "Renaming…",
      });
      assert.ok(await busy.isDisabled(), "Rename waits for the one on its way");
      assert.equal(await busy.getAttribute("aria-busy"), "true");
      await screenshot(page, "people-renaming");
      release();
      await person(page, "Priya Nair")
        .getByRole("button", { name: "Rename" })
        .waitFor();
      const people = (await backend.json("GET", "/people")).body.people;
      assert.equal(people.find((p) => p.id === "p-1").name, "Priya Nair");
    });
  });
});

const card = (page, name) =>
  page.getByTestId("integration").filter({ hasText: name });

describe("integrations", () => {
  it("adds, syncs, grants access, edits and removes with confirmation", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await connected(page);
      await openSettings(page, "Integrations");
      const mail = card(page, "Work mail");
      await mail
        .getByTestId("integration-status")
        .getByText("Connected")
        .waitFor();
      await mail.getByText("Last sync: 10m ago · every 15 min").waitFor();
      assert.equal(
        await mail.getByText("Calendar", { exact: true }).getAttribute("title"),
        "calendar store locked",
      );
      await mail.getByRole("button", { name: "Granted" }).waitFor();

      // Sync now: waits for a newer sync time and shows it.
      await mail.getByRole("button", { name: "Sync now" }).click();
      await mail
        .getByText("Last sync: just now", { exact: false })
        .waitFor({ timeout: 15_000 });
      assert.ok(shell.requests().includes("POST /sync/int-mail"));

      // Grant access: the browser opens, the card follows the provider.
      const teams = card(page, "Teams");
      await teams.getByText("Needs access").waitFor();
      await teams.getByText("Sign in to Microsoft to continue").waitFor();
      await teams.getByRole("button", { name: "Grant access" }).click();
      await teams
        .getByTestId("integration-status")
        .getByText("Connected")
        .waitFor({ timeout: 15_000 });
      assert.deepEqual(
        shell.named("plugin:opener|open_url").map((c) => c.args.url),
        ["https://login.example.com/authorize?i=int-teams"],
      );

      // Add: preset to the first provider with all its capabilities.
      await page.getByRole("button", { name: "+ Add integration" }).click();
      const form = page.getByTestId("add-integration");
      await form.getByRole("button", { name: "Calendar" }).click();
      await form.getByRole("button", { name: "Email" }).click();
      assert.ok(
        await form.getByRole("button", { name: "Connect" }).isDisabled(),
        "nothing to sync",
      );
      await form.getByRole("button", { name: "Email" }).click();
      await form.getByLabel("Name").fill("  Personal  ");
      await form.getByRole("button", { name: "Connect" }).click();
      await card(page, "Personal").getByText("Google").waitFor();
      const created = (
        await backend.json("GET", "/integrations")
      ).body.integrations.at(-1);
      assert.deepEqual(
        [created.provider, created.display_name, created.capabilities],
        ["google", "Personal", ["email"]],
      );

      // Edit the local mail app's settings.
      await mail.getByRole("button", { name: "Edit settings" }).click();
      const editor = mail.getByTestId("integration-editor");
      await editor
        .getByRole("group", { name: "Mail accounts to sync" })
        .getByRole("button", { name: "Work" })
        .click();
      await editor
        .getByRole("group", { name: "Calendars of Other" })
        .getByRole("button", { name: "Holidays" })
        .click();
      await editor
        .getByRole("group", { name: "Calendars of Work" })
        .getByRole("button", { name: "Team" })
        .click();
      await editor.getByLabel("Exclude senders").fill("");
      await editor.getByLabel("Max messages / sync").fill("250");
      await editor.getByLabel("Sync every (minutes)").fill("30");
      await screenshot(page, "integrations");
      await editor.getByRole("button", { name: "Save" }).click();
      await editor.waitFor({ state: "detached" });
      await mail.getByText("every 30 min", { exact: false }).waitFor();
      const saved = (await backend.json("GET", "/integrations/int-mail")).body;
      assert.deepEqual(saved.config, {
        mail_app: "Mail",
        mail_limit: 250,
        calendar_back_days: 7,
        calendar_forward_days: 30,
        accounts: ["Work"],
        calendars: [{ account: "", name: "Holidays" }],
      });

      // Pause, then remove after confirming (Cancel first keeps it).
      await teams.getByRole("button", { name: "Pause" }).click();
      await teams
        .getByTestId("integration-status")
        .getByText("Paused")
        .waitFor();
      await teams.getByRole("button", { name: "Remove" }).click();
      await page.getByRole("dialog").getByText("Remove “Teams”?").waitFor();
      await page
        .getByRole("dialog")
        .getByRole("button", { name: "Cancel" })
        .click();
      assert.equal(await card(page, "Teams").count(), 1);
      await teams.getByRole("button", { name: "Remove" }).click();
      await page
        .getByRole("dialog")
        .getByRole("button", { name: "Remove" })
        .click();
      await card(page, "Teams").waitFor({ state: "detached" });
      assert.ok(shell.requests().includes("DELETE /integrations/int-teams"));

      // The Microsoft account setup.
      await page
        .getByRole("button", {
          name: "▸ Microsoft account setup (Outlook & Teams)",
        })
        .click();
      await page.getByLabel("Application (client) ID").fill(" 1234 ");
      await page.getByLabel("Tenant").fill(" ");
      await page
        .getByTestId("msgraph-setup")
        .getByRole("button", { name: "Save" })
        .click();
      await page.getByTestId("msgraph-setup").getByText("Saved").waitFor();
      await eventually(
        () =>
          shell
            .named("backend_request")
            .some(
              (c) =>
                c.args.method === "PUT" &&
                c.args.path === "/config/provider-auth",
            ),
        "the PUT",
      );
      const put = shell
        .named("backend_request")
        .find(
          (c) =>
            c.args.method === "PUT" && c.args.path === "/config/provider-auth",
        );
      assert.deepEqual(JSON.parse(put.args.body), {
        provider: "msgraph",
        client_id: "1234",
        tenant: "common",
      });
    });
  });
});
