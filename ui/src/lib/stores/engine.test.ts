import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeShell, json, settle } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  return import('./engine.svelte');
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const HOUR = 3_600_000;

describe('engine death watch', () => {
  it('restarts three times in a fixed hour, then a new window restarts again', async () => {
    const s = fakeShell({
      backend: () => json(200, { running: true }),
      commands: { restart_engine: () => ({ host: '127.0.0.1', port: 1 }) },
    }).install();
    const { engine } = await load();
    await engine.initCrashWatch();
    await engine.initCrashWatch();
    expect(s.listeners('engine-died')).toBe(1);
    const restarts = () => s.names().filter((n) => n === 'restart_engine').length;

    const t0 = 10 * HOUR;
    for (const dt of [0, 1000, HOUR - 1]) engine.onDied(t0 + dt);
    await settle();
    expect(restarts()).toBe(3);
    engine.onDied(t0 + HOUR); // same window (not more than an hour since it began)
    await settle();
    expect(restarts()).toBe(3);
    expect(engine.died).toBe(true);
    engine.onDied(t0 + HOUR + 1); // a new window
    await settle();
    expect(restarts()).toBe(4);
    expect(engine.died).toBe(false);
  });

  it('the event triggers a restart; a failed restart keeps the banner', async () => {
    const s = fakeShell({
      backend: () => json(200, { running: false }),
      commands: {
        restart_engine: () => {
          throw 'the built-in AI engine binary was not found';
        },
      },
    }).install();
    const { engine } = await load();
    await engine.initCrashWatch();
    s.emit('engine-died', { code: 1 });
    await settle();
    expect(s.names()).toContain('restart_engine');
    expect(engine.died).toBe(true);
    expect(engine.restarting).toBe(false);
  });
});

describe('auto-start', () => {
  it('with a cloud provider reads the status but starts nothing', async () => {
    const s = fakeShell({
      backend: (_m, p) =>
        p === '/config/llm'
          ? json(200, { provider: 'openai', managed_local: false })
          : json(200, { running: false }),
      commands: { start_engine: () => ({}) },
    }).install();
    const { engine } = await load();
    await engine.autoStartIfConfigured();
    expect(s.requests()).toEqual(['GET /config/llm', 'GET /engine/status']);
    expect(s.names()).not.toContain('start_engine');
  });

  it('with the built-in engine starts it and polls at most 60 times, 500 ms apart', async () => {
    const s = fakeShell({
      backend: (_m, p) =>
        p === '/config/llm'
          ? json(200, { provider: 'ollama', managed_local: true })
          : json(200, { running: false }),
      commands: {
        start_engine: () => {
          throw 'no free local port for the engine';
        },
      },
    }).install();
    const { engine } = await load();
    const done = engine.autoStartIfConfigured();
    await vi.advanceTimersByTimeAsync(60 * 500 + 1000);
    await done;
    // One read before the start, 60 polls, and the read once the start ended.
    expect(s.requests().filter((r) => r === 'GET /engine/status')).toHaveLength(62);
    expect(engine.startError).toBe('no free local port for the engine');
    expect(engine.starting).toBe(false);
  });

  it('ensureStarted times out with its own text when the start itself succeeded', async () => {
    fakeShell({
      backend: () => json(200, { running: false }),
      commands: { start_engine: () => ({}) },
    }).install();
    const { engine, START_TIMEOUT_TEXT } = await load();
    const done = engine.ensureStarted();
    await vi.advanceTimersByTimeAsync(40_000);
    await expect(done).resolves.toBe(false);
    expect(engine.startError).toBe(START_TIMEOUT_TEXT);
  });

  it('ensureStarted stops at once when there is no engine executable to start', async () => {
    const s = fakeShell({
      backend: () => json(200, { running: false }),
      commands: {
        start_engine: () => {
          throw 'the built-in AI engine binary was not found';
        },
      },
    }).install();
    const { engine } = await load();
    await expect(engine.ensureStarted()).resolves.toBe(false);
    expect(engine.startError).toBe('the built-in AI engine binary was not found');
    expect(engine.starting).toBe(false);
    // One status read before the start, no polls, the read once the start ended.
    expect(s.requests()).toEqual(['GET /engine/status', 'GET /engine/status']);
  });
});

