// Answers with repeated or missing keys: each screen still draws every row it
// can (rows with an identity once, the others all), and never shows an empty
// state or a spinner for ever instead. The harness rewrites the stand-in
// backend's answers on their way to the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { connected, eventually, launchBrowser, nav, openSection, quiet, screenshot, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const twice = (list, at = 0) => [...list.slice(0, at + 1), structuredClone(list[at]), ...list.slice(at + 1)];

const CASES = [
  {
    name: 'task tags repeated, a task repeated and one without an id',
    answers: [
      ['GET', /^\/tasks$/, (a) => ({
        tasks: [
          ...a.tasks.map((t) => (t.id === 't-101' ? { ...t, tags: ['follow-up', null, 'follow-up'] } : t)),
          { ...a.tasks.find((t) => t.id === 't-105'), task: 'a second copy' },
          { task: 'a task without an id', status: 'pending' },
        ],
      })],
    ],
    async check({ page, backend }) {
      await connected(page);
      const distinct = (await backend.json('GET', '/tasks')).body.tasks.length;
      const cards = page.getByTestId('task-card');
      await eventually(async () => (await cards.count()) === distinct, `${distinct} cards`);
      assert.equal(await page.getByTestId('board-empty').count(), 0);
      const tags = page.locator('[data-task-id="t-101"]').getByText('follow-up', { exact: true });
      assert.equal(await tags.count(), 2);
      assert.equal(await page.locator('[data-task-id="t-105"]').count(), 1);
      assert.equal(await page.getByText('a second copy').count(), 0);
    },
  },
  {
    name: 'a calendar name and a mail account repeated in one account',
    answers: [
      ['GET', /^\/integrations\/int-mail\/sources$/, () => ({
        accounts: ['Work', 'Work', 'Personal'],
        calendars: [
          { account: 'Work', name: 'Team' },
          { account: 'Work', name: 'Team' },
          { account: 'Work', name: 'Calendar' },
          { account: null, name: 'Holidays' },
          { account: 'Work' },
        ],
      })],
    ],
    async check({ page, shell }) {
      await openSection(page, shell, 'Integrations');
      const mail = page.locator('[data-instance="int-mail"]');
      await mail.getByRole('button', { name: 'Edit settings' }).click();
      const work = page.getByRole('group', { name: 'Calendars of Work' });
      await work.waitFor();
      assert.deepEqual(await work.getByRole('button').allTextContents().then(trimmed), ['Team', 'Team', 'Calendar']);
      assert.deepEqual(
        await page.getByRole('group', { name: 'Calendars of Other' }).getByRole('button').allTextContents().then(trimmed),
        ['Holidays'],
      );
      const accounts = page.getByRole('group', { name: 'Mail accounts to sync' });
      assert.deepEqual(await accounts.getByRole('button').allTextContents().then(trimmed), ['Work', 'Work', 'Personal']);
      assert.equal(await page.getByText('Loading calendars…').count(), 0);
      // a repeated chip shows, and toggles, the one calendar it names (chosen at first)
      assert.deepEqual(await pressed(work), ['true', 'true', 'false']);
      await work.getByRole('button', { name: 'Team' }).first().click();
      assert.deepEqual(await pressed(work), ['false', 'false', 'false']);
    },
  },
  {
    name: 'capabilities repeated, an integration repeated and one without an id',
    answers: [
      ['GET', /^\/integrations$/, (a) => ({
        integrations: [
          ...twice(a.integrations).map((i) =>
            i.instance_id === 'int-mail' ? { ...i, capabilities: ['email', 'email', 'calendar'] } : i,
          ),
          { provider: 'msgraph', display_name: 'No id' },
        ],
      })],
      ['GET', /^\/integrations\/providers$/, (a) => ({
        providers: twice(a.providers).map((p, n) => (n === 0 ? { ...p, capabilities: [...p.capabilities, p.capabilities[0]] } : p)),
      })],
    ],
    async check({ page, shell, backend }) {
      await openSection(page, shell, 'Integrations');
      const distinct = (await backend.json('GET', '/integrations')).body.integrations.length;
      await eventually(async () => (await page.getByTestId('integration').count()) === distinct, `${distinct} cards`);
      const mail = page.locator('[data-instance="int-mail"]');
      assert.equal(await mail.getByText('Email', { exact: true }).count(), 2);
      assert.equal(await mail.getByText('Calendar', { exact: true }).count(), 1);
      assert.equal(await page.getByText('No id').count(), 0);
      const first = (await backend.json('GET', '/integrations/providers')).body.providers[0];
      await page.getByRole('button', { name: '+ Add integration' }).click();
      const chips = page.getByTestId('add-integration').getByRole('group', { name: 'Sync' }).getByRole('button');
      assert.equal(await chips.count(), first.capabilities.length + 1);
    },
  },
  {
    name: "a review's missing fields repeated",
    answers: [
      ['POST', /^\/tasks\/t-106\/prepare$/, (a) => ({ ...a, missing: ['project', 'project', 'assignee'] })],
    ],
    async check({ page }) {
      await connected(page);
      await page.locator('[data-task-id="t-106"]').getByRole('button', { name: 'Review args' }).click();
      const dialog = page.getByTestId('review-dialog');
      await dialog.getByRole('heading', { name: 'Tool call: create_issue' }).waitFor();
      const required = dialog.getByText('Required — fill in:').locator('..');
      await required.waitFor();
      assert.deepEqual(
        (await required.innerText()).replace(/\s+/g, ' ').trim(),
        'Required — fill in: project project assignee',
      );
    },
  },
  {
    name: 'a session repeated and one without an id',
    answers: [
      ['GET', /^\/sessions$/, (a) => ({ ...a, sessions: [...twice(a.sessions), { label: 'No id' }] })],
    ],
    async check({ page, shell, backend }) {
      await connected(page);
      const ids = (await backend.json('GET', '/sessions')).body.sessions.map((s) => s.id);
      await nav(page, 'Sessions').click();
      await eventually(async () => (await page.locator('[data-session]').count()) === ids.length, `${ids.length} sessions`);
      await quiet(shell);
      assert.deepEqual(await page.locator('[data-session]').evaluateAll((li) => li.map((x) => x.dataset.session).sort()), [...ids].sort());
      assert.equal(await page.getByText('No saved sessions yet.', { exact: false }).count(), 0);
    },
  },
  {
    name: 'a person repeated and one without an id',
    answers: [
      ['GET', /^\/people$/, (a) => ({ people: [...twice(a.people), { name: 'Nobody', samples: 1 }] })],
    ],
    async check({ page, shell, backend }) {
      await openSection(page, shell, 'People');
      const people = (await backend.json('GET', '/people')).body.people;
      const rows = page.getByTestId('person');
      await eventually(async () => (await rows.count()) === people.length, `${people.length} people`);
      assert.equal(await page.getByText('Nobody').count(), 0);
      assert.equal(await page.getByText('Nobody is known yet', { exact: false }).count(), 0);
    },
  },
];

const trimmed = (texts) => texts.map((t) => t.trim());
const pressed = (scope) => scope.getByRole('button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed')));

describe('repeated and missing keys', () => {
  for (const c of CASES) {
    it(c.name, async () => {
      await withApp(browser, {}, async (app) => {
        for (const [method, path, edit] of c.answers) {
          app.shell.rewrite(path, (body, args) => (args.method === method ? edit(body) : body));
        }
        await c.check(app);
        await screenshot(app.page, `keys-${c.name.split(' ').slice(0, 3).join('-')}`);
      });
    });
  }
});
