// The main frame: navigation, settings frame, find in page, the event feed,
// the feedback dialog and the page's own log.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, launchBrowser, quiet, screenshot, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const connected = (page) => page.locator('main[data-connection="connected"]').waitFor();
const nav = (page, name) => page.getByRole('button', { name, exact: true });
const pressed = async (page, name) => (await nav(page, name).getAttribute('aria-pressed')) === 'true';

async function openDiagnostics(page) {
  await nav(page, 'Settings').click();
  await page.getByRole('button', { name: 'Logs & Diagnostics' }).click();
  await page.getByRole('heading', { name: 'Logs & Diagnostics' }).waitFor();
}

describe('main frame', () => {
  it('navigation buttons toggle their panel; the board is the way back', async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      assert.ok(await pressed(page, 'Board'));
      for (const name of ['Notes', 'Digest', 'Sessions']) {
        await nav(page, name).click();
        assert.ok(await pressed(page, name), name);
        assert.ok(!(await pressed(page, 'Board')));
        await page.getByRole('heading', { name }).waitFor();
        await nav(page, name).click(); // the same button again: back to the board
        assert.ok(await pressed(page, 'Board'), `${name} toggles back`);
      }
      // Notes sits beside the board.
      await nav(page, 'Notes').click();
      await page.getByRole('heading', { name: 'Board' }).waitFor();
      await page.getByRole('heading', { name: 'Notes' }).waitFor();
      // "More" holds Metrics and Trash and is highlighted while one of them is shown.
      const more = page.getByRole('button', { name: 'More' });
      const moreClass = await more.getAttribute('class');
      await more.click();
      await page.getByRole('menuitem', { name: 'Metrics' }).click();
      await page.getByRole('heading', { name: 'Metrics' }).waitFor();
      assert.notEqual(await more.getAttribute('class'), moreClass);
      await more.click();
      await page.getByRole('menuitem', { name: 'Metrics' }).click();
      await page.getByRole('heading', { name: 'Metrics' }).waitFor({ state: 'detached' });
      assert.equal(await more.getAttribute('class'), moreClass);
      await more.click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
      await page.getByRole('heading', { name: 'Trash' }).waitFor();
      // Settings toggles too, and "Done" closes it.
      await nav(page, 'Settings').click();
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      await nav(page, 'Settings').click();
      assert.ok(await pressed(page, 'Board'));
      await nav(page, 'Settings').click();
      await page.getByRole('button', { name: 'Done' }).click();
      assert.ok(await pressed(page, 'Board'));
    });
  });

  it('the Settings tooltip leaves "Done" uncovered', async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      await nav(page, 'Settings').click();
      const done = await page.getByRole('button', { name: 'Done' }).boundingBox();
      // A click keeps the hint shut until the pointer comes back.
      await page.mouse.move(640, 400);
      const gear = await nav(page, 'Settings').boundingBox();
      await page.mouse.move(gear.x + gear.width / 2, gear.y + gear.height / 2, { steps: 5 });
      const tip = page.locator('[data-tooltip-content]');
      await tip.waitFor();
      assert.equal(await tip.textContent(), 'Settings');
      const box = await tip.boundingBox();
      const apart =
        box.x + box.width <= done.x ||
        done.x + done.width <= box.x ||
        box.y + box.height <= done.y ||
        done.y + done.height <= box.y;
      assert.ok(apart, `tooltip ${JSON.stringify(box)} covers Done ${JSON.stringify(done)}`);
    });
  });

  it('the settings frame lists its sections in two groups', async () => {
    await withApp(browser, {}, async ({ page }) => {
      await connected(page);
      await nav(page, 'Settings').click();
      const list = page.getByRole('navigation', { name: 'Settings sections' });
      const items = await list.evaluate((el) => [...el.children].map((c) => c.textContent.trim()));
      assert.deepEqual(
        items,
        [
          'AI Provider', 'Recording & Storage', 'People', 'Voice Triggers', 'Keyboard Shortcuts',
          'Tasks', 'MCP Tools', 'Integrations', 'Updates', 'Advanced', 'Session backup',
          'AI Prompts', 'Logs & Diagnostics',
        ],
      );
      assert.equal(await page.getByRole('button', { name: 'AI Provider' }).getAttribute('aria-current'), 'page');
    });
  });

  it('find in page counts matches, moves between them and skips the header', async () => {
    await withApp(browser, {}, async ({ page, backend }) => {
      await backend.json('POST', '/diagnostics/log', {
        entries: [
          { event: 'note_one', level: 'info', fields: { text: 'zebra then zebra' } },
          { event: 'note_two', level: 'info', fields: { text: 'ZEBRA' } },
        ],
      });
      await connected(page);
      await openDiagnostics(page);
      await page.getByTestId('event-feed').getByText('note_two').waitFor();

      await page.keyboard.press('Control+f');
      const field = page.getByRole('textbox', { name: 'Find…' });
      await field.waitFor();
      assert.ok(await field.evaluate((el) => el === document.activeElement));
      const counter = page.getByTestId('find-counter');
      assert.equal(await counter.textContent(), '');

      await field.fill('zebra');
      await eventually(async () => (await counter.textContent()) === '1/3', 'three matches');
      await field.press('Enter');
      assert.equal(await counter.textContent(), '2/3');
      await field.press('Enter');
      await field.press('Enter');
      assert.equal(await counter.textContent(), '1/3');
      await field.press('Shift+Enter');
      assert.equal(await counter.textContent(), '3/3');
      await page.keyboard.press('F3');
      assert.equal(await counter.textContent(), '1/3');

      // Header text is never matched; no matches read 0/0.
      await field.fill('Meeting Assistant');
      await eventually(async () => (await counter.textContent()) === '0/0', 'no match');
      assert.ok(await page.getByRole('button', { name: 'Next match (Enter)' }).isDisabled());
      await field.fill('c++');
      await eventually(async () => (await counter.textContent()) === '0/0', 'a query with regex characters');

      // Ctrl+F again re-focuses and selects the field.
      await field.fill('zebra');
      await nav(page, 'Settings').focus();
      await page.keyboard.press('Control+f');
      assert.ok(await field.evaluate((el) => el === document.activeElement && el.selectionStart === 0 && el.selectionEnd === 5));

      // Named highlights are painted and removed when the bar closes.
      assert.equal(await page.evaluate(() => CSS.highlights.get('find-match')?.size), 3);
      await page.keyboard.press('Escape');
      await page.getByRole('search', { name: 'Find in page' }).waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => CSS.highlights.has('find-match')), false);
    });
  });

  it('the event feed renders entries as text and filters through the backend', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('POST', '/diagnostics/log', {
        entries: [
          { event: 'html_probe', level: 'warn', fields: { html: '<img src=x onerror="window.__pwned=1">' } },
          { event: 'long_probe', level: 'info', fields: { text: 'y'.repeat(400) } },
        ],
      });
      await connected(page);
      await openDiagnostics(page);
      const feed = page.getByTestId('event-feed');
      const row = feed.locator('div', { hasText: 'html_probe' }).last();
      await row.waitFor();
      assert.match(await row.innerText(), /WARN\s+frontend\s+html_probe\s+\{"html":"<img src=x onerror=\\"window.__pwned=1\\">"\}/);
      assert.equal(await feed.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const long = await feed.locator('div', { hasText: 'long_probe' }).last().innerText();
      assert.ok(long.endsWith('…'));
      assert.match(await row.innerText(), /^\d\d:\d\d:\d\d\.\d{3}/);
      await screenshot(page, 'settings-diagnostics');

      await page.getByRole('combobox', { name: 'Level' }).selectOption({ label: 'Warnings+' });
      await page.getByRole('combobox', { name: 'Source' }).selectOption({ label: 'UI' });
      await page.getByRole('searchbox', { name: 'Search events' }).fill('  probe ');
      await eventually(
        () => shell.requests().includes('GET /diagnostics/logs?limit=300&level=warn&source=frontend&q=probe'),
        'the filtered feed request',
      );
      await eventually(async () => (await feed.innerText()).includes('html_probe') && !(await feed.innerText()).includes('long_probe'), 'the filtered feed');
      await page.getByRole('searchbox', { name: 'Search events' }).fill('nothing-like-this');
      await feed.getByText('No events match.').waitFor();

      // The feed refreshes every 2.5 s while the section is open.
      const count = () => shell.requests().filter((r) => r.startsWith('GET /diagnostics/logs')).length;
      const n = count();
      await eventually(() => count() >= n + 2, 'two more refreshes', 8000);

      // Select-all inside the list selects the list only.
      await feed.click();
      await page.keyboard.press('Control+a');
      assert.equal(await page.evaluate(() => window.getSelection().toString().trim()), (await feed.innerText()).trim());
    });
  });

  it('the feedback dialog opens a pre-filled e-mail with the bundle path', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await page.getByRole('button', { name: 'Send feedback or report a bug' }).click();
      const dialog = page.getByRole('dialog', { name: 'Report a bug' });
      await dialog.waitFor();
      const send = dialog.getByRole('button', { name: 'Export logs & email…' });
      assert.ok(await send.isDisabled());
      await dialog.getByPlaceholder('What happened, and what did you expect instead?').fill('The board is empty');
      await send.click();
      await dialog.waitFor({ state: 'detached' });
      const url = new URL(shell.named('plugin:opener|open_url')[0].args.url);
      assert.equal(url.protocol, 'mailto:');
      assert.equal(url.searchParams.get('subject'), '[Velmar] Bug report');
      const path = shell.named('reveal_path')[0].args.path;
      assert.equal(
        url.searchParams.get('body'),
        `What happened / what I expected:\nThe board is empty\n\nPlease attach the log bundle that was just revealed:\n${path}\n`,
      );

      // Feedback: no bundle, and the text field starts empty again.
      await page.getByRole('button', { name: 'Send feedback or report a bug' }).click();
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Feedback / idea' }).click();
      const again = page.getByRole('dialog', { name: 'Send feedback' });
      const text = again.getByPlaceholder("What's working well, what's missing?");
      assert.equal(await text.inputValue(), '');
      await text.fill('Love it');
      await again.getByRole('button', { name: 'Open email…' }).click();
      await again.waitFor({ state: 'detached' });
      const second = new URL(shell.named('plugin:opener|open_url')[1].args.url);
      assert.equal(second.searchParams.get('subject'), '[Velmar] Feedback');
      assert.equal(second.searchParams.get('body'), 'Feedback:\nLove it\n');
      assert.equal(shell.named('reveal_path').length, 1);
    });
  });

  it('a bug report whose bundle fails says so and opens no e-mail', async () => {
    await withApp(
      browser,
      {
        backendEnv: { VELMAR_DEVBACKEND_EXPORT_FAILS: '1' },
        beforeGoto: (_p, shell) => shell.fail('export_diagnostics_bundle', 'finish zip: disk full'),
      },
      async ({ page, shell }) => {
        await connected(page);
        await page.getByRole('button', { name: 'Send feedback or report a bug' }).click();
        const dialog = page.getByRole('dialog', { name: 'Report a bug' });
        await dialog.getByPlaceholder('What happened, and what did you expect instead?').fill('x');
        await dialog.getByRole('button', { name: 'Export logs & email…' }).click();
        const status = dialog.getByTestId('feedback-status');
        await eventually(async () => (await status.count()) && /Export failed/.test(await status.innerText()), 'the failure');
        assert.match(await status.innerText(), /^Export failed: finish zip: disk full/);
        assert.equal(shell.named('plugin:opener|open_url').length, 0);
        // Without the bundle the report can still go.
        await dialog.getByRole('checkbox', { name: /Include the diagnostic log bundle/ }).click();
        await dialog.getByRole('button', { name: 'Open email…' }).click();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(shell.named('plugin:opener|open_url').length, 1);
      },
    );
  });

  it('page errors are logged to the backend in batches, and to the shell when the backend refuses', async () => {
    await withApp(browser, { allowProblems: true }, async ({ page, shell }) => {
      await connected(page);
      await quiet(shell);
      await page.evaluate(() => {
        setTimeout(() => {
          throw new Error('boom from a timer');
        });
        void Promise.reject(new Error('nobody caught me'));
      });
      const { sink } = await eventually(async () => {
        const l = await shell.loggedEvents();
        return l.sink.some((e) => e.event === 'unhandled_rejection') && l;
      }, 'the batch', 8000);
      const windowError = sink.find((e) => e.event === 'window_error');
      assert.equal(windowError.level, 'error');
      assert.match(windowError.fields.error, /boom from a timer/);
      assert.match(windowError.fields.stack, /boom from a timer/);
      assert.equal(sink.find((e) => e.event === 'unhandled_rejection').fields.error, 'nobody caught me');
      // Both went out in one batch.
      const batches = shell.named('backend_request').filter((c) => c.args.path === '/diagnostics/log');
      assert.equal(batches.length, 1);

      // The sink refuses: one fallback line per entry, sent when the page is hidden.
      shell.fail('backend_request', 'backend read failed: connection reset', { path: '/diagnostics/log' });
      await page.evaluate(() => {
        setTimeout(() => {
          throw new Error('second');
        });
      });
      await page.waitForTimeout(100);
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      const { fallback } = await eventually(async () => {
        const l = await shell.loggedEvents();
        return l.fallback.length > 0 && l;
      }, 'the fallback line', 2000);
      assert.equal(fallback.length, 1);
      assert.equal(fallback[0].event, 'window_error');
      assert.equal(fallback[0].source, 'frontend');
      assert.ok(shell.named('append_frontend_log')[0].args.line.startsWith('{"ts":"'));
      // The failed sink itself is not logged.
      await page.waitForTimeout(3500);
      const all = await shell.loggedEvents();
      assert.ok(![...all.sink, ...all.fallback].some((e) => e.event === 'backend_call_failed' && e.fields.path === '/diagnostics/log'));
    });
  });
});
