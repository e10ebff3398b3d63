// The Trash's sessions: one request per intent, and a read that failed says
// nothing about the retention.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

afterEach(() => vi.unstubAllGlobals());

async function load(
  route: (m: string, p: string) => ReturnType<typeof json> | Promise<ReturnType<typeof json>>,
) {
  vi.resetModules();
  const s = fakeShell({ backend: (m, p) => route(m, p) }).install();
  const { trash } = await import('./trash.svelte');
  return { s, trash };
}

describe('trash', () => {
  it.each([
    ['a failed first read', 503, ''],
    ['a read', 200, 'Auto-removed after 30 days'],
  ])('the retention line after %s', async (_name, status, want) => {
    const { trash } = await load(() =>
      status === 200
        ? json(200, { trash: [], retention_days: 30 })
        : json(503, { detail: 'injected' }),
    );
    await trash.load();
    expect(trash.retention).toBe(want);
  });

  it('Restore clicked twice while the first is out sends one request, then reads the list again', async () => {
    let answer!: () => void;
    const items = [{ id: 'x', deleted_at: '2025-01-01T00:00:00Z' }];
    const { s, trash } = await load(async (m) => {
      if (m === 'POST') {
        await new Promise<void>((r) => (answer = r));
        items.length = 0;
        return json(200, { ok: true });
      }
      return json(200, { trash: items.map((x) => ({ ...x })), retention_days: 30 });
    });
    await trash.load();
    const first = trash.restore('x');
    const second = trash.restore('x');
    await settle();
    expect(trash.acts.pending('restore:x')).toBe(true);
    answer();
    await Promise.all([first, second]);
    expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual(['POST /sessions/x/restore']);
    expect(trash.items).toEqual([]);
    expect(trash.loadError).toBe('');
    expect(trash.rowError('x')).toBe('');
  });

  it('a restored row rests until the list is read again, even when that read fails', async () => {
    let reads = 0;
    const { trash } = await load((m) => {
      if (m === 'POST') return json(200, { ok: true });
      reads += 1;
      return reads === 1
        ? json(200, { trash: [{ id: 'x' }, { id: 'y' }], retention_days: 30 })
        : json(503, { detail: 'busy' });
    });
    await trash.load();
    await trash.restore('x');
    expect(trash.items.map((t) => [t.id, trash.busy(t.id)])).toEqual([
      ['x', true],
      ['y', false],
    ]);
    expect(trash.loadError).toBe("Couldn't load trashed sessions: busy");
  });

  it('a failed restore shows on its own row only', async () => {
    const { trash } = await load((m, p) => {
      if (m !== 'GET') return json(500, { detail: `no ${p}` });
      return json(200, { trash: [{ id: 'x' }, { id: 'y' }], retention_days: 30 });
    });
    await trash.load();
    await trash.restore('x');
    expect([trash.rowError('x'), trash.rowError('y')]).toEqual([
      "Couldn't restore session: no /sessions/x/restore",
      '',
    ]);
    expect(trash.loadError).toBe('');
  });
});
