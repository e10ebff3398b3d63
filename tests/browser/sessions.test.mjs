// Sessions, the player and the trash against the stand-in backend's sessions.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  connected,
  eventually,
  launchBrowser,
  nav,
  quiet,
  screenshot,
  withApp,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

async function openSessions(page) {
  await connected(page);
  await nav(page, 'Sessions').click();
  await page.getByRole('heading', { name: 'Sessions' }).waitFor();
  await page
    .getByRole('complementary', { name: 'Saved sessions' })
    .getByRole('button', { name: 'Roadmap review', exact: true })
    .waitFor();
}

const list = (page) => page.getByRole('complementary', { name: 'Saved sessions' });
const detail = (page) => page.getByTestId('session-detail');
const confirm = async (page, label) => {
  await page.getByRole('button', { name: label, exact: true }).last().click();
};
const bodies = (shell, re) =>
  shell
    .named('backend_request')
    .filter((c) => re.test(c.args.path))
    .map((c) => ({
      path: c.args.path,
      body: c.args.body === null ? null : JSON.parse(c.args.body),
    }));

describe('sessions', () => {
  it('groups the list by date, renames, opens a session with its stats, speakers and summary', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      const groups = await list(page)
        .locator('section')
        .evaluateAll((s) => s.map((x) => x.getAttribute('aria-label')));
      assert.deepEqual(
        groups,
        ['Today', 'Last month', 'Older'].filter((g) => groups.includes(g)),
      );
      assert.equal(groups[0], 'Today');
      assert.equal(groups.at(-1), 'Older');
      // The id-only session (2 January 2025) is titled by its id, grouped from its id's time.
      await list(page)
        .getByRole('region', { name: 'Older' })
        .getByText('20250102-030405')
        .waitFor();
      assert.match(
        await page.getByTestId('storage-line').innerText(),
        /^\d+(\.\d)? MB on disk · audio \d/,
      );

      // Rename: Escape cancels, Enter saves.
      await list(page).getByRole('button', { name: 'Rename Vendor sync' }).click();
      await page.getByRole('textbox', { name: 'Session name' }).fill('Nope');
      await page.keyboard.press('Escape');
      await list(page).getByRole('button', { name: 'Vendor sync', exact: true }).waitFor();
      await list(page).getByRole('button', { name: 'Rename Vendor sync' }).click();
      await page.getByRole('textbox', { name: 'Session name' }).fill('  Contract call  ');
      await page.keyboard.press('Enter');
      await list(page).getByRole('button', { name: 'Contract call', exact: true }).waitFor();
      assert.deepEqual(
        bodies(shell, /\/label$/).map((b) => b.body),
        [{ label: 'Contract call' }],
      );

      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      const d = detail(page);
      await d.getByRole('heading', { name: 'Roadmap review', exact: true }).waitFor();
      assert.equal(
        await page.getByTestId('session-stats').textContent(),
        '5 turns   •   You 2 · unlabeled 3   •   61:40   •   38 words',
      );
      await d.getByTestId('transcript').getByText('The mobile release slips by a week.').waitFor();
      // The summary's Markdown is rendered.
      const summaryHtml = await d.getByRole('region', { name: 'Summary' }).innerHTML();
      assert.match(summaryHtml, /<strong>14th<\/strong>/);
      assert.match(
        await page.getByTestId('summary-meta').innerText(),
        /^Local \(Ollama\) · llama3\.1:8b/,
      );
      assert.match(await page.getByTestId('summary-meta').innerText(), /Auto-generated/);

      // Speakers: a suggestion fills the name, Save names sends them.
      const speakers = d.getByRole('region', { name: 'Speakers' });
      await speakers.getByText('Looks like').waitFor();
      assert.match(await speakers.innerText(), /Dana\s*\(82%\)/);
      await speakers.getByRole('button', { name: 'Dana' }).click();
      await speakers.getByRole('textbox', { name: 'Name for Speaker 2' }).fill('Lee');
      await speakers.getByRole('button', { name: 'Save names' }).click();
      await d.getByText('Speaker names saved.').waitFor();
      assert.deepEqual(bodies(shell, /\/speakers$/)[0].body, {
        names: { 'Speaker 1': 'Dana', 'Speaker 2': 'Lee' },
      });
      // The names replace the labels in the transcript.
      await d.getByTestId('transcript').getByText('Dana', { exact: true }).first().waitFor();
      await screenshot(page, 'session-detail');
    });
  });

  it('combines two sessions and splits one at a line', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      await list(page)
        .getByText('Select two or more to combine sessions split by an accidental stop.')
        .waitFor();
      await list(page).getByRole('checkbox', { name: 'Select Vendor sync' }).check();
      await list(page).getByRole('checkbox', { name: 'Select 20250102-030405' }).check();
      await list(page).getByRole('button', { name: 'Combine 2 sessions' }).click();
      await page.getByRole('heading', { name: 'Combine 2 sessions?' }).waitFor();
      await confirm(page, 'Combine');
      // The combined session (the earliest one, which kept the other's lines) opens.
      await detail(page).getByRole('heading', { name: '20250102-030405', exact: true }).waitFor();
      await detail(page)
        .getByTestId('transcript')
        .getByText('Quick sync on the vendor contract.')
        .waitFor();
      const combine = bodies(shell, /\/sessions\/combine$/)[0].body;
      assert.deepEqual(combine.session_ids, [...combine.session_ids].sort());
      assert.equal(combine.merge_audio, true);
      await eventually(
        async () => (await list(page).locator('li').count()) === 2,
        'two sessions left',
      );

      // Split the roadmap session at its 01:01:11 line.
      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      const row = detail(page)
        .getByTestId('transcript')
        .locator('li', { hasText: 'Next topic after the break' });
      await row.hover();
      await row.getByRole('button', { name: 'Split here' }).click();
      await page.getByRole('heading', { name: 'Split into two sessions here?' }).waitFor();
      await confirm(page, 'Split here');
      await page
        .getByTestId('session-message')
        .getByText('Split into two sessions. The second half is now its own saved session.')
        .waitFor();
      assert.deepEqual(bodies(shell, /\/split$/)[0].body, { at_seconds: 3671 });
      await eventually(
        async () => (await list(page).locator('li').count()) === 3,
        'the new half listed',
      );
    });
  });

  it('re-transcribes with progress after confirming, and summary 503 shows the model banner', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      await openSessions(page);
      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      const d = detail(page);
      await d.getByTestId('transcript').waitFor();
      await d.getByRole('button', { name: 'Re-transcribe' }).click();
      // Speaker labels and a summary exist: asked first; Cancel sends nothing.
      await page.getByRole('heading', { name: 'Re-transcribe this session?' }).waitFor();
      await page.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(bodies(shell, /retranscribe$/).length, 0);
      await d.getByRole('button', { name: 'Re-transcribe' }).click();
      await confirm(page, 'Re-transcribe anyway');
      await d
        .getByTestId('job-progress')
        .getByText(/Re-transcribing…/)
        .first()
        .waitFor();
      await d
        .getByTestId('session-message')
        .getByText('Re-transcribed — 5 turns. Summary cleared; re-summarize if you want one.')
        .waitFor({ timeout: 10_000 });
      assert.deepEqual(bodies(shell, /retranscribe$/)[0].body, {
        engine: 'whisper',
        model: 'small.en',
      });

      // The model can't run: the banner, not an error line.
      await backend.json('POST', '/dev/llm', { down: true });
      await d.getByRole('button', { name: 'Summarize' }).click();
      await page.getByText("This model can't run on the local AI.").waitFor();
      await d.getByRole('button', { name: 'Retry summary' }).waitFor();
      await backend.json('POST', '/dev/llm', { down: false });
      await d.getByRole('button', { name: 'Retry summary' }).click();
      await d
        .getByRole('region', { name: 'Summary' })
        .getByText('turns reviewed.', { exact: false })
        .waitFor({ timeout: 10_000 });
    });
  });

  it('asks a question, stops answering, asks again and clears the thread', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      const ask = detail(page).getByRole('region', { name: 'Ask' });
      const field = ask.getByRole('textbox', { name: 'Question' });
      await field.fill('When is the launch?');
      await field.press('Enter');
      await ask.getByTestId('ask-pending').getByText('Answering…').waitFor();
      assert.equal(await field.inputValue(), '');
      await ask.getByRole('button', { name: 'Stop answering' }).click();
      assert.equal(await field.inputValue(), 'When is the launch?');
      const cancel = bodies(shell, /ask\/cancel$/)[0].body;
      const sent = bodies(shell, /\/ask$/)[0].body;
      assert.equal(cancel.request_id, sent.request_id);
      assert.equal(sent.scope, 'session');
      // The stopped answer arrives later and is ignored.
      await page.waitForTimeout(2500);
      assert.equal(await ask.getByTestId('ask-thread').locator('li').count(), 0);

      await ask.getByText('Search all sessions, not just this one').click();
      await field.press('Enter');
      await ask.getByText('· all sessions').waitFor();
      await ask.getByText('The launch moves to the').waitFor({ timeout: 10_000 });
      assert.match(
        await ask.getByTestId('ask-thread').innerText(),
        /searched \d+, read 1 sessions/,
      );
      await ask.getByRole('button', { name: 'Clear' }).click();
      await page.getByRole('heading', { name: 'Clear this thread?' }).waitFor();
      await confirm(page, 'Clear');
      await eventually(
        async () => (await ask.getByTestId('ask-thread').locator('li').count()) === 0,
        'the thread cleared',
      );
    });
  });

  it('plays a recording in the player bar and seeks by click and keyboard', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      assert.equal(
        shell.requests((r) => r.endsWith('/playback')).length,
        0,
        'nothing loaded before Play',
      );
      await detail(page).getByRole('button', { name: 'Play recording' }).click();
      const bar = page.getByTestId('player-bar');
      await bar.getByText('Now playing').waitFor();
      const audio = bar.getByTestId('player-audio');
      await audio.waitFor();
      await eventually(
        () => audio.evaluate((a) => a.readyState >= 1 && a.duration > 19),
        'the audio to load',
      );
      assert.match(await audio.getAttribute('src'), /^blob:/);
      await detail(page)
        .getByText('Playing in the bar below — it keeps going while you switch views.')
        .waitFor();
      await audio.evaluate((a) => a.pause());

      await bar.getByRole('button', { name: 'Show waveform' }).click();
      const lanes = bar.getByTestId('waveform-lanes');
      await lanes.waitFor();
      assert.equal(await lanes.locator('svg').count(), 3);
      const box = await lanes.boundingBox();
      await lanes.click({ position: { x: box.width * 0.75, y: 10 } });
      const t = await audio.evaluate((a) => a.currentTime);
      assert.ok(t > 12 && t < 18, `click seeks to ~75 % (${t})`);
      await lanes.press('Home');
      assert.equal(await audio.evaluate((a) => a.currentTime), 0);
      await lanes.press('ArrowRight');
      assert.equal(await audio.evaluate((a) => a.currentTime), 5);
      await lanes.press('Shift+ArrowRight');
      assert.equal(
        await audio.evaluate((a) => Math.round(a.currentTime)),
        20,
        'clamped to the end',
      );
      await lanes.press('ArrowLeft');
      assert.equal(await audio.evaluate((a) => Math.round(a.currentTime)), 15);

      // Close with the waveform open only collapses it; the next close clears the player.
      await bar.getByRole('button', { name: 'Collapse waveform' }).click();
      await bar.getByRole('button', { name: 'Show waveform' }).waitFor();
      const url = await audio.getAttribute('src');
      await page.evaluate(() => {
        window.__revoked = [];
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.revokeObjectURL = (u) => {
          window.__revoked.push(u);
          revoke(u);
        };
      });
      await bar.getByRole('button', { name: 'Stop and close' }).click();
      await bar.waitFor({ state: 'detached' });
      // The object URL was released.
      assert.deepEqual(await page.evaluate(() => window.__revoked), [url]);
    });
  });

  it('a click on the waveform seeks by its place on the lanes, where the cursor is drawn', async () => {
    await withApp(browser, {}, async ({ page }) => {
      await openSessions(page);
      await list(page).getByRole('button', { name: 'Roadmap review', exact: true }).click();
      await detail(page).getByRole('button', { name: 'Play recording' }).click();
      const bar = page.getByTestId('player-bar');
      const audio = bar.getByTestId('player-audio');
      await eventually(
        () => audio.evaluate((a) => a.readyState >= 1 && a.duration > 19),
        'the audio to load',
      );
      await audio.evaluate((a) => a.pause());
      await bar.getByRole('button', { name: 'Show waveform' }).click();
      const lanes = bar.getByTestId('waveform-lanes');
      await lanes.waitFor();
      const lane = await lanes.locator('svg').first().boundingBox();
      const whole = await lanes.boundingBox();
      assert.ok(whole.width - lane.width > 60, 'the lane labels take room beside the lanes');
      const duration = await audio.evaluate((a) => a.duration);
      const onePixel = duration / lane.width;
      const y = lane.y + lane.height / 2;
      for (const fraction of [0, 0.5, 1]) {
        const x = lane.x + fraction * lane.width;
        await page.mouse.click(x, y);
        const t = await audio.evaluate((a) => a.currentTime);
        assert.ok(
          Math.abs(t - fraction * duration) <= onePixel,
          `a click at ${fraction * 100} % of the lanes seeks to ${t} of ${duration} s`,
        );
        const cursor = await bar.getByTestId('waveform-cursor').boundingBox();
        assert.ok(
          Math.abs(cursor.x - x) <= 1,
          `the cursor is drawn at the click (${cursor.x}, ${x})`,
        );
      }
      await screenshot(page, 'waveform-seek-end');
    });
  });

  it('a rename is saved when the field loses focus, and only when the name changed', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      const field = page.getByRole('textbox', { name: 'Session name' });
      const labels = () => bodies(shell, /\/label$/).map((b) => b.body);

      // The field takes the focus with its text selected: typing replaces the name.
      await list(page).getByRole('button', { name: 'Rename Vendor sync' }).click();
      await page.keyboard.type('Board prep');
      await page.keyboard.press('Tab');
      await list(page).getByRole('button', { name: 'Board prep', exact: true }).waitFor();
      assert.deepEqual(labels(), [{ label: 'Board prep' }]);

      // Unchanged (blanks aside): leaving the field sends nothing.
      await list(page).getByRole('button', { name: 'Rename Board prep' }).click();
      await field.fill('  Board prep ');
      await page.getByRole('heading', { name: 'Sessions' }).click();
      await field.waitFor({ state: 'detached' });
      await list(page).getByRole('button', { name: 'Rename Board prep' }).click();
      await page.keyboard.press('Tab');
      await field.waitFor({ state: 'detached' });

      // Enter saves once, though the field it removes loses focus too.
      await list(page).getByRole('button', { name: 'Rename Board prep' }).click();
      await field.fill('Board review');
      await page.keyboard.press('Enter');
      await list(page).getByRole('button', { name: 'Board review', exact: true }).waitFor();
      assert.deepEqual(labels(), [{ label: 'Board prep' }, { label: 'Board review' }]);
    });
  });

  it('moves a session to the trash, restores it, deletes one for good and empties the trash', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      await list(page).getByRole('button', { name: 'Move Vendor sync to Trash' }).click();
      await page.getByRole('heading', { name: 'Move this session to Trash?' }).waitFor();
      await confirm(page, 'Move to Trash');
      await list(page)
        .getByRole('button', { name: 'Vendor sync', exact: true })
        .waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
      const t = page.getByTestId('trash-screen');
      await t.getByText('Auto-removed after 30 days').waitFor();
      const rows = t.getByRole('region', { name: 'Trashed sessions' }).locator('li');
      await eventually(
        async () => (await rows.count()) === 2,
        'two trashed sessions (the old one aged out)',
      );
      assert.match(await rows.first().innerText(), /transcript · 2 recordings · deleted /);
      await t
        .getByRole('region', { name: 'Trashed to-dos' })
        .getByText('Old idea that was dropped')
        .waitFor();
      await screenshot(page, 'trash');

      await rows.first().getByRole('button', { name: 'Restore' }).click();
      await eventually(async () => (await rows.count()) === 1, 'one left after the restore');
      await rows.first().getByRole('button', { name: 'Delete permanently' }).click();
      await page.getByRole('heading', { name: 'Delete this session permanently?' }).waitFor();
      await page.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await rows.count(), 1);
      await t.getByRole('button', { name: 'Empty session trash' }).click();
      await page
        .getByRole('heading', {
          name: 'Permanently delete all 1 trashed session?',
        })
        .waitFor();
      await confirm(page, 'Delete all');
      await t
        .getByText('Nothing here. Deleted sessions land in the Trash and can be restored.')
        .waitFor();
      assert.ok(shell.requests((r) => r === 'DELETE /sessions/trash').length === 1);

      // The to-do trash: restore and empty.
      const todos = t.getByRole('region', { name: 'Trashed to-dos' });
      await todos.getByRole('button', { name: 'Restore' }).click();
      await todos.getByText('Nothing here. Deleted to-dos land in the Trash.').waitFor();
      assert.deepEqual(bodies(shell, /^\/tasks\/t-099\/status$/)[0].body, {
        status: 'pending',
      });
      assert.ok(await t.getByRole('button', { name: 'Empty to-do trash' }).isDisabled());

      await t.getByRole('button', { name: 'Done' }).click();
      await nav(page, 'Sessions').click();
      await list(page).getByRole('button', { name: 'Vendor sync', exact: true }).waitFor();
    });
  });
});

