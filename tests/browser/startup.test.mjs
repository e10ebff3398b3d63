// Start-up: connection, health wait, the first-launch hint and the busy bar.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, launchBrowser, quiet, screenshot, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const mainFrame = (page) => page.locator('main[data-connection="connected"]');

describe('start-up', () => {
  it('a normal start reaches the main frame through the shell only', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await page.locator('main[data-connection="connected"]').waitFor();
      await page.getByRole('heading', { name: 'Meeting Assistant' }).waitFor();
      for (const name of ['Board', 'Notes', 'Digest', 'Sessions', 'More', 'Settings']) {
        assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
      }
      assert.equal(await page.getByTestId('connection-badge').count(), 0);
      assert.equal(await page.title(), 'Velmar');

      // get_backend_info first, then the health check, then the stores.
      assert.equal(shell.calls[0].name, 'get_backend_info');
      assert.deepEqual(shell.calls[1], {
        name: 'backend_request',
        args: { method: 'GET', path: '/health', body: null },
        at: shell.calls[1].at,
      });
      await eventually(() => shell.requests().includes('GET /tasks'), 'the first task refresh');
      for (const r of [
        'GET /recording/devices',
        'GET /config/consent',
        'GET /config/hotkeys',
        'GET /config/diagnostics',
        'GET /config/llm',
        'GET /config/onboarding',
        'GET /engine/status',
      ]) {
        // The stores start together; on a slow machine some ask after the tasks.
        await eventually(() => shell.requests().includes(r), r);
      }
      assert.ok(shell.requests().some((r) => r.startsWith('GET /recording/status?since_ev=')));
      assert.ok(shell.named('crash_state').length === 1);

      // The 5 s task refresh keeps going while connected.
      const before = shell.requests().filter((r) => r === 'GET /tasks').length;
      await eventually(
        () => shell.requests().filter((r) => r === 'GET /tasks').length > before,
        'the periodic task refresh',
        8000,
      );

      // The token is never written to the page's storage or to its log.
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
      assert.ok(!stored.includes(backend.info.token));
      const { sink, fallback } = await shell.loggedEvents();
      assert.ok(!JSON.stringify([sink, fallback]).includes(backend.info.token));
      await screenshot(page, 'main-frame');
    });
  });

  it('"backend not ready" leads to the recovery screen "The backend didn\'t start"', async () => {
    await withApp(browser, { noBackend: true }, async ({ page, shell }) => {
      await page.getByRole('heading', { name: "The backend didn't start" }).waitFor();
      assert.equal(await page.getByTestId('connection-badge').textContent(), 'no backend');
      assert.equal(shell.requests().filter((r) => r === 'GET /health').length, 0);
      // The log falls back to the shell's file: "backend_unreachable" with stage "info".
      const lines = await eventually(async () => {
        const { fallback } = await shell.loggedEvents();
        return fallback.some((l) => l.event === 'backend_unreachable') && fallback;
      }, 'the fallback log lines');
      const line = lines.find((l) => l.event === 'backend_unreachable');
      assert.deepEqual(
        { level: line.level, source: line.source, fields: line.fields },
        { level: 'error', source: 'frontend', fields: { stage: 'info' } },
      );
      assert.match(line.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      // The crash watch started anyway.
      assert.equal(shell.named('crash_state').length, 1);
    });
  });

  it('forty failed health checks lead to "The backend isn\'t responding"', async () => {
    await withApp(
      browser,
      { backendEnv: { VELMAR_DEVBACKEND_UNHEALTHY: '1' } },
      async ({ page, shell }) => {
        await page.getByText('Starting up…').waitFor();
        await page
          .getByRole('heading', { name: "The backend isn't responding" })
          .waitFor({ timeout: 30_000 });
        assert.equal(shell.requests().filter((r) => r === 'GET /health').length, 40);
        assert.equal(await page.getByTestId('connection-badge').textContent(), 'backend offline');
        const { sink } = await eventually(async () => {
          const logged = await shell.loggedEvents();
          return logged.sink.some((e) => e.event === 'backend_unreachable') && logged;
        }, 'the log entry');
        assert.deepEqual(
          sink.find((e) => e.event === 'backend_unreachable'),
          { event: 'backend_unreachable', level: 'error', fields: { stage: 'health' } },
        );
      },
    );
  });

  it('the first-launch hint appears after 4 s of "connecting", not before', async () => {
    await withApp(browser, { clock: true, beforeGoto: (_p, shell) => (shell.release = shell.gate('get_backend_info')) }, async ({ page, shell }) => {
      await page.getByText('Starting up…').waitFor();
      assert.equal(await page.getByTestId('connection-badge').textContent(), 'connecting…');
      for (const step of [3000, 900]) {
        await page.clock.runFor(step);
        assert.equal(await page.getByTestId('first-launch-hint').count(), 0, `hint early (${step})`);
      }
      await page.clock.runFor(200);
      const hint = page.getByTestId('first-launch-hint');
      await hint.waitFor();
      assert.match(
        await hint.textContent(),
        /The first launch can take up to 30 seconds while the backend gets ready — it's setting up speech and AI components\. This is quick on later launches\./,
      );
      shell.release();
      await mainFrame(page).waitFor();
      assert.equal(await page.getByTestId('first-launch-hint').count(), 0);
    });
  });

  it('the busy bar shows after 250 ms of user work and never for silent polls', async () => {
    await withApp(browser, { clock: true }, async ({ page, shell }) => {
      await mainFrame(page).waitFor();
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('button', { name: 'Logs & Diagnostics' }).click();
      await page.getByRole('heading', { name: 'Logs & Diagnostics' }).waitFor();
      await quiet(shell);
      const bar = page.getByRole('progressbar', { name: 'Working…', includeHidden: true });
      assert.equal(await bar.getAttribute('data-visible'), 'false');
      assert.equal(await bar.getAttribute('aria-hidden'), 'true');

      // Background polls held for ever: the bar stays hidden.
      const polls = [
        shell.gate('backend_request', { path: '/recording/status' }),
        shell.gate('backend_request', { path: '/tasks' }),
        shell.gate('backend_request', { path: '/diagnostics/logs' }),
      ];
      await page.clock.runFor(6000);
      await eventually(() => polls.every((g) => g.gate.held > 0), 'the background polls');
      await page.clock.runFor(1000);
      assert.equal(await bar.getAttribute('data-visible'), 'false');

      // A user action that takes a while.
      const release = shell.gate('backend_request', { path: '/diagnostics/export' });
      await page.getByRole('button', { name: 'Export log bundle…' }).click();
      await eventually(() => release.gate.held === 1, 'the export request');
      await page.clock.runFor(249);
      assert.equal(await bar.getAttribute('data-visible'), 'false');
      await page.clock.runFor(1);
      await page.locator('[role="progressbar"][data-visible="true"]').waitFor();
      assert.equal(await bar.getAttribute('aria-hidden'), 'false');
      release();
      await page.locator('[role="progressbar"][data-visible="false"]').waitFor({ state: 'attached' });
      assert.match(await page.getByTestId('export-status').textContent(), /^Saved to .*velmar-logs-.*\.zip$/);
      for (const g of polls) g();
    });
  });
});