describe('one start and one restart at a time, the status read again after', () => {
  /** The engine runs once `start_engine`, held until the test says, was answered. */
  function engineShell() {
    const state = { running: false };
    const start = deferred<unknown>();
    const s = fakeShell({
      backend: () => json(200, { running: state.running }),
      commands: {
        start_engine: async () => {
          await start.promise;
          state.running = true;
          return {};
        },
      },
    }).install();
    return {
      s,
      state,
      start,
      starts: () => s.names().filter((n) => n === 'start_engine').length,
    };
  }

  it('a start asked for while one runs waits for it and sends nothing', async () => {
    const e = engineShell();
    const { engine } = await load();
    const auto = engine.ensureStarted();
    await settle();
    const click = engine.ensureStarted();
    await settle();
    expect([e.starts(), engine.starting]).toEqual([1, true]);
    e.start.resolve({});
    await vi.advanceTimersByTimeAsync(0);
    await expect(Promise.all([auto, click])).resolves.toEqual([true, true]);
    expect([e.starts(), engine.starting, engine.running]).toEqual([1, false, true]);
  });

  it('a start dropped by its screen stops polling and shows nothing', async () => {
    const e = engineShell();
    e.s.commands.start_engine = () => {
      throw 'no free local port for the engine';
    };
    const { engine } = await load();
    const started = engine.ensureStarted();
    await vi.advanceTimersByTimeAsync(1200);
    expect(engine.startError).toBe('no free local port for the engine');
    const reads = e.s.requests().length;
    engine.cancelStart();
    expect(engine.starting).toBe(false);
    await vi.advanceTimersByTimeAsync(40_000);
    await expect(started).resolves.toBe(false);
    // At most the poll under way and the read once the start ended.
    expect(e.s.requests().length).toBeLessThanOrEqual(reads + 2);
    expect(engine.startError).toBe('no free local port for the engine');
  });

  it('Restart clicked while one runs sends nothing; a death meanwhile with no restart left keeps the banner', async () => {
    const answers: Array<ReturnType<typeof deferred<unknown>>> = [];
    const s = fakeShell({
      backend: () => json(200, { running: false }),
      commands: {
        restart_engine: () => {
          const d = deferred<unknown>();
          answers.push(d);
          return d.promise;
        },
      },
    }).install();
    const { engine } = await load();
    engine.died = true;
    void engine.restart();
    await engine.restart();
    expect([answers.length, engine.restarting]).toEqual([1, true]);
    const t0 = 10 * HOUR;
    for (const dt of [0, 1, 2]) engine.onDied(t0 + dt); // three restarts in the window
    engine.onDied(t0 + 3); // none left: the engine stays down
    expect(answers).toHaveLength(4);
    expect(engine.restarting).toBe(false);
    for (const a of answers) a.resolve({ host: '127.0.0.1', port: 1 });
    await settle();
    expect(engine.died).toBe(true);
    expect(s.requests()).toContain('GET /engine/status');
  });
});

describe('noteLlmError', () => {
  it.each([
    ['503 {"detail":"model too large"}', true, 'model too large'],
    ['503 Service Unavailable', true, 'Service Unavailable'],
    ['5030 {"detail":"x"}', false, ''],
    ['500 {"detail":"x"}', false, ''],
  ])('%j', async (message, handled, shown) => {
    const { engine } = await load();
    expect(engine.noteLlmError(new Error(message))).toBe(handled);
    expect(engine.modelUnavailable).toBe(handled);
    expect(engine.modelUnavailableMsg).toBe(shown);
  });
});

describe('engine status', () => {
  it('a failed read says why until one answers (no status is not an engine without models)', async () => {
    let fail = true;
    fakeShell({
      backend: () =>
        fail ? json(503, { detail: 'busy' }) : json(200, { running: true, models: ['a:1'] }),
    }).install();
    const { engine } = await load();
    await engine.refreshStatus();
    expect(engine.status).toBeNull();
    expect(engine.statusError).toMatch(/busy/);
    fail = false;
    await engine.refreshStatus();
    expect(engine.status?.models).toEqual(['a:1']);
    expect(engine.statusError).toBe('');
  });
});
