import { beforeEach, describe, expect, it, vi } from 'vitest';

async function load() {
  vi.resetModules();
  return import('./confirm.svelte');
}

describe('destructive actions are confirmed first', () => {
  let ran: string[];
  beforeEach(() => {
    ran = [];
  });

  it.each([
    ['confirm', true, ['delete']],
    ['cancel', false, []],
  ] as const)('%s', async (answer, result, want) => {
    const { confirmDialog, destructive } = await load();
    const done = destructive(
      { title: 'Delete “Weekly sync”?', body: "This can't be undone." },
      () => {
        ran.push('delete');
      },
    );
    expect(confirmDialog.open).toBe(true);
    expect([confirmDialog.title, confirmDialog.body, confirmDialog.confirmLabel]).toEqual([
      'Delete “Weekly sync”?',
      "This can't be undone.",
      'Remove',
    ]);
    expect(ran).toEqual([]); // nothing happens before the answer
    if (answer === 'confirm') confirmDialog.confirm();
    else confirmDialog.cancel();
    expect(await done).toBe(result);
    expect(ran).toEqual(want);
    expect(confirmDialog.open).toBe(false);
  });

  it('a newer request replaces a pending one, which counts as cancelled', async () => {
    const { confirmDialog, destructive } = await load();
    const first = destructive({ title: 'Remove A?' }, () => void ran.push('A'));
    const second = destructive({ title: 'Empty the Trash?', confirmLabel: 'Empty' }, () => {
      ran.push('B');
    });
    expect(await first).toBe(false);
    expect(confirmDialog.confirmLabel).toBe('Empty');
    confirmDialog.confirm();
    expect(await second).toBe(true);
    expect(ran).toEqual(['B']);
  });

  it('a failing action reaches the caller', async () => {
    const { confirmDialog, destructive } = await load();
    const done = destructive({ title: 'Remove?' }, async () => {
      throw new Error('404 gone');
    });
    confirmDialog.confirm();
    await expect(done).rejects.toThrow('404 gone');
  });

  it('ask runs its action after closing, once', async () => {
    const { confirmDialog } = await load();
    const action = vi.fn(() => expect(confirmDialog.open).toBe(false));
    confirmDialog.ask('Reset?', '', action, 'Reset');
    confirmDialog.confirm();
    confirmDialog.confirm();
    await Promise.resolve();
    await Promise.resolve();
    expect(action).toHaveBeenCalledTimes(1);
  });
});
