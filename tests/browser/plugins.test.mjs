// The engine watch, updates, keyboard shortcuts and session backup, with the
// shell emulated and the stand-in backend behind it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { connected, eventually, launchBrowser, openSettings, quiet, screenshot, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const HOUR = 3_600_000;

describe('engine watch', () => {
  it('restarts three times in a fixed hour, then shows the banner; a later hour restarts again', async () => {
    await withApp(browser, { clock: true }, async ({ page, shell, emit, tick }) => {
      await connected(page);
      // Sent until the death watch listens; the one that reached it is the first death.
      await eventually(async () => (await emit('engine-died', null)) === 1, 'the death watch');
      const restarts = () => shell.named('restart_engine').length;
      await eventually(() => restarts() === 1, 'the first restart');
      for (const n of [2, 3]) {
        await tick(60_000);
        await emit('engine-died', null);
        await eventually(() => restarts() === n, `restart ${n}`);
      }
      await tick(60_000);
      await emit('engine-died', null);
      await quiet(shell);
      assert.equal(restarts(), 3);
      const banner = page.getByRole('alert').filter({ hasText: 'Local AI stopped.' });
      await banner.waitFor();
      await screenshot(page, 'engine-died-banner');

      await tick(HOUR);
      await emit('engine-died', null);
      await eventually(() => restarts() === 4, 'a restart in the new hour');
      await banner.waitFor({ state: 'detached' });
    });
  });
});

describe('updates', () => {
  it('checks, shows sanitised notes, downloads without a percentage while the size is unknown, restarts', async () => {
    // The hostile notes may make Chromium report the blocked inline handler;
    // nothing else may go wrong (checked at the end).
    await withApp(browser, { allowProblems: true }, async ({ page, shell, emit, problems }) => {
      let release;
      const held = new Promise((r) => (release = r));
      shell.answers['plugin:updater|check'] = {
        version: '4.1.0',
        body: '## Faster start\n\n- fixed <img src=x onerror="window.__pwned=1"> the tray\n<script>window.__pwned=1</script>',
        date: '2026-12-01T10:00:00Z',
      };
      shell.answers['plugin:updater|download_and_install'] = async ({ channel }) => {
        await emit(channel, { event: 'Started', data: { contentLength: null } });
        await emit(channel, { event: 'Progress', data: { chunkLength: 4096 } });
        await held;
        await emit(channel, { event: 'Finished', data: {} });
        return null;
      };
      shell.answers['plugin:process|restart'] = null;
      await connected(page);
      await openSettings(page, 'Updates');
      await page.getByText("You're on version 4.0.0.").waitFor();
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByText('Version 4.1.0 is available').waitFor();
      await page.getByRole('heading', { name: 'Faster start' }).waitFor();
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('.markdown script, .markdown img[onerror]').count(), 0);

      await page.getByRole('button', { name: 'Download & install' }).click();
      const status = page.getByText(/^Downloading…/);
      await status.waitFor();
      assert.equal((await status.innerText()).trim(), 'Downloading…');
      await screenshot(page, 'update-downloading');
      release();
      await page.getByText('Installed — restarting…').waitFor();
      await eventually(() => shell.named('plugin:process|restart').length === 1, 'the restart');
      // The install reached the log before the restart was asked for.
      const at = (pred) => shell.calls.findIndex(pred);
      const logged = at((c) => c.name === 'backend_request' && c.args.path === '/diagnostics/log' &&
        JSON.parse(c.args.body).entries.some((e) => e.event === 'update_installed'));
      assert.ok(logged >= 0 && logged < at((c) => c.name === 'plugin:process|restart'));
      assert.deepEqual(problems.filter((p) => !/Content Security Policy/.test(p)), []);
    });
  });

  it('a known size shows its percentage; a failure says why', async () => {
    await withApp(browser, {}, async ({ page, shell, emit }) => {
      let release;
      const held = new Promise((r) => (release = r));
      shell.answers['plugin:updater|check'] = { version: '4.1.0', body: '', date: null };
      shell.answers['plugin:updater|download_and_install'] = async ({ channel }) => {
        await emit(channel, { event: 'Started', data: { contentLength: 1000 } });
        await emit(channel, { event: 'Progress', data: { chunkLength: 500 } });
        await held;
        throw "the update's signature does not verify: the file does not match it";
      };
      await connected(page);
      await openSettings(page, 'Updates');
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByRole('button', { name: 'Download & install' }).click();
      await page.getByText('Downloading… 50%').waitFor();
      release();
      await page.getByText("Update failed: the update's signature does not verify: the file does not match it").waitFor();
      assert.equal(shell.named('plugin:process|restart').length, 0);
    });
  });
});

