// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendRoute } from '../../test/fakeShell';

// The request module hands the log its sender when it loads, as in the app.
async function load() {
  vi.resetModules();
  await import('../api/backend');
  return import('./frontendLog');
}

function sink(answer: BackendRoute = () => json(200, { ok: true })) {
  const posted: unknown[][] = [];
  const route: BackendRoute = (method, path, body) => {
    if (path === '/diagnostics/log') posted.push((body as { entries: unknown[] }).entries);
    return answer(method, path, body);
  };
  return { posted, route };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-04T05:06:07.089Z'));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('buffer and flush', () => {
  it('the 50th entry flushes at once, in logging order', async () => {
    const { posted, route } = sink();
    const shell = fakeShell({ backend: route }).install();
    const log = await load();
    for (let i = 0; i < 49; i++) log.log('e', { i });
    await settle();
    expect(posted).toEqual([]);
    log.log('e', { i: 49 }, 'warn');
    await settle();
    expect(posted).toHaveLength(1);
    expect(posted[0]).toHaveLength(50);
    expect(posted[0][0]).toEqual({ event: 'e', level: 'info', fields: { i: 0 } });
    expect(posted[0][49]).toEqual({ event: 'e', level: 'warn', fields: { i: 49 } });
    // The flush cancelled the timer: nothing more is sent later.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(posted).toHaveLength(1);
    // The sink's request is silent and never itself logged.
    expect(shell.requests()).toEqual(['POST /diagnostics/log']);
  });

  it('a single entry is flushed 3,000 ms after it was logged', async () => {
    const { posted, route } = sink();
    fakeShell({ backend: route }).install();
    const log = await load();
    log.logError('window_error', { error: 'x' });
    await vi.advanceTimersByTimeAsync(2999);
    expect(posted).toEqual([]);
    log.log('later'); // does not restart the timer
    await vi.advanceTimersByTimeAsync(1);
    expect(posted).toEqual([
      [
        { event: 'window_error', level: 'error', fields: { error: 'x' } },
        { event: 'later', level: 'info', fields: {} },
      ],
    ]);
  });

  it('hiding the page flushes at once', async () => {
    const { posted, route } = sink();
    fakeShell({ backend: route }).install();
    const log = await load();
    log.installGlobalErrorHandlers(window);
    log.log('a');
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(posted).toEqual([[{ event: 'a', level: 'info', fields: {} }]]);
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
  });

  it('an empty buffer sends nothing', async () => {
    const shell = fakeShell({ backend: () => json(200, {}) }).install();
    const log = await load();
    await log.flush();
    expect(shell.calls).toEqual([]);
  });
});

describe('fields', () => {
  it('cuts top-level texts over 2,000 characters, keeps nested ones and other values', async () => {
    const log = await load();
    const long = 'x'.repeat(2001);
    const fields = log.prepareFields({
      long,
      exact: 'y'.repeat(2000),
      nested: { deep: long },
      list: [long],
      n: 5,
      flag: true,
      nothing: null,
    });
    expect(fields.long).toBe('x'.repeat(2000) + '…');
    expect(fields.exact).toBe('y'.repeat(2000));
    expect(fields.nested).toEqual({ deep: long });
    expect(fields.list).toEqual([long]);
    expect([fields.n, fields.flag, fields.nothing]).toEqual([5, true, null]);
  });

  it('counts characters, not UTF-16 units, and survives values JSON cannot hold', async () => {
    const log = await load();
    const emoji = '😀'.repeat(2001);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const fields = log.prepareFields({ emoji, big: 10n, cyclic });
    expect(Array.from(fields.emoji as string)).toHaveLength(2001);
    expect((fields.emoji as string).endsWith('😀…')).toBe(true);
    expect(fields.big).toBe('10');
    expect(fields.cyclic).toBe('[object Object]');
    expect(() => JSON.stringify(fields)).not.toThrow();
  });
});

