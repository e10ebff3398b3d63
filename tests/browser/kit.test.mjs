// The kit (ui/src/components/ui/) on its gallery page: the dialog's cancel
// semantics, select and tabs by keyboard, the number field's range.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, launchBrowser, ROOT, screenshot, withApp } from './harness.mjs';

let browser;
let dist;
before(async () => {
  dist = mkdtempSync(join(tmpdir(), 'velmar-kit-gallery-'));
  const ui = join(ROOT, 'ui');
  execFileSync(
    join(ui, 'node_modules', '.bin', 'vite'),
    ['build', '--config', 'vite.gallery.config.ts', '--outDir', dist],
    { cwd: ui, stdio: 'pipe' },
  );
  browser = await launchBrowser();
});
after(() => browser?.close());

const gallery = (fn) => withApp(browser, { noBackend: true, dist }, fn);
const events = (page) => page.evaluate(() => [...window.kitEvents]);

describe('kit', () => {
  it('dialog: Escape, a click outside and Cancel call the cancel handler, never the confirm one', async () => {
    await gallery(async ({ page }) => {
      const dialog = page.getByRole('dialog', { name: 'Remove “Weekly sync”?' });
      const open = async () => {
        await page.getByRole('button', { name: 'Open dialog' }).click();
        await dialog.waitFor();
      };
      await open();
      assert.equal(await dialog.getByText("This can't be undone.").count(), 1);
      await screenshot(page, 'kit-dialog');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['cancel']);

      await open();
      await page.mouse.click(8, 790); // on the overlay, outside the dialog
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['cancel', 'cancel']);

      await open();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      await open();
      await dialog.getByRole('button', { name: 'Remove' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['cancel', 'cancel', 'cancel', 'confirm']);
    });
  });

  it('dialog: a cancel handler that keeps it open wins over Escape and the outside click', async () => {
    await gallery(async ({ page }) => {
      await page.getByRole('button', { name: 'Open stubborn dialog' }).click();
      const dialog = page.getByTestId('stubborn-dialog');
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await page.mouse.click(8, 790);
      await eventually(async () => (await events(page)).length === 2, 'both cancels');
      assert.ok(await dialog.isVisible());
      assert.deepEqual(await events(page), ['stubborn cancel', 'stubborn cancel']);
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
    });
  });

  it('select: opens, moves past disabled options and chooses by keyboard; Escape keeps the value', async () => {
    await gallery(async ({ page }) => {
      const trigger = page.getByRole('combobox', { name: 'Fruit' });
      const value = () => page.getByTestId('fruit').innerText();
      await trigger.focus();
      await page.keyboard.press('Enter');
      const list = page.getByRole('listbox');
      await list.waitFor();
      assert.notEqual(await page.getByRole('option', { name: 'Banana' }).getAttribute('data-disabled'), null);
      await screenshot(page, 'kit-select-open');
      await page.keyboard.press('ArrowDown'); // Banana is disabled: Cherry
      await page.keyboard.press('Enter');
      await list.waitFor({ state: 'detached' });
      assert.equal(await value(), 'cherry');

      await trigger.focus();
      await page.keyboard.press('ArrowDown');
      await list.waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });
      assert.equal(await value(), 'cherry');
      assert.equal(await trigger.innerText(), 'Cherry');
      assert.deepEqual(await events(page), ['select cherry']);
    });
  });

  it('tabs: arrows, Home and End move and choose, skipping a disabled tab', async () => {
    await gallery(async ({ page }) => {
      const panel = () => page.getByRole('tabpanel').innerText();
      const selected = () => page.getByRole('tab', { selected: true }).innerText();
      await page.getByRole('tab', { name: 'One' }).focus();
      assert.equal(await panel(), 'Panel one');
      await page.keyboard.press('ArrowRight');
      assert.equal(await selected(), 'Two');
      assert.equal(await panel(), 'Panel two');
      await page.keyboard.press('ArrowRight'); // Three is disabled
      assert.equal(await selected(), 'Four');
      await page.keyboard.press('Home');
      assert.equal(await selected(), 'One');
      await page.keyboard.press('End');
      assert.equal(await selected(), 'Four');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await selected(), 'Two');
      assert.equal(await panel(), 'Panel two');
    });
  });

  it('number field: out of range is clamped, empty goes back to its fallback; the error line shows', async () => {
    await gallery(async ({ page }) => {
      const field = page.getByLabel('Keep logs for (days)');
      const days = () => page.getByTestId('days').innerText();
      for (const [typed, want] of [['500', '90'], ['0', '1'], ['7.4', '7'], ['', '14']]) {
        await field.fill(typed);
        await field.press('Tab');
        assert.equal(await days(), want, typed);
        assert.equal(await field.inputValue(), want, typed);
      }
      await field.fill('75');
      await field.press('Tab');
      await page.getByRole('alert').filter({ hasText: 'That is long.' }).waitFor();
      assert.match(await field.getAttribute('aria-describedby'), /g-days-error/);
      await screenshot(page, 'kit-gallery');
    });
  });
});