describe('keyboard shortcuts', () => {
  it('the editor captures keys, shows conflicts, disables with Backspace, and Cancel changes nothing', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.answers['plugin:global-shortcut|register'] = (a) => {
        if (a.shortcut === 'CommandOrControl+Alt+Q') {
          throw 'Cannot register shortcut "CommandOrControl+Alt+Q": another application already uses this key combination';
        }
        return null;
      };
      shell.answers['plugin:global-shortcut|unregister'] = null;
      await connected(page);
      await openSettings(page, 'Keyboard Shortcuts');
      await eventually(async () => (await page.getByTestId('shortcut-status-mute').innerText()) === 'active', 'mute active');
      assert.equal(await page.getByTestId('shortcut-status-question').innerText(), 'not registered');
      await page.getByText('another application already uses this key combination').waitFor();
      assert.match(await page.getByTestId('shortcut-mute').innerText(), /⌘\/Ctrl\+Alt\+M/);
      await screenshot(page, 'shortcuts-section');

      const registered = () => shell.named('plugin:global-shortcut|register').length;
      const unregistered = () => shell.named('plugin:global-shortcut|unregister').length;
      await quiet(shell);
      const [r0, u0] = [registered(), unregistered()];
      await page.getByTestId('shortcut-summary').getByRole('button', { name: 'Edit' }).click();
      const editor = page.getByRole('dialog', { name: 'Edit shortcut — Summarize last 5 minutes' });
      await editor.waitFor();
      // Opening releases the registered shortcuts so the keys reach the page.
      await eventually(() => unregistered() === u0 + 2, 'the shortcuts suspended');
      const save = editor.getByRole('button', { name: 'Save' });
      assert.equal(await save.isDisabled(), true);

      await page.keyboard.press('Control+Alt+KeyM');
      assert.equal(await page.getByTestId('shortcut-capture').innerText(), '⌘/Ctrl+Alt+M');
      assert.equal(
        await page.getByTestId('shortcut-conflict').innerText(),
        'Already used by "Mute / unmute microphone" — pick another.',
      );
      assert.equal(await save.isDisabled(), true);
      await screenshot(page, 'shortcut-editor-conflict');

      await page.keyboard.press('Shift+KeyA'); // Shift alone is no modifier: ignored
      assert.equal(await page.getByTestId('shortcut-capture').innerText(), '⌘/Ctrl+Alt+M');
      await page.keyboard.press('Backspace');
      assert.equal(await page.getByTestId('shortcut-capture').innerText(), 'disabled — press a combination');
      assert.equal(await page.getByTestId('shortcut-conflict').count(), 0);
      assert.equal(await save.isDisabled(), false);

      await editor.getByRole('button', { name: 'Cancel' }).click();
      await editor.waitFor({ state: 'detached' });
      await quiet(shell);
      assert.equal(shell.requests((r) => r === 'PUT /config/hotkeys').length, 0);
      // Resumed: the two that were active are registered again (the taken one is tried again).
      assert.equal(registered(), r0 + 3);
      assert.match(await page.getByTestId('shortcut-summary').innerText(), /⌘\/Ctrl\+Alt\+S/);

      // A new combination is saved whole and registered.
      await page.getByTestId('shortcut-question').getByRole('button', { name: 'Edit' }).click();
      await page.keyboard.press('F8');
      await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      const put = shell.named('backend_request').find((c) => c.args.method === 'PUT' && c.args.path === '/config/hotkeys');
      assert.deepEqual(JSON.parse(put.args.body), {
        hotkeys: { mute: 'CommandOrControl+Alt+M', summary: 'CommandOrControl+Alt+S', question: 'F8' },
      });
      await eventually(async () => (await page.getByTestId('shortcut-status-question').innerText()) === 'active', 'F8 active');
    });
  });
});

describe('session backup', () => {
  it('exports a real archive, reveals it, and says how many were restored or skipped', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'velmar-backup-'));
    try {
      await withApp(browser, {}, async ({ page, shell, backend }) => {
        const archive = join(dir, 'sessions.zip');
        let chosen = archive;
        shell.answers.choose_session_archive = () => chosen;
        shell.answers.reveal_path = null;
        await connected(page);
        await openSettings(page, 'Session backup');

        await page.getByRole('button', { name: 'Export sessions…' }).click();
        await page.getByTestId('backup-message').filter({ hasText: 'Exported 3 sessions.' }).waitFor({ timeout: 15_000 });
        assert.ok(existsSync(archive));
        assert.deepEqual(shell.named('choose_session_archive').map((c) => c.args), [{ exporting: true }]);
        await page.getByRole('button', { name: 'Show backup in folder' }).click();
        await eventually(() => shell.named('reveal_path').length === 1, 'the reveal');
        assert.deepEqual(shell.named('reveal_path')[0].args, { path: archive });

        await page.getByRole('button', { name: 'Import sessions…' }).click();
        await page.getByTestId('backup-message')
          .filter({ hasText: 'Restored 0 sessions. 3 existing sessions skipped. Open Sessions to view them.' })
          .waitFor({ timeout: 15_000 });

        // One new session, none known: singular for the restored, plural for 0 skipped.
        chosen = join(dir, 'one.zip');
        execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("manifest.json", json.dumps({"format": "velmar-sessions", "version": 1, "sessions": ["s-one"]}))
    z.writestr("sessions/s-one/session.json", json.dumps({"id": "s-one", "title": "One"}))
`, chosen]);
        await page.getByRole('button', { name: 'Import sessions…' }).click();
        await page.getByTestId('backup-message')
          .filter({ hasText: 'Restored 1 session. 0 existing sessions skipped. Open Sessions to view them.' })
          .waitFor({ timeout: 15_000 });
        await screenshot(page, 'session-backup');

        // Not a backup: the job's error is shown.
        chosen = join(dir, 'not-a-backup.zip');
        execFileSync('python3', ['-c', 'import sys; open(sys.argv[1], "w").write("nope")', chosen]);
        await page.getByRole('button', { name: 'Import sessions…' }).click();
        await page.getByTestId('backup-error').filter({ hasText: 'Import failed' }).waitFor({ timeout: 15_000 });

        // During a recording both buttons are disabled.
        await backend.json('POST', '/recording/start', { device: null, system_device: null });
        await eventually(async () => await page.getByRole('button', { name: 'Export sessions…' }).isDisabled(), 'export disabled');
        assert.equal(await page.getByRole('button', { name: 'Import sessions…' }).isDisabled(), true);
        await backend.json('POST', '/recording/stop');
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