describe('fallback to the shell', () => {
  it('before the request module has loaded, a flush goes to the shell', async () => {
    const lines: string[] = [];
    const shell = fakeShell({
      backend: () => json(200, {}),
      commands: { append_frontend_log: (a) => void lines.push(a.line as string) },
    }).install();
    vi.resetModules();
    const log = await import('./frontendLog');
    log.log('early');
    await log.flush();
    expect(shell.names()).toEqual(['append_frontend_log']);
    expect(JSON.parse(lines[0]).event).toBe('early');
  });

  it('one append_frontend_log per entry, each line starting with ts', async () => {
    const lines: string[] = [];
    const shell = fakeShell({
      backend: () => json(503, { detail: 'down' }),
      commands: { append_frontend_log: (a) => void lines.push(a.line as string) },
    }).install();
    const log = await load();
    log.log('one', { a: 1 });
    log.log('two', { b: undefined }, 'warn');
    await log.flush();
    expect(lines.map((l) => JSON.parse(l))).toEqual([
      {
        ts: '2025-03-04T05:06:07.089Z',
        level: 'info',
        source: 'frontend',
        event: 'one',
        fields: { a: 1 },
      },
      {
        ts: '2025-03-04T05:06:07.089Z',
        level: 'warn',
        source: 'frontend',
        event: 'two',
        fields: {},
      },
    ]);
    for (const l of lines) expect(l.startsWith('{"ts":"')).toBe(true);
    // The failed sink is not itself logged.
    expect(log.pendingEntries()).toEqual([]);
    expect(shell.names()).toEqual([
      'backend_request',
      'append_frontend_log',
      'append_frontend_log',
    ]);
  });

  it('stops at the first failed call: that entry and the rest are dropped', async () => {
    let n = 0;
    const shell = fakeShell({
      commands: {
        backend_request: () => {
          throw 'backend not ready';
        },
        append_frontend_log: () => {
          n += 1;
          if (n === 2) throw 'disk full';
        },
      },
    }).install();
    const log = await load();
    log.log('a');
    log.log('b');
    log.log('c');
    await log.flush();
    expect(shell.names().filter((x) => x === 'append_frontend_log')).toHaveLength(2);
    expect(log.pendingEntries()).toEqual([]);
  });

  it('outside the shell the entries are dropped', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('no', { status: 500 })),
    );
    const log = await load();
    log.log('a');
    await expect(log.flush()).resolves.toBeUndefined();
    expect(log.pendingEntries()).toEqual([]);
  });
});

describe('window error capture', () => {
  it('logs window errors and unhandled rejections with their details', async () => {
    fakeShell({ backend: () => json(200, {}) }).install();
    const log = await load();
    log.installGlobalErrorHandlers(window);
    log.installGlobalErrorHandlers(window); // once only

    const boom = new Error('boom');
    window.dispatchEvent(
      new ErrorEvent('error', {
        message: 'Uncaught boom',
        filename: 'app.js',
        lineno: 3,
        colno: 9,
        error: boom,
      }),
    );
    window.dispatchEvent(new ErrorEvent('error', {}));
    const rejection = (reason: unknown) => {
      const ev = new Event('unhandledrejection') as Event & { reason: unknown };
      ev.reason = reason;
      window.dispatchEvent(ev);
    };
    const err = new TypeError('bad');
    rejection(err);
    rejection({ code: 7 });
    rejection('plain');

    expect(log.pendingEntries()).toEqual([
      {
        event: 'window_error',
        level: 'error',
        fields: { error: 'Uncaught boom', file: 'app.js:3:9', stack: boom.stack },
      },
      { event: 'window_error', level: 'error', fields: { error: 'unknown' } },
      { event: 'unhandled_rejection', level: 'error', fields: { error: 'bad', stack: err.stack } },
      { event: 'unhandled_rejection', level: 'error', fields: { error: '{"code":7}' } },
      { event: 'unhandled_rejection', level: 'error', fields: { error: 'plain' } },
    ]);
  });
});
