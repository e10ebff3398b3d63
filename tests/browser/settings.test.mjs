// The settings store and its sections: groups that did not load are never
// written, the save chain, Recording & Storage, Voice Triggers, MCP Tools
// and AI Prompts.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  openSection,
  openSettings,
  puts,
  quiet,
  screenshot,
  withApp,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const SERVERS = [
  { id: 'files', name: 'Files', transport: 'stdio', command: 'npx', args: ['-y', 'fs'], env: {}, url: null, headers: {}, enabled: true },
  { id: 'tickets', name: 'Tickets', transport: 'http', command: null, args: [], env: {}, url: 'https://t.example/mcp', headers: { Authorization: 'Bearer secret' }, enabled: true },
];

describe('settings', () => {
  it('a failed tool-server load followed by an edit leaves the servers untouched', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('PUT', '/config/mcp', { servers: SERVERS });
      shell.fail('backend_request', '500 {"detail":"mcp.json is locked"}', { path: '/config/mcp' });
      await openSection(page, shell, 'Recording & Storage');
      await page.getByText('Save transcripts (.txt)').click();
      await page.getByTestId('settings-save-status').filter({ hasText: 'Saved ✓' }).waitFor();
      assert.equal(puts(shell, '/config/storage').at(-1).save_transcripts, true);
      assert.deepEqual(puts(shell, '/config/mcp'), []);
      // The section says so, writes nothing, and a retry brings the servers back.
      await openSettings(page, 'MCP Tools');
      const alert = page.getByTestId('group-load-error');
      await alert.getByText('mcp.json is locked').waitFor();
      assert.ok(await page.getByRole('button', { name: '+ Add manually' }).isDisabled());
      shell.failures = [];
      await alert.getByRole('button', { name: 'Retry' }).click();
      await page.getByTestId('mcp-server').first().waitFor();
      assert.equal(await page.getByTestId('mcp-server').count(), 2);
      const stored = await backend.json('GET', '/config/mcp');
      assert.deepEqual(stored.body.servers.map((s) => s.id), ['files', 'tickets']);
    });
  });

  it('the save chain stops at the first failure and says "Save failed"', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'AI Prompts');
      shell.fail('backend_request', '500 {"detail":"disk full"}', { path: '/config/storage' });
      await page.getByLabel('Session summary').fill('Three bullet points.');
      const status = page.getByTestId('settings-save-status');
      await status.filter({ hasText: 'Save failed' }).waitFor();
      assert.match(await status.getAttribute('class'), /text-destructive/);
      assert.equal(puts(shell, '/config/llm').length, 1);
      for (const path of ['/config/prompts', '/config/triggers', '/config/mcp', '/config/tags']) {
        assert.deepEqual(puts(shell, path), [], path);
      }
    });
  });

  it('prompts are marked modified, saved trimmed, and reset to their default', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await openSettings(page, 'AI Prompts');
      const box = page.getByLabel('Session summary');
      await box.fill('  Three bullet points.  ');
      const prompt = page.getByTestId('prompt-summary');
      await prompt.getByText('· modified').waitFor();
      await eventually(() => puts(shell, '/config/prompts').length === 1, 'the save');
      assert.equal(puts(shell, '/config/prompts')[0].prompts.summary, 'Three bullet points.');
      await prompt.getByRole('button', { name: 'Reset to default' }).click();
      await eventually(() => puts(shell, '/config/prompts').length === 2, 'the second save');
      assert.equal(puts(shell, '/config/prompts')[1].prompts.summary, '');
      assert.equal(await prompt.getByText('· modified').count(), 0);
      await prompt.getByRole('button', { name: 'Always applied (not editable)' }).count();
    });
  });

  it('keeps night-shift working hours, clamps an hour to 0 to 23, and refuses speakers outside 0 to 20', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Recording & Storage');
      const start = page.getByLabel('Working hours start');
      await start.fill('22');
      await start.press('Tab');
      const end = page.getByLabel('Working hours end');
      await end.fill('30');
      await end.press('Tab');
      assert.equal(await end.inputValue(), '23');
      await end.fill('6');
      await end.press('Tab');
      await eventually(
        () => puts(shell, '/config/storage').some((b) => b.working_hours_start === 22 && b.working_hours_end === 6),
        'the night shift saved',
      );
      await page.getByText('Separate speakers').click();
      const max = page.getByLabel('Max speakers (0 = auto)');
      await max.fill('25');
      await max.press('Tab');
      await page.getByTestId('speakers-error').waitFor();
      assert.equal(await max.inputValue(), '0');
      await max.fill('4');
      await max.press('Tab');
      await eventually(
        () => puts(shell, '/config/storage').some((b) => b.diarization_max_speakers === 4),
        'the speakers save',
      );
    });
  });

  it('the speech-model wait ends once the status is no longer "downloading"', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Recording & Storage');
      const button = page.getByTestId('speech-download');
      await button.filter({ hasText: 'Download now' }).waitFor();
      // The backend forgets the download it was asked for: its status is "idle".
      shell.rewrite('/models/download/status', () => ({ status: 'idle', cached: false, error: null, downloaded_mb: null }));
      await button.click();
      await button.filter({ hasText: /^Downloading…/ }).waitFor();
      await button.filter({ hasText: 'Download now' }).waitFor({ timeout: 5_000 });
      const reads = () => shell.requests((r) => r.startsWith('GET /models/download/status')).length;
      const seen = reads();
      await page.waitForTimeout(3_500); // more than two periods of the wait
      assert.equal(reads(), seen, 'no status read after the wait ended');
      assert.equal(await button.isEnabled(), true);
    });
  });

  it('a trigger with only an instruction stays in the form, marked incomplete, and is not sent', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Voice Triggers');
      await page.getByRole('button', { name: '+ Add trigger' }).click();
      await page.getByRole('button', { name: '+ Add trigger' }).click();
      const rules = page.getByTestId('trigger-rule');
      assert.equal(await rules.count(), 3);
      // the default instruction comes from the capture prompt
      assert.match(
        await rules.nth(1).getByLabel('Instruction').getAttribute('placeholder'),
        /Capture what was said/,
      );
      await rules.nth(1).getByLabel('Instruction').fill('Capture decisions');
      await rules.nth(1).getByTestId('rule-incomplete').waitFor();
      await eventually(() => puts(shell, '/config/triggers').length > 0, 'the save');
      const sent = puts(shell, '/config/triggers').at(-1).rules;
      assert.equal(sent.length, 1);
      assert.ok(sent.every((r) => r.prompt !== 'Capture decisions'));
      // the typed instruction is still there to finish
      assert.equal(await rules.nth(1).getByLabel('Instruction').inputValue(), 'Capture decisions');
      assert.equal(await rules.count(), 3);
    });
  });

  it('MCP servers: masked values, arguments one per row, computed ids, discovery and sign-in', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('PUT', '/config/mcp', { servers: SERVERS });
      await openSection(page, shell, 'MCP Tools');
      const rows = page.getByTestId('mcp-server');
      const header = rows.nth(1).getByLabel('Headers value 1');
      assert.equal(await header.getAttribute('type'), 'password');
      await rows.nth(1).getByRole('button', { name: 'Show value' }).click();
      assert.equal(await header.getAttribute('type'), 'text');
      await rows.nth(1).getByRole('button', { name: 'Hide value' }).click();
      // a new server: arguments and an environment value with commas and blanks
      await page.getByRole('button', { name: '+ Add manually' }).click();
      const row = rows.nth(2);
      await row.getByLabel('Server name').fill('My Auth Server');
      await row.getByLabel('Command').fill('auth-server');
      await row.getByRole('button', { name: '+ Add argument' }).click();
      await row.getByLabel('Argument 1', { exact: true }).fill('--root=/home/me/My Documents,old');
      await row.getByRole('button', { name: '+ Add variable' }).click();
      await row.getByLabel('Environment name 1').fill('API_TOKEN');
      await row.getByLabel('Environment value 1').fill('a=b, c');
      assert.equal(await row.getByLabel('Environment value 1').getAttribute('type'), 'password');
      // a save may go out between two fields: wait for the one with the value typed last
      const saved = await eventually(
        () => puts(shell, '/config/mcp').map((b) => b.servers[2]).find((x) => x?.env?.API_TOKEN),
        'the save',
      );
      assert.equal(saved.id, 'my-auth-server');
      assert.deepEqual(saved.args, ['--root=/home/me/My Documents,old']);
      assert.deepEqual(saved.env, { API_TOKEN: 'a=b, c' });
      await screenshot(page, 'mcp-tools');
      // discovery asks for a sign-in; signing in opens the browser and brings the tools
      await row.getByRole('button', { name: 'Discover tools' }).click();
      await row.getByTestId('mcp-auth').waitFor();
      await row.getByRole('button', { name: 'Sign in' }).click();
      await row.getByTestId('tool-count').filter({ hasText: '3 tools' }).waitFor({ timeout: 15_000 });
      await row.getByText('signed in').waitFor();
      const opened = shell.named('plugin:opener|open_url').map((c) => c.args.url);
      assert.deepEqual(opened, ['https://auth.example.com/authorize?client=velmar']);
      // the secrets never reached the page's log
      const { sink, fallback } = await shell.loggedEvents();
      assert.doesNotMatch(JSON.stringify([sink, fallback]), /a=b, c|Bearer secret/);
    });
  });

  it('the registry adds a server switched off; only web links open', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'MCP Tools');
      await page.getByRole('button', { name: 'Browse directory' }).click();
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      const entries = page.getByTestId('registry-entry');
      await entries.first().waitFor();
      assert.equal(await entries.count(), 3);
      const fs = entries.filter({ hasText: 'Filesystem' });
      await fs.getByText('modelcontextprotocol (GitHub-verified)').waitFor();
      await fs.getByText('<b>not bold</b>', { exact: false }).waitFor(); // shown as text
      await fs.getByText('Needs from you: a folder path').waitFor();
      await fs.getByRole('button', { name: 'Add' }).click();
      await fs.getByRole('button', { name: 'Added' }).waitFor();
      assert.ok(await fs.getByRole('button', { name: 'Added' }).isDisabled());
      await eventually(() => puts(shell, '/config/mcp').length > 0, 'the save');
      const added = puts(shell, '/config/mcp')
        .at(-1)
        .servers.find((x) => x.id === 'filesystem');
      assert.ok(added, 'the registry server is in the save');
      assert.equal(added.enabled, false);
      assert.equal(added.id, 'filesystem');
      assert.deepEqual(added.args, ['-y', '@modelcontextprotocol/server-filesystem', '/home/me/Documents']);
      await fs.getByRole('button', { name: 'source' }).click();
      const docker = entries.filter({ hasText: 'Docker only' });
      assert.ok(await docker.getByRole('button', { name: 'Add' }).isDisabled());
      assert.equal(await docker.getByRole('button', { name: 'source' }).count(), 0); // javascript: link
      await page.getByText('weird-docker', { exact: false }).count();
      await eventually(() => shell.named('plugin:opener|open_url').length === 1, 'the link');
      assert.equal(
        shell.named('plugin:opener|open_url')[0].args.url,
        'https://github.com/modelcontextprotocol/servers',
      );
      await page.getByRole('textbox', { name: 'Search the MCP registry' }).fill('nothing-like-it');
      await page.getByRole('textbox', { name: 'Search the MCP registry' }).press('Enter');
      await page.getByText('No servers matched that search.').waitFor();
    });
  });

  it('reopening Settings while a save is being written, then editing again, keeps both edits', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'Recording & Storage');
      // The first save is held on its way to the backend.
      const release = shell.gate('backend_request', { path: '/config/storage', method: 'PUT' });
      await page.getByText('Save transcripts (.txt)').click();
      await eventually(() => release.gate.held === 1, 'the first save on its way');
      await nav(page, 'Board').click();
      await openSettings(page, 'Recording & Storage');
      await page.getByText('Save audio recordings (.flac)').click();
      release();
      await eventually(() => puts(shell, '/config/storage').length >= 2, 'the second save');
      await quiet(shell);
      const stored = (await backend.json('GET', '/config/storage')).body;
      assert.deepEqual([stored.save_transcripts, stored.save_recordings], [true, true]);
      assert.deepEqual(
        puts(shell, '/config/storage').map((b) => [b.save_transcripts, b.save_recordings]),
        [
          [true, false],
          [true, true],
        ],
      );
      for (const name of ['Save transcripts (.txt)', 'Save audio recordings (.flac)']) {
        assert.ok(await page.getByRole('switch', { name }).isChecked(), name);
      }
    });
  });

  it('an edit followed at once by a reload is saved', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'Recording & Storage');
      await page.getByText('Save transcripts (.txt)').click();
      await page.reload(); // well within the 500 ms the save waits for more edits
      await eventually(
        async () => (await backend.json('GET', '/config/storage')).body.save_transcripts === true,
        'the edit stored',
      );
      await openSection(page, shell, 'Recording & Storage');
      assert.ok(await page.getByRole('switch', { name: 'Save transcripts (.txt)' }).isChecked());
    });
  });

  for (const [section, name, path, key] of [
    ['Recording & Storage', 'Save transcripts (.txt)', '/config/storage', 'save_transcripts'],
    ['Voice Triggers', 'Capture notes on spoken phrases', '/config/triggers', 'enabled'],
  ]) {
    it(`"${name}" switched while a reopened Settings reads the provider stays switched`, async () => {
      await withApp(browser, {}, async ({ page, shell, backend }) => {
        await openSection(page, shell, section);
        const before = (await backend.json('GET', path)).body[key];
        await nav(page, 'Board').click();
        // Reopened: the provider is read first; its answer is held while the user acts.
        const late = shell.hold('GET', /^\/config\/llm$/);
        await nav(page, 'Settings').click();
        await late.arrived;
        const toggle = page.getByRole('switch', { name });
        await toggle.click();
        const sentBefore = puts(shell, path).length;
        await late.release();
        await quiet(shell, 700);
        assert.equal((await backend.json('GET', path)).body[key], !before);
        assert.equal(await toggle.isChecked(), !before);
        assert.deepEqual(
          puts(shell, path).slice(sentBefore).map((b) => b[key]),
          puts(shell, path).slice(sentBefore).map(() => !before),
        );
      });
    });
  }

  it('a prompt typed while the prompts are read again stays, and the next save from another section writes it', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'AI Prompts');
      await nav(page, 'Board').click();
      const late = shell.hold('GET', /^\/config\/prompts$/);
      await nav(page, 'Settings').click();
      await late.arrived;
      const box = page.getByLabel('Session summary');
      await box.fill('Three bullets, no more.');
      await late.release();
      await quiet(shell, 700);
      assert.equal(await box.inputValue(), 'Three bullets, no more.');
      await openSettings(page, 'Recording & Storage');
      await page.getByText('Save transcripts (.txt)').click();
      await eventually(
        () => puts(shell, '/config/storage').some((b) => b.save_transcripts === true),
        'the storage save',
      );
      await quiet(shell, 700);
      assert.equal(puts(shell, '/config/prompts').at(-1).prompts.summary, 'Three bullets, no more.');
      const stored = (await backend.json('GET', '/config/prompts')).body.prompts;
      assert.equal(stored.find((p) => p.id === 'summary').override, 'Three bullets, no more.');
    });
  });

  it('a prompts answer that is not a list is not loaded, says so, and is never written back', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.rewrite('/config/prompts', () => ({ prompts: { summary: 'Be brief.' } }));
      await openSection(page, shell, 'AI Prompts');
      await page.getByTestId('group-load-error').getByText('unexpected answer to GET /config/prompts').waitFor();
      await screenshot(page, 'prompts-malformed');
      await openSettings(page, 'Recording & Storage');
      await page.getByText('Save transcripts (.txt)').click();
      await page.getByTestId('settings-save-status').filter({ hasText: 'Saved ✓' }).waitFor();
      assert.deepEqual(puts(shell, '/config/prompts'), []);
    });
  });

  it('text typed in "Your name & nicknames" and still focused when the page reloads is saved', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'Voice Triggers');
      const names = page.getByLabel('Your name & nicknames');
      await names.fill('Sam, Sammy, S.');
      await page.reload();
      await eventually(
        async () =>
          JSON.stringify((await backend.json('GET', '/config/triggers')).body.user_names) ===
          JSON.stringify(['Sam', 'Sammy', 'S.']),
        'the names stored',
      );
      await openSection(page, shell, 'Voice Triggers');
      assert.equal(await page.getByLabel('Your name & nicknames').inputValue(), 'Sam, Sammy, S.');
    });
  });

  it('a reload while a save is on its way: the newer edit is written after it, by the next page', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'Recording & Storage');
      const release = shell.gate('backend_request', { path: '/config/storage', method: 'PUT' });
      await page.getByText('Save transcripts (.txt)').click();
      await eventually(() => release.gate.held === 1, 'the first save on its way');
      await page.getByText('Save audio recordings (.flac)').click();
      // The next page's start waits until the older save has reached the backend.
      const start = shell.gate('get_backend_info');
      await page.reload();
      assert.equal(puts(shell, '/config/storage').length, 1, 'the newer edit did not overtake');
      release();
      await eventually(
        async () => (await backend.json('GET', '/config/storage')).body.save_transcripts === true,
        'the older save applied',
      );
      start();
      await connected(page);
      await eventually(
        async () => (await backend.json('GET', '/config/storage')).body.save_recordings === true,
        'the newer edit applied after it',
      );
      const stored = (await backend.json('GET', '/config/storage')).body;
      assert.deepEqual([stored.save_transcripts, stored.save_recordings], [true, true]);
      await openSection(page, shell, 'Recording & Storage');
      for (const name of ['Save transcripts (.txt)', 'Save audio recordings (.flac)']) {
        assert.ok(await page.getByRole('switch', { name }).isChecked(), name);
      }
    });
  });

  it('"Verbose logging" flipped while the section is read again stays on, and the backend holds it', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSection(page, shell, 'Logs & Diagnostics');
      await nav(page, 'Board').click();
      const late = shell.hold('GET', /^\/config\/diagnostics$/);
      await nav(page, 'Settings').click();
      await late.arrived;
      const verbose = page.getByRole('switch', { name: 'Verbose logging (debug level)' });
      await verbose.click();
      await late.release();
      await quiet(shell, 300);
      assert.ok(await verbose.isChecked());
      assert.equal((await backend.json('GET', '/config/diagnostics')).body.verbose, true);
      // A change of another switch carries it too.
      await page.getByRole('switch', { name: 'Share anonymous usage statistics' }).click();
      await quiet(shell, 300);
      const last = puts(shell, '/config/diagnostics').at(-1);
      assert.deepEqual([last.verbose, last.usage_stats_enabled], [true, true]);
      await screenshot(page, 'diagnostics-section');
    });
  });

  it('Integrations: a client ID typed while its save is on its way shows no "Saved"', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Integrations');
      await page.getByRole('button', { name: /Microsoft account setup/ }).click();
      const id = page.getByLabel('Application (client) ID');
      await id.fill('11111111-2222-3333-4444-555555555555');
      const late = shell.hold('PUT', '/config/provider-auth');
      const setup = page.getByTestId('msgraph-setup');
      await setup.getByRole('button', { name: 'Save', exact: true }).click();
      await late.arrived;
      await id.fill('66666666-7777-8888-9999-000000000000');
      await late.release();
      await quiet(shell);
      assert.equal(await setup.getByText('Saved', { exact: true }).count(), 0);
      await setup.getByRole('button', { name: 'Save', exact: true }).click();
      await setup.getByText('Saved', { exact: true }).waitFor();
      await screenshot(page, 'integrations-sign-in-saved');
    });
  });

  it('the voice-trigger phrase and instruction fields have labels', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSection(page, shell, 'Voice Triggers');
      await page.getByRole('button', { name: '+ Add trigger' }).click();
      const row = page.getByTestId('trigger-rule').last();
      for (const label of ['Trigger phrases', 'Instruction']) {
        const shown = row.locator('label', { hasText: label });
        assert.ok(await shown.isVisible(), label);
        const field = row.locator(`#${await shown.getAttribute('for')}`);
        assert.equal(await field.evaluate((e) => e.tagName), 'INPUT', label);
      }
    });
  });
});

