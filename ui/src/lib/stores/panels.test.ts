import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  const { panels } = await import('./panels.svelte');
  const { confirmDialog } = await import('./confirm.svelte');
  return { panels, confirmDialog };
}

let m: Awaited<ReturnType<typeof load>>;
beforeEach(async () => {
  m = await load();
});

describe('panel router', () => {
  it('open toggles: the panel already shown returns to the board', () => {
    const { panels } = m;
    expect(panels.current).toBe('none');
    panels.open('notes');
    expect(panels.current).toBe('notes');
    panels.open('metrics');
    expect(panels.current).toBe('metrics');
    panels.open('metrics');
    expect(panels.current).toBe('none');
    panels.open('none');
    expect(panels.current).toBe('none');
  });

  it('show never closes the panel that is shown', () => {
    const { panels } = m;
    panels.show('settings');
    panels.show('settings');
    expect(panels.current).toBe('settings');
    panels.close();
    expect(panels.current).toBe('none');
  });
});

describe('confirmation dialog', () => {
  it('confirm closes first, then runs the action once', async () => {
    const { confirmDialog } = m;
    const seen: boolean[] = [];
    confirmDialog.ask(
      'Delete?',
      'Gone for good.',
      () => void seen.push(confirmDialog.open),
      'Delete',
    );
    expect([
      confirmDialog.open,
      confirmDialog.title,
      confirmDialog.body,
      confirmDialog.confirmLabel,
    ]).toEqual([true, 'Delete?', 'Gone for good.', 'Delete']);
    confirmDialog.confirm();
    confirmDialog.confirm();
    await settle();
    expect(seen).toEqual([false]);
  });

  it('cancel forgets the action; a new ask replaces the pending one; the label defaults to "Remove"', async () => {
    const { confirmDialog } = m;
    const first = vi.fn();
    const second = vi.fn();
    confirmDialog.ask('A', '', first);
    confirmDialog.ask('B', '', second);
    expect(confirmDialog.confirmLabel).toBe('Remove');
    confirmDialog.confirm();
    await settle();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
    const third = vi.fn();
    confirmDialog.ask('C', '', third);
    confirmDialog.cancel();
    confirmDialog.confirm();
    await settle();
    expect(third).not.toHaveBeenCalled();
  });
});
