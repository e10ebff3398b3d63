import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeShell } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  const recovery = await import('./recovery.svelte');
  const log = await import('../log/frontendLog');
  return { ...recovery, log };
}

function info(
  alive: boolean,
  logs = [
    { name: 'backend.log', path: '/l/backend.log', tail: '', present: false },
    {
      name: 'shell-events.jsonl',
      path: '/l/shell-events.jsonl',
      tail: '{"event":"app_start"}',
      present: true,
    },
  ],
) {
  return {
    log_dir: '/l',
    config_dir: '/c',
    backend_alive: alive,
    launch: 'python:python3',
    app_version: '4.0.0',
    logs,
  };
}

afterEach(() => vi.unstubAllGlobals());

describe('recovery screen model', () => {
  it('loads 30 lines and selects the first log with something in it', async () => {
    const s = fakeShell({ commands: { recovery_info: () => info(true) } }).install();
    const { RecoveryModel } = await load();
    const m = new RecoveryModel(async () => {});
    await m.load();
    expect(s.calls).toEqual([{ name: 'recovery_info', args: { lines: 30 } }]);
    expect(m.selected).toBe(1);
    m.selected = 0;
    await m.load(); // a refresh keeps the choice
    expect(m.selected).toBe(0);
  });

  it.each([
    [
      'no readable log',
      [
        { name: 'a', path: 'a', tail: '  \n', present: true },
        { name: 'b', path: 'b', tail: '', present: false },
      ],
      0,
    ],
    ['only the first', [{ name: 'a', path: 'a', tail: 'x', present: true }], 0],
  ])('selects the first log when there is %s', async (_n, logs, want) => {
    const { firstReadableLog } = await load();
    expect(firstReadableLog(logs)).toBe(want);
  });

  it('a failed load shows its message', async () => {
    fakeShell({ commands: { recovery_info: () => ({ nonsense: true }) } }).install();
    const { RecoveryModel } = await load();
    const m = new RecoveryModel(async () => {});
    await m.load();
    expect(m.error).toBe('malformed recovery information');
    expect(m.info).toBeNull();
  });

  it.each([
    [false, ['recovery_info', 'restart_backend', 'retry'], [{ auto: true }]],
    [true, ['recovery_info', 'retry'], []],
  ])('Retry with backend_alive=%s runs %j', async (alive, order, logged) => {
    const order_: string[] = [];
    const s = fakeShell({
      commands: {
        recovery_info: (a) => {
          order_.push('recovery_info');
          expect(a).toEqual({ lines: 1 });
          return info(alive);
        },
        restart_backend: () => {
          order_.push('restart_backend');
          return null;
        },
      },
    }).install();
    const { RecoveryModel, log } = await load();
    // The start sequence replaces the screen: nothing is read for it after.
    const m = new RecoveryModel(async () => {
      order_.push('retry');
      m.dispose();
    });
    await m.retry();
    expect(order_).toEqual(order);
    expect(log.pendingEntries().map((e) => e.fields)).toEqual(logged);
    expect(m.action).toBe('');
    void s;
  });

  it('a failing restart shows its text, reloads 30 lines and does not retry', async () => {
    const s = fakeShell({
      commands: {
        recovery_info: () => info(false),
        restart_backend: () => {
          throw "couldn't start the backend: No such file or directory (os error 2)";
        },
      },
    }).install();
    const { RecoveryModel } = await load();
    const retry = vi.fn(async () => {});
    const m = new RecoveryModel(retry);
    await m.retry();
    expect(m.error).toBe("couldn't start the backend: No such file or directory (os error 2)");
    expect(retry).not.toHaveBeenCalled();
    expect(s.calls.map((c) => [c.name, c.args])).toEqual([
      ['recovery_info', { lines: 1 }],
      ['restart_backend', {}],
      ['recovery_info', { lines: 30 }],
    ]);
  });

  it('one action at a time', async () => {
    let release!: () => void;
    fakeShell({
      commands: {
        restart_backend: () => new Promise<null>((r) => (release = () => r(null))),
        recovery_info: () => info(true),
      },
    }).install();
    const { RecoveryModel } = await load();
    const retry = vi.fn(async () => {});
    const m = new RecoveryModel(retry);
    const first = m.restartBackend();
    expect(m.action).toBe('restart');
    await m.retry();
    await m.resetSettings();
    release();
    await first;
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('reset: reset_app_config, log, restart_backend, retry; the result survives a new screen', async () => {
    const order: string[] = [];
    fakeShell({
      commands: {
        reset_app_config: () => {
          order.push('reset_app_config');
          return { backup: '/c/config.json.bak-20250101-000000', removed: ['config.json'] };
        },
        restart_backend: () => void order.push('restart_backend'),
      },
    }).install();
    const { RecoveryModel, log } = await load();
    const m = new RecoveryModel(async () => void order.push('retry'));
    await m.resetSettings();
    expect(order).toEqual(['reset_app_config', 'restart_backend', 'retry']);
    expect(log.pendingEntries()).toEqual([
      { event: 'recovery_config_reset', level: 'warn', fields: {} },
    ]);
    expect(new RecoveryModel(async () => {}).resetResult).toEqual({
      backup: '/c/config.json.bak-20250101-000000',
      removed: ['config.json'],
    });
  });

  it('a failure answered after the screen went away is not shown and reads nothing', async () => {
    const restart = deferred<null>();
    const s = fakeShell({
      commands: { restart_backend: () => restart.promise, recovery_info: () => info(true) },
    }).install();
    const { RecoveryModel } = await load();
    const retry = vi.fn(async () => {});
    const m = new RecoveryModel(retry);
    const done = m.restartBackend();
    m.dispose();
    expect(m.action).toBe('');
    restart.reject("couldn't start the backend: gone");
    await done;
    expect(m.error).toBe('');
    expect(retry).not.toHaveBeenCalled();
    expect(s.names()).toEqual(['restart_backend']);
    await m.retry(); // a gone screen does nothing
    expect(s.names()).toEqual(['restart_backend']);
  });

  it('a Refresh answered after a failed restart does not replace the read made after it', async () => {
    const early = deferred<ReturnType<typeof info>>();
    const reads = [() => early.promise, () => info(false)];
    fakeShell({
      commands: {
        recovery_info: () => reads.shift()!(),
        restart_backend: () => {
          throw 'backend exited at once';
        },
      },
    }).install();
    const { RecoveryModel } = await load();
    const m = new RecoveryModel(async () => {});
    const refresh = m.load(30); // begun while the backend still ran
    await m.restartBackend();
    expect([m.error, m.info?.backend_alive]).toEqual(['backend exited at once', false]);
    early.resolve(info(true));
    await refresh;
    expect(m.info?.backend_alive).toBe(false);
  });
});
