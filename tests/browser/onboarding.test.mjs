// The first-run wizard (local model, cloud provider, Back, Cancel) and the
// "What's new" dialog.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { connected, eventually, launchBrowser, openSettings, quiet, screenshot, withApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const FIRST_RUN = { backendEnv: { VELMAR_DEVBACKEND_ONBOARDING: 'pending' } };

const completed = async (backend) =>
  (await backend.json('GET', '/config/onboarding')).body.completed;

describe('onboarding', () => {
  it('sets up the local engine with a model: install, download, verify, Load now', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell, backend }) => {
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('heading', { name: 'Choose how to use AI' }).waitFor();
      await screenshot(page, 'onboarding-welcome');
      await wizard.getByRole('button', { name: 'Set up local AI' }).click();
      await wizard.getByTestId('ram-advice').filter({ hasText: 'Detected 16 GB RAM — llama3.2:3b is recommended.' }).waitFor();
      await wizard.getByRole('textbox', { name: 'Model tag' }).fill('qwen2.5:0.5b');
      await wizard.getByRole('button', { name: 'Download & set up' }).click();
      await wizard.getByRole('heading', { name: 'Installing the AI engine…' }).waitFor();
      await wizard.getByRole('heading', { name: 'Downloading qwen2.5:0.5b…' }).waitFor();
      await wizard.getByTestId('download-percent').filter({ hasText: '%' }).waitFor();
      await screenshot(page, 'onboarding-download');
      await wizard.getByRole('heading', { name: "You're all set" }).waitFor({ timeout: 20_000 });
      assert.equal(
        await wizard.getByTestId('done-model').textContent(),
        'qwen2.5:0.5b is installed and responding (120 ms).',
      );
      // pulled before it was selected
      const order = shell.requests((r) => /engine\/(pull|select-model)$/.test(r));
      assert.deepEqual(order, ['POST /engine/pull', 'POST /engine/select-model']);
      await screenshot(page, 'onboarding-done');
      await wizard.getByRole('button', { name: 'Load now' }).click();
      await wizard.getByTestId('prep-progress').filter({ hasText: 'MB' }).waitFor();
      await wizard.waitFor({ state: 'detached', timeout: 15_000 });
      assert.equal(await completed(backend), true);
      assert.ok(shell.requests().includes('POST /engine/warm'));
      assert.ok(shell.requests().includes('GET /models/download/status?model=small.en&engine=whisper'));
      const llm = (await backend.json('GET', '/config/llm')).body;
      assert.deepEqual([llm.provider, llm.managed_local, llm.model], ['ollama', true, 'qwen2.5:0.5b']);
      // the save notice follows a finished setup
      await page.getByRole('dialog', { name: "Your meetings aren't being saved yet" }).waitFor();
    });
  });

  it('a cloud provider: Back restores the provider, "later" saves none; Continue saves the choice', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell, backend }) => {
      await backend.json('PUT', '/config/llm', { provider: 'openai', model: 'gpt-4o' });
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'Claude — Claude Code' }).click();
      await wizard.getByRole('heading', { name: 'Set up cloud AI' }).waitFor();
      await wizard.getByRole('combobox', { name: 'Provider' }).click();
      const offered = await page.getByRole('option').allTextContents();
      await page.keyboard.press('Escape');
      assert.ok(!offered.some((o) => o.includes('Local')), offered.join(', '));
      await wizard.getByRole('button', { name: 'Back' }).click();
      await wizard.getByRole('button', { name: 'Set up AI later — no download' }).click();
      await wizard.waitFor({ state: 'detached' });
      await quiet(shell, 800);
      const llm = (await backend.json('GET', '/config/llm')).body;
      assert.deepEqual([llm.provider, llm.model], ['openai', 'gpt-4o']);
      assert.equal(await completed(backend), true);
    });
    await withApp(browser, FIRST_RUN, async ({ page, backend }) => {
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'ChatGPT — Codex' }).click();
      await wizard.getByTestId('client-panel').waitFor();
      await screenshot(page, 'onboarding-cloud');
      await wizard.getByRole('button', { name: 'Continue without local AI' }).click();
      await wizard.waitFor({ state: 'detached' });
      const llm = (await backend.json('GET', '/config/llm')).body;
      assert.equal(llm.provider, 'codex');
      assert.equal(await completed(backend), true);
    });
  });

  it('Cancel during the download returns to the model choice; a failed setup offers another way', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell, backend }) => {
      await backend.json('POST', '/dev/engine', { installed: true, running: true });
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'Set up local AI' }).click();
      await wizard.getByRole('button', { name: 'Download & set up' }).click();
      await wizard.getByRole('heading', { name: /^Downloading/ }).waitFor();
      await wizard.getByRole('button', { name: 'Cancel' }).click();
      await wizard.getByRole('heading', { name: 'Choose a model' }).waitFor();
      assert.ok(shell.requests().includes('POST /engine/pull/cancel'));
      assert.equal(await wizard.getByTestId('setup-error').count(), 0);
      // a model that fails to download
      await wizard.getByRole('textbox', { name: 'Model tag' }).fill('broken:1b');
      await wizard.getByRole('button', { name: 'Download & set up' }).click();
      await wizard.getByTestId('setup-error').filter({ hasText: 'manifest for broken:1b not found' }).waitFor({ timeout: 15_000 });
      await wizard.getByRole('button', { name: 'Choose another AI option' }).click();
      await wizard.getByRole('heading', { name: 'Choose how to use AI' }).waitFor();
    });
  });

  it('provider settings that did not load: never "all set", and Try again keeps the chosen model', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell, backend }) => {
      await backend.json('POST', '/dev/engine', { installed: true, running: true, models: ['qwen2.5:0.5b'] });
      shell.fail('backend_request', '500 {"detail":"config locked"}', { path: /^\/config\/llm$/ });
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'Set up local AI' }).click();
      await wizard.getByTestId('ram-advice').waitFor();
      const tag = wizard.getByRole('textbox', { name: 'Model tag' });
      await tag.fill('qwen2.5:0.5b');
      await wizard.getByRole('button', { name: 'Download & set up' }).click();
      await wizard
        .getByTestId('setup-error')
        .filter({ hasText: "The AI provider wasn't saved. Couldn't load these settings: config locked" })
        .waitFor();
      assert.equal(await wizard.getByRole('heading', { name: "You're all set" }).count(), 0);
      // nothing was written, and no test ran against the old provider
      assert.deepEqual(shell.requests((r) => /^(PUT \/config\/llm|POST \/config\/llm\/test)$/.test(r)), []);
      const recommendations = () => shell.requests((r) => r === 'GET /engine/recommend').length;
      const asked = recommendations();
      await wizard.getByRole('button', { name: 'Try again' }).click();
      await wizard.getByRole('heading', { name: 'Choose a model' }).waitFor();
      await quiet(shell);
      assert.equal(await tag.inputValue(), 'qwen2.5:0.5b');
      assert.equal(recommendations(), asked);

      // Once the settings load, the same setup saves the provider first and tests that one.
      shell.failures = [];
      await wizard.getByRole('button', { name: 'Download & set up' }).click();
      await wizard.getByRole('heading', { name: "You're all set" }).waitFor({ timeout: 15_000 });
      const order = shell.requests((r) => /^(PUT \/config\/llm|POST \/config\/llm\/test)$/.test(r));
      assert.deepEqual(order.slice(0, 2), ['PUT /config/llm', 'POST /config/llm/test']);
      const llm = (await backend.json('GET', '/config/llm')).body;
      assert.deepEqual([llm.provider, llm.managed_local, llm.model], ['ollama', true, 'qwen2.5:0.5b']);
    });
  });

  it('the cloud step: a save that cannot happen keeps the step with its reason', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell, backend }) => {
      shell.fail('backend_request', '500 {"detail":"config locked"}', { path: /^\/config\/llm$/ });
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'ChatGPT — Codex' }).click();
      await wizard.getByRole('heading', { name: 'Set up cloud AI' }).waitFor();
      await wizard.getByRole('button', { name: 'Continue without local AI' }).click();
      await wizard.getByRole('alert').filter({ hasText: "The AI provider wasn't saved." }).waitFor();
      await wizard.getByRole('heading', { name: 'Set up cloud AI' }).waitFor();
      assert.equal(await completed(backend), false);
    });
  });

  it('a step taller than the window scrolls to its top', async () => {
    await withApp(browser, { ...FIRST_RUN, viewport: { width: 900, height: 420 } }, async ({ page }) => {
      await connected(page);
      const wizard = page.getByTestId('onboarding');
      await wizard.getByRole('button', { name: 'Set up local AI' }).click();
      await wizard.getByRole('heading', { name: 'Choose a model' }).waitFor();
      // At the bottom of the model step, Back, then the (tall) cloud step.
      await wizard.evaluate((box) => box.scrollTo({ top: box.scrollHeight }));
      await wizard.getByRole('button', { name: 'Back' }).click();
      await wizard.getByRole('button', { name: 'ChatGPT — Codex' }).click();
      const heading = wizard.getByRole('heading', { name: 'Set up cloud AI' });
      await heading.waitFor();
      await wizard.getByTestId('client-panel').waitFor();
      const sizes = await wizard.evaluate((box) => [box.scrollHeight, box.clientHeight, box.scrollTop]);
      assert.ok(sizes[0] > sizes[1] + 100, `the step is taller than the window: ${sizes}`);
      assert.equal(sizes[2], 0, 'a new step starts at its top');
      const top = await heading.boundingBox();
      assert.ok(top && top.y >= 0 && top.y + top.height <= 420, `heading in view: ${JSON.stringify(top)}`);
      await screenshot(page, 'onboarding-tall-step-top');
      // The other end is reachable too.
      await wizard.evaluate((box) => box.scrollTo({ top: box.scrollHeight }));
      await wizard.getByRole('button', { name: 'Continue without local AI' }).isVisible();
      await screenshot(page, 'onboarding-tall-step-bottom');
    });
  });

  it('a failed onboarding read shows no wizard', async () => {
    await withApp(browser, FIRST_RUN, async ({ page, shell }) => {
      shell.fail('backend_request', '500 {"detail":"boom"}', { path: '/config/onboarding' });
      await connected(page);
      await quiet(shell);
      assert.equal(await page.getByTestId('onboarding').count(), 0);
    });
  });
});

