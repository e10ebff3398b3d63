// Failures are shown as text where they happened and go with the next success
// of the same operation: link opens, the Trash, the integrations line; a
// figure that cannot be computed is "—", never 0.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { connected, eventually, launchBrowser, nav, openSection, quiet, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const OPEN_FAILED = "Couldn't open the link: no application is set to open this kind of link";

/** The next link open fails once, as the opener would. */
const failNextOpen = (shell) =>
  shell.fail('plugin:opener|open_url', 'no application is set to open this kind of link', { times: 1 });

const opened = (shell) => shell.named('plugin:opener|open_url').map((c) => c.args.url);

describe('failures shown where they happened', () => {
  // Each link: where it is, how to reach it, the button, and the address it opens.
  const LINKS = [
    {
      name: "a task's source link",
      async reach(page) {
        await connected(page);
        return page.locator('[data-task-id="t-102"]');
      },
      button: 'Open source',
      url: 'https://example.com/meetings/42',
    },
    {
      name: "a task's result link",
      prepare(shell) {
        shell.rewrite(/^\/tasks$/, (a, args) =>
          args.method !== 'GET'
            ? a
            : {
                tasks: a.tasks.map((t) =>
                  t.id === 't-103'
                    ? {
                        ...t,
                        execution_result: {
                          dry_run: false,
                          result: { headline: 'Booked', fields: { room: 'Blue' }, url: 'https://rooms.example.com/b/7' },
                        },
                      }
                    : t,
                ),
              },
        );
      },
      async reach(page) {
        await connected(page);
        return page.locator('[data-task-id="t-103"]');
      },
      button: 'Open',
      url: 'https://rooms.example.com/b/7',
    },
    {
      name: 'a digest item',
      async reach(page) {
        await connected(page);
        await nav(page, 'Digest').click();
        return page.getByTestId('feed-item').filter({ has: page.getByRole('button', { name: 'Open' }) }).first();
      },
      button: 'Open',
      url: 'https://mail.example.com/m/1',
    },
  ];

  for (const link of LINKS) {
    it(`${link.name}: a failed open says so beside it, the next open clears it`, async () => {
      await withApp(browser, {}, async ({ page, shell }) => {
        link.prepare?.(shell);
        const scope = await link.reach(page);
        const button = scope.getByRole('button', { name: link.button, exact: true });
        await button.waitFor();
        failNextOpen(shell);
        await button.click();
        await scope.getByTestId('link-error').filter({ hasText: OPEN_FAILED }).waitFor();
        await button.click();
        await scope.getByTestId('link-error').waitFor({ state: 'detached' });
        assert.deepEqual(opened(shell), [link.url, link.url]);
      });
    });
  }

  it('the Trash: a failed load goes once a later load succeeds', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      shell.fail('backend_request', '503 {"detail": "the trash is being emptied"}', { path: '/sessions/trash', times: 1 });
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
      const sessions = page.getByTestId('trash-screen').getByRole('region', { name: 'Trashed sessions' });
      const failed = sessions.getByRole('alert').filter({ hasText: "Couldn't load trashed sessions: the trash is being emptied" });
      await failed.waitFor();
      // no empty state for a list that did not load
      assert.equal(await sessions.getByText('Nothing here.', { exact: false }).count(), 0);
      await page.getByTestId('trash-screen').getByRole('button', { name: 'Done' }).click();
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
      await sessions.locator('li').first().waitFor();
      await failed.waitFor({ state: 'detached' });
    });
  });

  it('integrations: an action that failed clears its line when it next succeeds', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Integrations');
      const mail = page.locator('[data-instance="int-mail"]');
      shell.fail('backend_request', '503 {"detail": "the mail app is not answering"}', {
        path: '/integrations/int-mail/pause',
        times: 1,
      });
      await mail.getByRole('button', { name: 'Pause' }).click();
      const line = page.getByTestId('integrations-error');
      await line.filter({ hasText: 'the mail app is not answering' }).waitFor();
      await mail.getByRole('button', { name: 'Pause' }).click();
      await mail.getByRole('button', { name: 'Resume' }).waitFor();
      await line.waitFor({ state: 'detached' });
    });
  });

  it('Metrics: "Sessions recorded" is "—" while the sessions cannot be read', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      shell.fail('backend_request', '500 {"detail": "index locked"}', { path: /^\/sessions$/ });
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Metrics' }).click();
      const row = page.getByTestId('metrics').getByText('Sessions recorded').locator('..');
      await row.waitFor();
      await eventually(() => shell.requests((r) => r === 'GET /sessions').length >= 2, 'two reads of the sessions');
      assert.equal((await row.innerText()).replace(/\s+/g, ' ').trim(), 'Sessions recorded —');
      shell.failures = [];
      await eventually(async () => /Sessions recorded \d+/.test((await row.innerText()).replace(/\s+/g, ' ')), 'the count');
      await quiet(shell);
    });
  });
});
