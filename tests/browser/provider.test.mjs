// The AI Provider section: profiles per provider, the model list, custom
// models, API keys, the connection check and the built-in engine's models.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  openSection,
  openSettings,
  pick,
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

const openProvider = (page, shell) => openSection(page, shell, 'AI Provider');

describe('AI provider', () => {
  it('a signed-out official client shows the same model line on every visit', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      const line = page.getByTestId('model-status');
      for (let visit = 1; visit <= 3; visit++) {
        // The first visit reads the client's state while the settings load;
        // later ones read it again, after the settings' own model list.
        await openProvider(page, shell);
        await quiet(shell, 300);
        assert.equal(
          await line.textContent(),
          'Connect your account to load available models.',
          `visit ${visit}`,
        );
        if (visit === 1) await screenshot(page, 'provider-client-signed-out');
        await nav(page, 'Board').click();
      }
    });
  });

  it('switching providers keeps each one its own profile; the built-in engine is saved as ollama', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openProvider(page, shell);
      await pick(page, 'Provider', 'OpenAI-compatible');
      const base = page.getByRole('textbox', { name: 'Base URL' });
      await base.fill('http://localhost:8000/v1');
      await base.press('Enter');
      await base.blur(); // the same value again: no second commit
      await page.getByRole('button', { name: 'Load models' }).click();
      await page.getByText('3 models available').waitFor();
      await pick(page, 'Model', 'gpt-oss-20b');
      await pick(page, 'Provider', 'Local (built-in) — no setup');
      await eventually(() => puts(shell, '/config/llm').some((b) => b.managed_local), 'the local save');
      const local = puts(shell, '/config/llm').at(-1);
      assert.equal(local.provider, 'ollama');
      assert.equal(local.managed_local, true);
      assert.equal(local.model, 'llama3.2:3b');
      assert.deepEqual(local.profiles.openai_compatible, {
        model: 'gpt-oss-20b',
        base_url: 'http://localhost:8000/v1',
        api_key_env: 'OPENAI_API_KEY',
        engine_context_length: 8192,
        disable_thinking: false,
      });
      // back again: the profile returns
      await pick(page, 'Provider', 'OpenAI-compatible');
      assert.equal(await base.inputValue(), 'http://localhost:8000/v1');
      // That pick is saved too (a reload would write it first).
      await eventually(
        () => puts(shell, '/config/llm').at(-1).provider === 'openai_compatible',
        'the pick back saved',
      );
      await quiet(shell);
      // a fresh read shows the built-in engine as `local`
      await backend.json('PUT', '/config/llm', { provider: 'ollama', managed_local: true });
      await page.reload();
      await openProvider(page, shell);
      await page
        .getByRole('combobox', { name: 'Provider' })
        .filter({ hasText: 'Local (built-in)' })
        .waitFor();
    });
  });

  it('an older model list that answers late is dropped', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      await pick(page, 'Provider', 'OpenAI-compatible');
      const base = page.getByRole('textbox', { name: 'Base URL' });
      await base.fill('http://slow.local:8000/v1'); // the stand-in answers this one late
      await base.press('Enter');
      await page.getByRole('button', { name: 'Load models' }).click();
      await page.getByText('Loading models…').waitFor();
      await pick(page, 'Provider', 'Local (Ollama)');
      await quiet(shell, 2000);
      assert.equal(
        await page.getByTestId('model-status').textContent(),
        'Load models to check provider access. Saved credentials stay locked until needed.',
      );
      await page.getByRole('combobox', { name: 'Model' }).click();
      assert.equal(await page.getByRole('option').count(), 1); // only "Custom…"
      await page.keyboard.press('Escape');
    });
  });

  it('a custom model is saved and tested at once; a failing one is marked', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      await pick(page, 'Model', 'Custom…');
      const field = page.getByRole('textbox', { name: 'Custom model' });
      await field.fill('broken-model');
      await field.press('Enter');
      await page.getByTestId('model-warning').waitFor();
      assert.match(await page.getByTestId('model-warning').textContent(), /failed a connection test/);
      assert.equal(puts(shell, '/config/llm').at(-1).model, 'broken-model');
      const tests = shell.requests((r) => r === 'POST /config/llm/test');
      assert.equal(tests.length, 1);
    });
  });

  it('saves and clears an API key without ever showing it', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      await pick(page, 'Provider', 'OpenAI-compatible');
      await page.getByRole('button', { name: 'Advanced — API access' }).click();
      await page.getByRole('button', { name: 'OpenAI API' }).click();
      await quiet(shell, 700); // the provider's save
      const key = page.getByLabel('API key', { exact: true });
      assert.equal(await key.getAttribute('type'), 'password');
      await page.getByRole('button', { name: 'Save key' }).isDisabled();
      await key.fill('sk-test-123');
      await page.getByRole('button', { name: 'Save key' }).click();
      await page.getByTestId('key-status').filter({ hasText: 'Saved ✓' }).waitFor();
      assert.equal(await key.inputValue(), '');
      assert.equal(await key.getAttribute('placeholder'), '•••••••• (a key is saved)');
      assert.equal(await page.getByTestId('key-state').textContent(), 'Stored in your keychain ✓');
      await page.getByText('3 models available').waitFor(); // forced refresh with the key
      await page.getByRole('button', { name: 'Clear' }).click();
      await page.getByTestId('key-status').filter({ hasText: 'Cleared.' }).waitFor();
      assert.doesNotMatch(await page.content(), /sk-test-123/);
      const del = shell.requests((r) => r.startsWith('DELETE '));
      assert.deepEqual(del, ['DELETE /config/llm/key?provider=openai']);
    });
  });

  it('a key for a plain-HTTP server elsewhere needs a confirmation', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      await pick(page, 'Provider', 'OpenAI-compatible');
      const base = page.getByRole('textbox', { name: 'Base URL' });
      await base.fill('http://10.0.0.5:8000/v1');
      await base.press('Enter');
      await page.getByRole('button', { name: 'Advanced — API access' }).click();
      await page.getByTestId('key-plain-http').waitFor();
      await page.getByLabel('API key', { exact: true }).fill('sk-x');
      await page.getByRole('button', { name: 'Save key' }).click();
      const dialog = page.getByRole('dialog', { name: 'Send the key over plain HTTP?' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await quiet(shell);
      assert.deepEqual(shell.requests((r) => r === 'PUT /config/llm/key'), []);
    });
  });

  it('the connection check shows its steps, and says when the settings changed', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByRole('button', { name: 'Checking connection…' }).waitFor();
      const steps = page.getByTestId('check-steps');
      await steps.getByText('Save connection settings').waitFor();
      await page.getByText('All checks passed.').waitFor();
      const rows = await steps.locator('li').allTextContents();
      assert.deepEqual(
        rows.map((r) => r.replace(/\s+/g, ' ').trim()),
        [
          'Passed Save connection settings',
          'Passed Reach the provider Connected.',
          'Passed Get an answer Answered in 120 ms.',
        ],
      );
      await screenshot(page, 'provider-section');
      // The client is not signed in, so its panel may have cleared the list
      // the settings load fetched: ask for the list outright.
      await page.getByRole('button', { name: 'Refresh models' }).click();
      await page.getByText('3 models available').waitFor();
      await pick(page, 'Model', 'gpt-5');
      await page.getByText('Settings changed. Run the check again.').waitFor();
      assert.equal(await steps.count(), 0);
    });
  });

  it('"Try again" during a sign-in starts a fresh one even while the ending one checks the connection', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openProvider(page, shell);
      const panel = page.getByTestId('client-panel');
      await panel.getByText('Codex is installed.', { exact: false }).waitFor();
      // the panel's own update check (a job) ends first
      const connect = panel.getByRole('button', { name: 'Connect', exact: true });
      await eventually(() => connect.isEnabled(), 'the panel to be free');
      const logins = () => shell.requests((r) => r === 'POST /config/llm/client/codex/login').length;
      // The sign-in stays open until its job is let go.
      const releaseJob = shell.gate('backend_request', { path: '/jobs/' });
      await connect.click();
      await panel.getByRole('button', { name: 'Try again' }).waitFor();
      assert.equal(logins(), 1);
      // The check of the connection that ends the old sign-in is held back.
      const releaseCheck = shell.gate('backend_request', { path: /^\/config\/llm\/client\/codex$/ });
      await panel.getByRole('button', { name: 'Try again' }).click();
      await panel.getByRole('button', { name: 'Stopping previous sign-in…' }).waitFor();
      await eventually(() => shell.requests().includes('POST /config/llm/client/codex/cancel-login'), 'the cancel');
      releaseJob();
      await eventually(() => releaseCheck.gate.held > 0, 'the check after the old sign-in');
      assert.equal(logins(), 1, 'no new sign-in while the old one still ends');
      releaseCheck();
      await eventually(() => logins() === 2, 'a fresh sign-in');
      await panel
        .getByText('Waiting for browser sign-in. Closed the tab? Choose Try again to open a fresh sign-in.')
        .waitFor();
      await panel.getByText('Signed in through Codex.', { exact: false }).waitFor({ timeout: 10_000 });
    });
  });

  it('after "Start local AI" the model line no longer says the engine is not running', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('POST', '/dev/engine', { installed: true, running: false, models: ['llama3.2:3b'] });
      shell.answers.start_engine = async () => {
        await backend.json('POST', '/dev/engine', { running: true });
        return { host: '127.0.0.1', port: 11434 };
      };
      await openProvider(page, shell);
      await pick(page, 'Provider', 'Local (built-in) — no setup');
      const status = page.getByTestId('model-status');
      await status.filter({ hasText: "Local AI isn't running yet." }).waitFor();
      // every provider that is not a client loads (not refreshes) its models
      await page.getByRole('button', { name: 'Load models' }).waitFor();
      const block = page.getByTestId('engine-block');
      await block.getByRole('button', { name: 'Start local AI' }).click();
      await block.getByText('running', { exact: true }).waitFor();
      await status.filter({ hasText: 'Installed models — pick one, or use Custom… to pull another.' }).waitFor();
      assert.equal(await page.getByText("Local AI isn't running yet.").count(), 0);
      await screenshot(page, 'provider-local-started');
    });
  });

  it('the built-in engine installs, pulls with progress, joins a running pull, and a lost pull ends', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('POST', '/dev/engine', { installed: true, running: true });
      await openProvider(page, shell);
      await pick(page, 'Provider', 'Local (built-in) — no setup');
      const block = page.getByTestId('engine-block');
      await block.getByText('running').waitFor();
      await block.getByRole('button', { name: 'qwen2.5:0.5b' }).click();
      await page.getByTestId('pull-progress').waitFor();
      await page.getByTestId('pull-progress').getByText(/\(\d+%\)/).waitFor();
      await screenshot(page, 'provider-local-pull');
      await page.getByTestId('pull-progress').waitFor({ state: 'detached' });
      await block.getByRole('listitem').filter({ hasText: 'qwen2.5:0.5b' }).waitFor();
      // started elsewhere, then asked for here: joined, not an error
      await backend.json('POST', '/engine/pull', { model: 'gemma2:2b' });
      await block.getByRole('button', { name: 'phi3:mini' }).click();
      await page.getByTestId('pull-progress').waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('pull-error').count(), 0);
      await block.getByRole('listitem').filter({ hasText: 'gemma2:2b' }).waitFor();
      // Use, then delete the active one: asked first, with the warning.
      await block.getByRole('button', { name: 'Use' }).first().click();
      await block.getByText('active').waitFor();
      const activeRow = block.locator('li', { hasText: 'active' });
      await activeRow.getByRole('button', { name: /^Delete/ }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('This is the model your local AI uses now', { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.deepEqual(shell.requests((r) => r === 'POST /engine/delete-model'), []);
      // A pull whose status can't be read any more ends with its error.
      await page.getByRole('textbox', { name: 'Model to download' }).fill('lost:1b');
      await page.getByRole('button', { name: 'Download', exact: true }).click();
      await page
        .getByTestId('pull-error')
        .filter({ hasText: 'lost track of the download — try again' })
        .waitFor({ timeout: 30_000 });
    });
  });

  it('a provider picked while the settings are read again stays and is saved', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openProvider(page, shell);
      await nav(page, 'Board').click();
      // Reopening reads the provider settings again; that answer comes late.
      const late = shell.hold('GET', /^\/config\/llm$/);
      await openSettings(page, 'AI Provider');
      assert.equal(JSON.parse((await late.arrived).body).provider, 'codex');
      await pick(page, 'Provider', 'OpenAI-compatible');
      await late.release();
      await eventually(() => puts(shell, '/config/llm').length > 0, 'the save');
      await quiet(shell);
      assert.deepEqual(
        puts(shell, '/config/llm').map((b) => b.provider),
        ['openai_compatible'],
      );
      assert.equal((await backend.json('GET', '/config/llm')).body.provider, 'openai_compatible');
      await page
        .getByRole('combobox', { name: 'Provider' })
        .filter({ hasText: 'OpenAI-compatible' })
        .waitFor();
    });
  });

  it('with provider settings that did not load, nothing is tested, saved or editable', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.fail('backend_request', '500 {"detail":"config.json is unreadable"}', {
        path: /^\/config\/llm$/,
      });
      await openProvider(page, shell);
      await page.getByTestId('group-load-error').getByText('config.json is unreadable').waitFor();
      assert.ok(await page.getByRole('combobox', { name: 'Provider' }).isDisabled());
      const custom = page.getByRole('textbox', { name: 'Custom model' });
      assert.ok((await custom.count()) === 0 || (await custom.isDisabled()));
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByText(/^Check stopped: .*did not load/).waitFor();
      await quiet(shell);
      assert.equal(await page.getByText('Passed', { exact: true }).count(), 0);
      assert.deepEqual(
        shell.requests((r) => /^(PUT \/config\/llm|POST \/config\/llm\/(check|test))$/.test(r)),
        [],
      );
    });
  });

  it('a download that ends after the provider was switched lists no models for the new one', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await backend.json('POST', '/dev/engine', { installed: true, running: true });
      await openProvider(page, shell);
      await pick(page, 'Provider', 'Local (built-in) — no setup');
      const block = page.getByTestId('engine-block');
      await block.getByText('running').waitFor();
      await block.getByRole('button', { name: 'qwen2.5:0.5b' }).click();
      await page.getByTestId('pull-progress').waitFor();
      await pick(page, 'Provider', 'OpenAI-compatible');
      const status = page.getByTestId('model-status');
      await status.filter({ hasText: 'Load models to check provider access.' }).waitFor();
      const listed = () => shell.requests((r) => r === 'POST /config/llm/models').length;
      const before = listed();
      // The pull goes on in the backend; its end is seen by the status poll.
      await eventually(
        async () => (await backend.json('GET', '/engine/pull/status')).body.done === true,
        'the pull to end',
      );
      await quiet(shell, 1500);
      assert.equal(listed(), before);
      assert.equal(
        await status.textContent(),
        'Load models to check provider access. Saved credentials stay locked until needed.',
      );
    });
  });

  it('"Install Codex" is not offered while the connection is being checked', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      const late = shell.hold('GET', /^\/config\/llm\/client\/codex$/);
      await connected(page);
      await openSettings(page, 'AI Provider');
      await late.arrived;
      const panel = page.getByTestId('client-panel');
      await panel.getByText('Checking connection…').waitFor();
      assert.equal(await panel.getByRole('button', { name: 'Install Codex' }).count(), 0);
      await late.release();
      await panel.getByRole('button', { name: 'Connect', exact: true }).waitFor();
      assert.equal(await panel.getByRole('button', { name: 'Install Codex' }).count(), 0);
    });
  });

  it('"Update to …" is not offered while client updates are being checked', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      const late = shell.hold('POST', '/config/llm/client/codex/check-update');
      await openProvider(page, shell);
      await late.arrived;
      const panel = page.getByTestId('client-panel');
      await panel.getByText('Checking for client updates…').waitFor();
      assert.equal(await panel.getByRole('button', { name: /^Update to/ }).count(), 0);
      await late.release();
      await panel.getByRole('button', { name: 'Update to 0.41.0' }).waitFor();
      assert.equal(await panel.getByText('Checking for client updates…').count(), 0);
    });
  });
});