/** A change held on its way to the backend, then failed with `error` once released. */
function heldFailure(shell, method, path, error) {
  shell.fail('backend_request', error, { path, times: 1 });
  return shell.gate('backend_request', { method, path });
}

/** A change held on its way to the backend: it reaches it once released. */
function held(shell, method, path) {
  return shell.gate('backend_request', { method, path });
}

const reached = (release) => eventually(() => release.gate.held > 0, 'the request to be held');

async function sessionIds(backend) {
  const { sessions } = (await backend.json('GET', '/sessions')).body;
  const by = (pred) => sessions.find(pred).id;
  return {
    roadmap: by((x) => x.meeting === 'Roadmap review'),
    vendor: by((x) => x.label === 'Vendor sync'),
  };
}

const openSession = async (page, title) => {
  await list(page).getByRole('button', { name: title, exact: true }).click();
  await detail(page).getByRole('heading', { name: title, exact: true }).waitFor();
};

describe('an outcome stays on the session that asked', () => {
  it('an Ask that fails after another session was opened shows on its own session, its question back in its own field', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { roadmap } = await sessionIds(backend);
      await openSessions(page);
      await openSession(page, 'Roadmap review');
      const ask = detail(page).getByRole('region', { name: 'Ask' });
      const field = ask.getByRole('textbox', { name: 'Question' });
      const release = heldFailure(
        shell,
        'POST',
        new RegExp(`^/sessions/${roadmap}/ask$`),
        '500 {"detail": "the model crashed"}',
      );
      await field.fill('When is the launch?');
      await field.press('Enter');
      await ask.getByTestId('ask-pending').getByText('Answering…').waitFor();
      await reached(release);
      await openSession(page, 'Vendor sync');
      release();
      await quiet(shell);
      assert.equal(await page.getByText(/Couldn't answer/).count(), 0, 'not on the other session');
      assert.equal(await field.inputValue(), '', "the other session's field stays empty");
      await openSession(page, 'Roadmap review');
      await ask.getByText("Couldn't answer: the model crashed").waitFor();
      assert.equal(await field.inputValue(), 'When is the launch?');
    });
  });

  it('speaker names saved on one session: another opened meanwhile keeps its own button and shows no outcome', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { roadmap, vendor } = await sessionIds(backend);
      // The other session has a speaker label too, so it has its own Save names.
      shell.rewrite(`/sessions/${vendor}/transcript`, () => ({
        text: '[00:00:01] Speaker 1: Legal approved the new terms.',
      }));
      await openSessions(page);
      await openSession(page, 'Roadmap review');
      const speakers = detail(page).getByRole('region', { name: 'Speakers' });
      await speakers.getByRole('textbox', { name: 'Name for Speaker 1' }).fill('Dana');
      const release = held(shell, 'POST', `/sessions/${roadmap}/speakers`);
      await speakers.getByRole('button', { name: 'Save names' }).click();
      await speakers.getByRole('button', { name: 'Saving…' }).waitFor();
      await reached(release);
      await openSession(page, 'Vendor sync');
      const save = speakers.getByRole('button', { name: 'Save names' });
      await save.waitFor();
      assert.ok(await save.isEnabled(), "the other session's button is its own");
      release();
      await quiet(shell);
      assert.equal(await page.getByText('Speaker names saved.').count(), 0);
      await openSession(page, 'Roadmap review');
      await detail(page).getByText('Speaker names saved.').waitFor();
      // Reported once: leaving the session and coming back, it is gone.
      await openSession(page, 'Vendor sync');
      await openSession(page, 'Roadmap review');
      assert.equal(await page.getByText('Speaker names saved.').count(), 0);
    });
  });

  it("merge audio's failure shows on its own session only", async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { vendor } = await sessionIds(backend);
      await openSessions(page);
      await openSession(page, 'Vendor sync');
      const release = heldFailure(
        shell,
        'POST',
        `/sessions/${vendor}/merge-audio`,
        '500 {"detail": "disk full"}',
      );
      await detail(page)
        .getByRole('button', { name: 'Merge audio into one file per track' })
        .click();
      await detail(page).getByRole('button', { name: 'Merging audio…' }).waitFor();
      await reached(release);
      await openSession(page, 'Roadmap review');
      release();
      await quiet(shell);
      assert.equal(await page.getByText(/Couldn't merge audio/).count(), 0);
      await openSession(page, 'Vendor sync');
      await detail(page).getByText("Couldn't merge audio: disk full").waitFor();
      await screenshot(page, 'session-merge-failure');
    });
  });

  it('a split that ends after another session was opened leaves the view where it is', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { roadmap } = await sessionIds(backend);
      await openSessions(page);
      await openSession(page, 'Roadmap review');
      const row = detail(page)
        .getByTestId('transcript')
        .locator('li', { hasText: 'Next topic after the break' });
      await row.hover();
      const release = held(shell, 'POST', `/sessions/${roadmap}/split`);
      await row.getByRole('button', { name: 'Split here' }).click();
      await confirm(page, 'Split here');
      await reached(release);
      await openSession(page, 'Vendor sync');
      release();
      await eventually(
        async () => (await list(page).locator('li').count()) === 4,
        'the new half listed',
      );
      await quiet(shell);
      assert.equal(
        await detail(page).getByRole('heading').first().innerText(),
        'Vendor sync',
        'the view stayed',
      );
      assert.equal(await page.getByTestId('session-message').count(), 0);
      await openSession(page, 'Roadmap review');
      await page
        .getByTestId('session-message')
        .getByText('Split into two sessions. The second half is now its own saved session.')
        .waitFor();
    });
  });

  it('a second rename typed while the first is on its way is sent after it, and the last one wins', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { vendor } = await sessionIds(backend);
      await openSessions(page);
      const release = held(shell, 'POST', `/sessions/${vendor}/label`);
      await list(page).getByRole('button', { name: 'Rename Vendor sync' }).click();
      await page.getByRole('textbox', { name: 'Session name' }).fill('First name');
      await page.keyboard.press('Enter');
      await reached(release);
      const row = list(page).locator(`li[data-session="${vendor}"]`);
      await row.getByRole('button', { name: /^Rename / }).click();
      const field = page.getByRole('textbox', { name: 'Session name' });
      // The typed name shows while it is on its way: the field starts from it.
      const startsFrom = await field.inputValue();
      await field.fill('Second name');
      await page.keyboard.press('Enter');
      const shownOnItsWay = await row
        .getByRole('button', { name: 'Second name', exact: true })
        .waitFor({ timeout: 3000 })
        .then(
          () => true,
          () => false,
        );
      release();
      await eventually(
        async () =>
          (await backend.json('GET', '/sessions')).body.sessions.some(
            (x) => x.label === 'Second name',
          ),
        'the second name saved',
      );
      await quiet(shell);
      assert.deepEqual(
        bodies(shell, /\/label$/).map((b) => b.body),
        [{ label: 'First name' }, { label: 'Second name' }],
      );
      await list(page).getByRole('button', { name: 'Second name', exact: true }).waitFor();
      assert.equal(
        await list(page).getByRole('button', { name: 'First name', exact: true }).count(),
        0,
      );
      assert.equal(startsFrom, 'First name');
      assert.ok(shownOnItsWay, 'the name typed shows while it is on its way');
    });
  });

  it('with no session open, a failed rename, Move to Trash or Combine shows on the list', async () => {
    await withApp(browser, {}, async ({ page, shell, backend }) => {
      const { vendor } = await sessionIds(backend);
      await openSessions(page);
      const row = list(page).locator(`li[data-session="${vendor}"]`);
      const cases = [
        {
          path: `/sessions/${vendor}/label`,
          act: async () => {
            await row.getByRole('button', { name: 'Rename Vendor sync' }).click();
            await page.getByRole('textbox', { name: 'Session name' }).fill('Board prep');
            await page.keyboard.press('Enter');
          },
          where: row,
          text: "Couldn't rename session: labels are read-only",
        },
        {
          path: `/sessions/${vendor}`,
          act: async () => {
            await row.getByRole('button', { name: 'Move Vendor sync to Trash' }).click();
            await confirm(page, 'Move to Trash');
          },
          where: row,
          text: "Couldn't delete: labels are read-only",
        },
        {
          path: '/sessions/combine',
          act: async () => {
            await list(page).getByRole('checkbox', { name: 'Select Vendor sync' }).check();
            await list(page).getByRole('checkbox', { name: 'Select 20250102-030405' }).check();
            await list(page).getByRole('button', { name: 'Combine 2 sessions' }).click();
            await confirm(page, 'Combine');
          },
          where: list(page),
          text: "Couldn't combine: labels are read-only",
        },
      ];
      for (const c of cases) {
        shell.fail('backend_request', '500 {"detail": "labels are read-only"}', {
          path: new RegExp(`^${c.path}$`),
          times: 1,
        });
        await c.act();
        await c.where.getByText(c.text, { exact: true }).waitFor();
      }
      // The name typed reverts to the one the backend holds, under its failure.
      await row.getByRole('button', { name: 'Vendor sync', exact: true }).waitFor();
      assert.equal(await page.getByTestId('session-detail').count(), 0);
      await screenshot(page, 'sessions-list-failures');
    });
  });

  it('a playback answer that is not audio, or empty, says it could not load the recording', async () => {
    await withApp(browser, {}, async ({ page, shell }) => {
      await openSessions(page);
      await openSession(page, 'Roadmap review');
      const bar = page.getByTestId('player-bar');
      const cases = [
        [
          {
            b64: Buffer.from('<html>nope</html>').toString('base64'),
            mime: 'text/html',
          },
          'the answer is not audio (text/html)',
        ],
        [{ b64: '', mime: 'audio/wav' }, 'the recording is empty'],
        [
          {
            b64: Buffer.from('not a wave file at all').toString('base64'),
            mime: 'audio/wav',
          },
          /^the audio (format is not supported|could not be decoded)$/,
        ],
      ];
      for (const [answer, why] of cases) {
        const stop = shell.rewrite(/\/playback$/, () => answer);
        await detail(page).getByRole('button', { name: 'Play recording' }).click();
        const alert = bar.getByRole('alert');
        await alert.waitFor();
        const text = await alert.innerText();
        assert.ok(text.startsWith("Couldn't load recording: "), text);
        const rest = text.slice("Couldn't load recording: ".length);
        if (typeof why === 'string') assert.equal(rest, why);
        else assert.match(rest, why);
        assert.equal(await bar.getByTestId('player-audio').count(), 0, 'no dead player');
        if (answer.mime === 'audio/wav' && answer.b64) await screenshot(page, 'player-unplayable');
        stop();
        await bar.getByRole('button', { name: 'Stop and close' }).click();
        await bar.waitFor({ state: 'detached' });
      }
    });
  });
});
