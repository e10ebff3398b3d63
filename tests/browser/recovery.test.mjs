// The recovery screen: texts, log viewer, Retry, Restart backend and Reset settings.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { eventually, launchBrowser, screenshot, StandInBackend, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const heading = (page, text) => page.getByRole('heading', { name: text });
const NO_BACKEND = "The backend didn't start";

/** The shell starts a backend when asked to restart it (as the real one does). */
function restartStartsBackend(shell, started) {
  shell.answers.restart_backend = async () => {
    const b = await new StandInBackend().ready();
    started.push(b);
    shell.backend = b;
    return null;
  };
}

describe('recovery screen', () => {
  it('shows the reason, the launch line and the logs as plain text', async () => {
    await withApp(
      browser,
      {
        noBackend: true,
        beforeGoto: (_p, shell) => {
          const info = shell.answers.recovery_info;
          shell.answers.recovery_info = (args) => {
            const r = info(args);
            r.logs[0].tail = 'boot\n<img src=x onerror="window.__pwned=1">\n<b>not bold</b>';
            return r;
          };
        },
      },
      async ({ page, shell }) => {
        await heading(page, NO_BACKEND).waitFor();
        await page.getByTestId('log-tail').waitFor();
        assert.equal(
          await page.getByText(/The app's local backend process failed to start/).innerText(),
          "The app's local backend process failed to start, so nothing that needs it is available. This is most often caused by a bad setting — the log below usually says which.",
        );
        assert.deepEqual(shell.named('recovery_info')[0].args, { lines: 30 });
        assert.equal(await page.getByTestId('recovery-launch').innerText(), 'v4.0.0 · python:python3 · backend not running');
        // The tail is text: no element came out of it.
        const tail = page.getByTestId('log-tail');
        assert.equal(await tail.textContent(), 'boot\n<img src=x onerror="window.__pwned=1">\n<b>not bold</b>');
        assert.equal(await tail.locator('img, b').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.getByText('/home/user/.config/velmar/logs/backend.log').count(), 1);
        // Not alive: no "Restart backend".
        assert.equal(await page.getByRole('button', { name: 'Restart backend' }).count(), 0);
        // The other log does not exist yet.
        await page.getByRole('tab', { name: 'shell-events.jsonl' }).click();
        await page.getByText("This log doesn't exist yet.").waitFor();
        // Folders and export.
        await page.getByRole('button', { name: 'Open logs folder' }).click();
        await page.getByRole('button', { name: 'Open config folder' }).click();
        await eventually(() => shell.named('reveal_path').length === 2, 'the reveals');
        assert.deepEqual(shell.named('reveal_path').map((c) => c.args.path), [
          '/home/user/.config/velmar/logs',
          '/home/user/.config/velmar',
        ]);
        await page.getByRole('button', { name: 'Export logs' }).click();
        await page.getByText('Saved to /home/user/Downloads/velmar-logs-20250101-000000.zip').waitFor();
        await page.getByRole('heading', { name: 'Update the app' }).waitFor();
        await page.getByRole('tab', { name: 'backend.log' }).click();
        await screenshot(page, 'recovery-screen');
      },
    );
  });

  it('no navigation button is highlighted while the recovery screen shows', async () => {
    await withApp(browser, { noBackend: true }, async ({ page }) => {
      await heading(page, NO_BACKEND).waitFor();
      const main = page.getByRole('navigation', { name: 'Main' });
      for (const name of ['Board', 'Notes', 'Digest', 'Sessions', 'Settings']) {
        const button = main.getByRole('button', { name, exact: true });
        assert.notEqual(await button.getAttribute('aria-pressed'), 'true', name);
        assert.doesNotMatch(await button.getAttribute('class'), /(^|\s)bg-accent(\s|$)/, name);
      }
    });
  });

  it('Retry restarts a dead backend first, then runs the start sequence', async () => {
    const started = [];
    try {
      await withApp(
        browser,
        { noBackend: true, beforeGoto: (_p, shell) => restartStartsBackend(shell, started) },
        async ({ page, shell }) => {
          await heading(page, NO_BACKEND).waitFor();
          const before = shell.calls.length;
          await page.getByRole('button', { name: 'Retry' }).click();
          await page.locator('main[data-connection="connected"]').waitFor();
          const order = shell.calls.slice(before).map((c) => c.name).filter((n) => n !== 'backend_request' && n !== 'append_frontend_log');
          assert.deepEqual(order.slice(0, 3), ['recovery_info', 'restart_backend', 'get_backend_info']);
          assert.deepEqual(shell.calls.slice(before)[0].args, { lines: 1 });
          const logged = await eventually(async () => {
            const { sink, fallback } = await shell.loggedEvents();
            return [...sink, ...fallback].find((e) => e.event === 'recovery_restart_backend');
          }, 'the log entry');
          assert.equal(logged.level, 'warn');
          assert.deepEqual(logged.fields, { auto: true });
        },
      );
    } finally {
      for (const b of started) b.stop();
    }
  });

  it('Retry with a live backend does not restart it; "Restart backend" does', async () => {
    await withApp(
      browser,
      {
        noBackend: true,
        beforeGoto: (_p, shell) => {
          const info = shell.answers.recovery_info;
          shell.answers.recovery_info = (args) => ({ ...info(args), backend_alive: true });
        },
      },
      async ({ page, shell }) => {
        await heading(page, NO_BACKEND).waitFor();
        await page.getByTestId('recovery-launch').getByText('backend running').waitFor();
        await page.getByRole('button', { name: 'Retry' }).click();
        await heading(page, NO_BACKEND).waitFor();
        await eventually(() => shell.named('get_backend_info').length === 2, 'the second start');
        assert.equal(shell.named('restart_backend').length, 0);
        await heading(page, NO_BACKEND).waitFor();
        await page.getByRole('button', { name: 'Restart backend' }).click();
        await eventually(() => shell.named('get_backend_info').length === 3, 'the third start');
        assert.equal(shell.named('restart_backend').length, 1);
      },
    );
  });

  it('a failed restart shows its text and reloads the information', async () => {
    const text = "couldn't start the backend: No such file or directory (os error 2)";
    await withApp(
      browser,
      { noBackend: true, beforeGoto: (_p, shell) => shell.fail('restart_backend', text) },
      async ({ page, shell }) => {
        await heading(page, NO_BACKEND).waitFor();
        await page.getByRole('button', { name: 'Retry' }).click();
        await page.getByTestId('recovery-error').getByText(text).waitFor();
        assert.deepEqual(shell.named('recovery_info').map((c) => c.args.lines), [30, 1, 30]);
        assert.equal(shell.named('get_backend_info').length, 1);
      },
    );
  });

  it('Reset settings asks first; confirming resets, restarts and retries', async () => {
    await withApp(browser, { noBackend: true }, async ({ page, shell }) => {
      await heading(page, NO_BACKEND).waitFor();
      await page.getByRole('button', { name: 'Reset settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'Reset settings to defaults?' });
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /backed up next to it/);
      assert.match(await dialog.innerText(), /Sessions, notes, tasks and recordings are not touched/);
      assert.match(await dialog.innerText(), /AI provider key again/);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(shell.named('reset_app_config').length, 0);

      await page.getByRole('button', { name: 'Reset settings' }).click();
      await page.getByRole('button', { name: 'Reset and restart' }).click();
      await eventually(() => shell.named('get_backend_info').length === 2, 'the retry');
      const order = shell.calls.map((c) => c.name).filter((n) => ['reset_app_config', 'restart_backend', 'get_backend_info'].includes(n));
      assert.deepEqual(order, ['get_backend_info', 'reset_app_config', 'restart_backend', 'get_backend_info']);
      // Still no backend: the new screen tells what the reset did.
      await heading(page, NO_BACKEND).waitFor();
      await page.getByText('Settings reset.').waitFor();
      await page.getByText('Backed up to /home/user/.config/velmar/config.json.bak-20250101-000000').waitFor();
      const { fallback } = await eventually(async () => {
        const l = await shell.loggedEvents();
        return l.fallback.some((e) => e.event === 'recovery_config_reset') && l;
      }, 'the reset log line');
      assert.equal(fallback.find((e) => e.event === 'recovery_config_reset').level, 'warn');
    });
  });
});