describe("what's new", () => {
  it('opens once for a version with notes, and not again after "Got it"', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.answers['plugin:app|version'] = '3.0.4';
      await connected(page);
      const dialog = page.getByRole('dialog', { name: "What's new" });
      await dialog.waitFor();
      await dialog.getByText('Speakers that follow you across meetings · v3.0.4').waitFor();
      assert.equal(await dialog.getByRole('listitem').count(), 6);
      await dialog.getByText('Fixed').first().waitFor();
      await screenshot(page, 'whats-new');
      await dialog.getByRole('button', { name: 'Got it' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('whatsNewSeenVersion')), '3.0.4');
      await page.reload();
      await connected(page);
      await quiet(shell);
      assert.equal(await page.getByRole('dialog', { name: "What's new" }).count(), 0);
    });
  });

  it('a version without notes never opens it', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page); // 4.0.0
      await eventually(() => shell.named('plugin:app|version').length > 0, 'the version query');
      await quiet(shell);
      assert.equal(await page.getByRole('dialog', { name: "What's new" }).count(), 0);
    });
  });

  // Each item as shown: its kind label, title and body.
  const items = (scope) =>
    scope
      .getByRole('listitem')
      .evaluateAll((lis) => lis.map((li) => li.innerText.replace(/\s+/g, ' ').trim()));

  it('after "Got it", Settings → Updates still shows the same notes', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.answers['plugin:app|version'] = '3.0.4';
      await connected(page);
      const dialog = page.getByRole('dialog', { name: "What's new" });
      await dialog.waitFor();
      const shown = await items(dialog);
      assert.equal(shown.length, 6);
      await dialog.getByRole('button', { name: 'Got it' }).click();
      await dialog.waitFor({ state: 'detached' });

      await openSettings(page, 'Updates');
      await page.getByText("You're on version 3.0.4.").waitFor();
      const block = page.getByRole('region', { name: "What's new in 3.0.4" });
      await block.waitFor();
      await block.getByText('Speakers that follow you across meetings', { exact: true }).waitFor();
      assert.deepEqual(await items(block), shown);
      assert.match(shown[0], /^New Name a voice once — recognized everywhere /);
      assert.match(shown[3], /^Fixed Cleaner transcripts on quiet audio /);
      // The update check is still there, above the notes.
      await page.getByRole('button', { name: 'Check for updates' }).waitFor();
      await screenshot(page, 'updates-whats-new');
      await block.getByRole('listitem').last().scrollIntoViewIfNeeded();
      await screenshot(page, 'updates-whats-new-end');
    });
  });

  it('a version whose first two parts have no entry shows no notes in Settings → Updates', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      shell.answers['plugin:app|version'] = '3.1.0';
      await connected(page);
      await openSettings(page, 'Updates');
      await page.getByText("You're on version 3.1.0.").waitFor();
      await quiet(shell);
      assert.equal(await page.getByText(/What's new/).count(), 0);
      assert.equal(await page.getByText('Speakers that follow you across meetings').count(), 0);
    });
  });
});
