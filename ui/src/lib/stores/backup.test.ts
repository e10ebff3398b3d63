import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  return import('./backup.svelte');
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('backup messages', () => {
  it.each([
    ['export', { sessions: 1, skipped: 0, path: '' }, 'Exported 1 session.'],
    ['export', { sessions: 0, skipped: 0, path: '' }, 'Exported 0 sessions.'],
    [
      'import',
      { sessions: 1, skipped: 0, path: '' },
      'Restored 1 session. 0 existing sessions skipped. Open Sessions to view them.',
    ],
    [
      'import',
      { sessions: 4, skipped: 1, path: '' },
      'Restored 4 sessions. 1 existing session skipped. Open Sessions to view them.',
    ],
  ] as const)('%s %j', async (kind, result, text) => {
    const { backupMessage } = await load();
    expect(backupMessage(kind, result)).toBe(text);
  });
});

describe('backup store', () => {
  function shellWith(done: unknown, chosen: unknown = '/home/u/backup.zip') {
    return fakeShell({
      backend: (_m, path) =>
        path.startsWith('/jobs/')
          ? json(200, { status: 'done', ...(done as object) })
          : json(200, { status: 'running', job_id: 'j1' }),
      commands: { choose_session_archive: () => chosen },
    }).install();
  }

  it('an import answer without skipped reads as 0 skipped', async () => {
    vi.useFakeTimers();
    shellWith({ sessions: 1, path: '/home/u/backup.zip' });
    const { backup } = await load();
    const run = backup.choose('import');
    await vi.advanceTimersByTimeAsync(1300);
    await run;
    expect(backup.message).toBe(
      'Restored 1 session. 0 existing sessions skipped. Open Sessions to view them.',
    );
    expect(backup.busy).toBeNull();
  });

  it('an answer without a numeric count is an error, never "undefined sessions"', async () => {
    vi.useFakeTimers();
    shellWith({ path: '/home/u/backup.zip' });
    const { backup } = await load();
    const run = backup.choose('export');
    await vi.advanceTimersByTimeAsync(1300);
    await run;
    expect(backup.message).toBe('');
    expect(backup.error).toContain('sessions');
    expect(backup.error).not.toContain('undefined');
  });

  it('one operation per intent: a second click while the chooser is open opens none', async () => {
    let choose!: (path: string | null) => void;
    const shell = fakeShell({
      backend: () => json(500, { detail: 'disk full' }),
      commands: { choose_session_archive: () => new Promise((ok) => (choose = ok)) },
    }).install();
    const { backup } = await load();
    const first = backup.choose('export');
    await settle();
    await backup.choose('export');
    await backup.choose('import');
    expect(shell.names().filter((n) => n === 'choose_session_archive')).toHaveLength(1);
    expect(backup.pending).toBe(true);
    choose('/home/u/backup.zip');
    await first;
    // The job's failure is shown in the section, and nothing claims success.
    expect([backup.error, backup.message, backup.pending]).toEqual(['disk full', '', false]);
  });

  it('a restored backup reads the session list again', async () => {
    vi.useFakeTimers();
    const shell = shellWith({ sessions: 2, skipped: 0, path: '/home/u/backup.zip' });
    const { backup } = await load();
    const run = backup.choose('import');
    await vi.advanceTimersByTimeAsync(1300);
    await run;
    expect(backup.message).toMatch(/^Restored 2 sessions\./);
    expect(shell.requests().at(-1)).toBe('GET /sessions');
  });

  it('a cancelled chooser does nothing; outside the shell the chooser says why', async () => {
    const shell = shellWith({ sessions: 1 }, null);
    const { backup } = await load();
    await backup.choose('export');
    expect(shell.requests()).toEqual([]);
    vi.unstubAllGlobals();
    const again = await load();
    await again.backup.choose('export');
    expect(again.backup.error).toBe("Open Velmar's desktop app to choose a backup file.");
  });
});
