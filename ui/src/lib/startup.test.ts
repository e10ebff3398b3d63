import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, type BackendRoute } from '../test/fakeShell';

async function load() {
  vi.resetModules();
  const { startSequence } = await import('./startup');
  const { connection } = await import('./api/connection.svelte');
  const log = await import('./log/frontendLog');
  const { tasks } = await import('./stores/tasks.svelte');
  return { startSequence, connection, log, tasks };
}

const INFO = { host: '127.0.0.1', port: 5000, token: 'secret-token' };

function standIn(overrides: Record<string, ReturnType<BackendRoute>> = {}): BackendRoute {
  return (method, path) => {
    const key = `${method} ${path.split('?')[0]}`;
    if (key in overrides) return overrides[key];
    if (key === 'GET /health') return json(200, { ok: true });
    if (key === 'GET /tasks')
      return json(200, { tasks: [{ id: 't1', task: 'x', status: 'pending' }] });
    if (key === 'GET /config/llm') return json(200, { provider: 'codex', managed_local: false });
    return json(200, {});
  };
}

function shell(route: BackendRoute, info: () => unknown = () => INFO) {
  return fakeShell({
    backend: route,
    commands: {
      get_backend_info: info,
      crash_state: () => ({ crashed: false, reports: 0, last_kind: null }),
      'plugin:app|version': () => '4.0.0',
      append_frontend_log: () => null,
    },
  }).install();
}

const unhandled: unknown[] = [];
const onUnhandled = (reason: unknown) => unhandled.push(reason);

beforeEach(() => {
  vi.useFakeTimers();
  unhandled.length = 0;
  process.on('unhandledRejection', onUnhandled);
});

afterEach(() => {
  process.off('unhandledRejection', onUnhandled);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('start sequence', () => {
  it('a normal start connects, starts every store and waits for the first task refresh', async () => {
    const s = shell(standIn());
    const { startSequence, connection, tasks } = await load();
    expect(connection.state).toBe('connecting');
    const done = startSequence();
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(connection.state).toBe('connected');
    expect(tasks.tasks.map((t) => t.id)).toEqual(['t1']);
    const requests = s.requests();
    expect(requests[0]).toBe('GET /health');
    for (const r of [
      'GET /recording/devices',
      'GET /config/consent',
      'GET /recording/status',
      'GET /config/hotkeys',
      'GET /config/diagnostics',
      'GET /config/llm',
      'GET /config/storage',
      'GET /config/onboarding',
      'GET /engine/status',
      'GET /tasks',
    ]) {
      expect(
        requests.some((x) => x.startsWith(r)),
        r,
      ).toBe(true);
    }
    expect(s.names()).toContain('crash_state');
    expect(s.names()).toContain('plugin:app|version');
    // The task refresh is the last thing the sequence waits for.
    expect(s.names().indexOf('get_backend_info')).toBe(0);
    // The token never lands in the log.
    await vi.advanceTimersByTimeAsync(5000);
    expect(JSON.stringify(s.calls.filter((c) => c.name !== 'get_backend_info'))).not.toContain(
      INFO.token,
    );
  });

  it('a failing get_backend_info gives no-backend, logs stage "info" and starts the crash watch', async () => {
    const s = shell(standIn(), () => {
      throw 'backend not ready';
    });
    const { startSequence, connection, log } = await load();
    await startSequence();
    expect(connection.state).toBe('no-backend');
    expect(log.pendingEntries()[0]).toEqual({
      event: 'backend_unreachable',
      level: 'error',
      fields: { stage: 'info' },
    });
    await vi.advanceTimersByTimeAsync(10);
    expect(s.names()).toContain('crash_state');
    expect(s.requests()).not.toContain('GET /health');
  });

  it('forty failed health checks give offline with stage "health"', async () => {
    const s = shell(standIn({ 'GET /health': json(503, { ok: false }) }));
    const { startSequence, connection, log } = await load();
    const done = startSequence();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(connection.state).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(connection.state).toBe('offline');
    expect(s.requests().filter((r) => r === 'GET /health')).toHaveLength(40);
    expect(log.pendingEntries().map((e) => [e.event, e.fields])).toContainEqual([
      'backend_unreachable',
      { stage: 'health' },
    ]);
  });

  it('a failing first task refresh does not escape as an unhandled rejection', async () => {
    shell(standIn({ 'GET /tasks': json(500, { detail: 'db locked' }) }));
    const { startSequence, connection } = await load();
    const done = startSequence();
    await vi.advanceTimersByTimeAsync(100);
    await expect(done).resolves.toBeUndefined();
    expect(connection.state).toBe('connected');
    await vi.advanceTimersByTimeAsync(100);
    vi.useRealTimers();
    await new Promise((r) => setTimeout(r, 20));
    expect(unhandled).toEqual([]);
  });

  it('stores failing to start leave no unhandled rejection behind', async () => {
    const s = shell(() => json(200, { ok: true }));
    s.setBackend((_method, path) => (path === '/health' ? json(200, { ok: true }) : json(500, {})));
    s.commands.crash_state = () => {
      throw 'nope';
    };
    s.commands['plugin:app|version'] = () => {
      throw 'no';
    };
    const { startSequence, connection } = await load();
    await startSequence();
    await vi.advanceTimersByTimeAsync(2000);
    vi.useRealTimers();
    await new Promise((r) => setTimeout(r, 20));
    expect(connection.state).toBe('connected');
    expect(unhandled).toEqual([]);
  });
});
