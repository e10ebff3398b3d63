// Screenshots of every screen and dialog the UI has, for a look before and
// after a change that must not alter how they look:
//   node tests/browser/tools/tour.mjs OUT_DIR        (shoots ui/dist, or VELMAR_UI_DIST)
//   node tests/browser/tools/tour.mjs --compare A B  (counts differing pixels)
// A new screen adds its states to `tour`.
// The feed of recent events carries times of this run and is masked.
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { connected, eventually, launchBrowser, nav, quiet, withApp } from '../harness.mjs';

async function shoot(page, dir, name) {
  await page.mouse.move(1279, 799); // no hover state on whatever was clicked last
  await page.waitForTimeout(400); // animations of dialogs, menus and hovers end
  await page.screenshot({
    path: join(dir, `${name}.png`),
    // Times of this run: the event feed, briefing dates, the memory sparkline.
    mask: [page.getByTestId('event-feed'), page.getByTestId('briefing-history'), page.getByTestId('sparkline')],
    animations: 'disabled',
  });
}

async function tour(out) {
  mkdirSync(out, { recursive: true });
  const browser = await launchBrowser();
  try {
    await withApp(browser, {}, async ({ page, shell, emit }) => {
      await connected(page);
      await quiet(shell);
      await shoot(page, out, 'board');
      await nav(page, 'Notes').click();
      await shoot(page, out, 'board-notes');
      await page.getByRole('button', { name: 'More' }).click();
      await shoot(page, out, 'more-menu');
      await page.keyboard.press('Escape');
      await nav(page, 'Settings').click();
      await quiet(shell);
      await shoot(page, out, 'settings');
      await page.getByRole('button', { name: 'Logs & Diagnostics' }).click();
      await page.getByRole('heading', { name: 'Logs & Diagnostics' }).waitFor();
      await quiet(shell);
      await shoot(page, out, 'settings-diagnostics');
      await nav(page, 'Send feedback or report a bug').click();
      await page.getByTestId('feedback-dialog').waitFor();
      await shoot(page, out, 'feedback-bug');
      await page.getByRole('textbox').fill('The board stays empty.');
      await page.getByRole('button', { name: 'Feedback / idea' }).click();
      await shoot(page, out, 'feedback-idea');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await eventually(() => shell.named('crash_state').length === 1, 'the crash watch');
      await emit('sidecar-died', { code: 1 });
      await page.getByTestId('crash-prompt').waitFor();
      await shoot(page, out, 'crash-prompt');
    });
    // The settings sections of the AI provider, recording, triggers, tools and prompts.
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await nav(page, 'Settings').click();
      for (const [title, name] of [
        ['AI Provider', 'settings-provider'],
        ['Recording & Storage', 'settings-storage'],
        ['Voice Triggers', 'settings-triggers'],
        ['MCP Tools', 'settings-mcp'],
        ['AI Prompts', 'settings-prompts'],
      ]) {
        await page.getByRole('button', { name: title }).click();
        await page.getByRole('heading', { name: title }).waitFor();
        await quiet(shell);
        await shoot(page, out, name);
      }
    });
    // The first-run wizard.
    await withApp(
      browser,
      { backendEnv: { VELMAR_DEVBACKEND_ONBOARDING: 'pending' } },
      async ({ page, shell }) => {
        await page.getByTestId('onboarding').waitFor();
        await quiet(shell);
        await shoot(page, out, 'onboarding-welcome');
        await page.getByRole('button', { name: 'Set up local AI' }).click();
        await page.getByTestId('ram-advice').waitFor();
        await shoot(page, out, 'onboarding-model');
      },
    );
    // The task board's dialogs, the digest, the metrics and the settings they add.
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await page.locator('[data-task-id="t-106"]').getByRole('button', { name: 'Review args' }).click();
      await page.getByTestId('review-form').waitFor();
      await quiet(shell);
      await shoot(page, out, 'task-review');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.locator('[data-task-id="t-101"]').getByRole('button', { name: 'Edit', exact: true }).click();
      await shoot(page, out, 'task-edit');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Metrics' }).click();
      await quiet(shell);
      await shoot(page, out, 'board-metrics');
      await nav(page, 'Digest').click();
      await page.getByTestId('feed-item').first().waitFor();
      await quiet(shell);
      await shoot(page, out, 'digest');
      await nav(page, 'Settings').click();
      for (const section of ['Tasks', 'People', 'Integrations']) {
        await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: section }).click();
        await quiet(shell);
        await shoot(page, out, `settings-${section.toLowerCase()}`);
      }
    });
    await withApp(browser, { noBackend: true }, async ({ page, shell }) => {
      await page.getByTestId('recovery-screen').waitFor();
      await quiet(shell);
      await shoot(page, out, 'recovery');
      await page.getByRole('tab', { name: 'shell-events.jsonl' }).click();
      await shoot(page, out, 'recovery-second-log');
      await page.getByRole('button', { name: 'Reset settings' }).click();
      await page.getByRole('dialog').waitFor();
      await shoot(page, out, 'confirm-reset');
    });
    await withApp(browser, {}, async ({ page, shell }) => {
      await connected(page);
      await nav(page, 'Sessions').click();
      await page.getByRole('button', { name: 'Roadmap review', exact: true }).click();
      await page.getByTestId('transcript').waitFor();
      await quiet(shell);
      await shoot(page, out, 'session-detail');
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Trash' }).click();
      await page.getByText('Old idea that was dropped').waitFor();
      await shoot(page, out, 'trash');
      await nav(page, 'Board').click();
      await page.getByRole('switch', { name: 'Record others' }).click();
      await page.getByTestId('consent-dialog').waitFor();
      await shoot(page, out, 'consent-dialog');
    });
  } finally {
    await browser.close();
  }
}

/** Differing pixels per image, counted by the browser's own PNG decoder. */
async function compare(a, b) {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  let total = 0;
  for (const name of readdirSync(a).filter((n) => n.endsWith('.png'))) {
    const [x, y] = [a, b].map((d) => readFileSync(join(d, name)).toString('base64'));
    const diff = await page.evaluate(async ([x, y]) => {
      const load = async (data) => {
        const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height);
      };
      const [p, q] = [await load(x), await load(y)];
      if (p.width !== q.width || p.height !== q.height) return -1;
      let n = 0;
      for (let i = 0; i < p.data.length; i += 4) {
        if (p.data[i] !== q.data[i] || p.data[i + 1] !== q.data[i + 1] || p.data[i + 2] !== q.data[i + 2]) n++;
      }
      return n;
    }, [x, y]);
    console.log(`${name}: ${diff < 0 ? 'sizes differ' : `${diff} pixels differ`}`);
    total += diff < 0 ? 1 : diff;
  }
  await browser.close();
  return total;
}

if (process.argv[2] === '--compare') {
  process.exitCode = (await compare(process.argv[3], process.argv[4])) === 0 ? 0 : 1;
} else {
  await tour(process.argv[2] ?? 'tour');
}
