import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';
import { permit } from '../../test/permit';
import { AnyObject } from './schema';

// Fresh module instances per test: the stores and the log are singletons.
async function load() {
  vi.resetModules();
  const backend = await import('./backend');
  const { busy } = await import('./busy.svelte');
  const log = await import('../log/frontendLog');
  return { ...backend, busy, log };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the permit', () => {
  it("a change without the action helper's permit does not type-check", async () => {
    const { request, getChecked, runJob } = await load();
    const unpermitted = [
      // @ts-expect-error a POST needs the permit
      () => request('/x', { method: 'POST' }),
      // @ts-expect-error so does a DELETE with a body
      () => request('/x', { method: 'DELETE', body: {} }),
      // @ts-expect-error and a checked PUT
      () => getChecked(AnyObject, '/x', { method: 'PUT', body: {} }),
      // @ts-expect-error and a job
      () => runJob('/x'),
      // @ts-expect-error a function of one's own is no permit
      () => request('/x', { method: 'PATCH', act: () => true }),
    ];
    expect(unpermitted).toHaveLength(5);
  });
});

describe('request inside the shell', () => {
  it('relays method, path and the JSON text of the body, and parses the answer', async () => {
    const shell = fakeShell({ backend: () => json(200, { ok: 1 }) }).install();
    const { request } = await load();
    await expect(
      request('/tasks/1/status', { method: 'POST', act: permit(), body: { status: 'approved' } }),
    ).resolves.toEqual({ ok: 1 });
    await expect(request('/tasks')).resolves.toEqual({ ok: 1 });
    expect(shell.calls).toEqual([
      {
        name: 'backend_request',
        args: { method: 'POST', path: '/tasks/1/status', body: '{"status":"approved"}' },
      },
      { name: 'backend_request', args: { method: 'GET', path: '/tasks', body: null } },
    ]);
  });

  it.each([
    ['empty body', { status: 200, body: '' }, null],
    ['204', { status: 204, body: '' }, null],
    ['JSON null', { status: 200, body: 'null' }, null],
    ['array', { status: 201, body: '[1,2]' }, [1, 2]],
  ])('answers %s', async (_name, answer, want) => {
    fakeShell({ backend: () => answer }).install();
    const { request } = await load();
    await expect(request('/x')).resolves.toEqual(want);
  });

  it('a body that is not JSON fails with the parser error', async () => {
    fakeShell({ backend: () => ({ status: 200, body: '<html>' }) }).install();
    const { request } = await load();
    await expect(request('/x')).rejects.toBeInstanceOf(SyntaxError);
  });

  it('a non-2xx answer throws "status body" and is not logged', async () => {
    const shell = fakeShell({ backend: () => json(422, { detail: 'bad path' }) }).install();
    const { request, log } = await load();
    for (const status of [199, 300, 404, 500]) {
      shell.setBackend(() => ({ status, body: 'nope' }));
      await expect(request('/x')).rejects.toThrow(`${status} nope`);
    }
    expect(log.pendingEntries()).toEqual([]);
  });

  it('a rejected invoke is logged as backend_call_failed, except for the log paths', async () => {
    const shell = fakeShell({
      commands: {
        backend_request: () => {
          throw 'backend not ready';
        },
      },
    }).install();
    const { request, log } = await load();
    const err = (await request('/recording/status?since_ev=0', { silent: true }).catch(
      (e) => e,
    )) as Error;
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('backend not ready');
    await expect(
      request('/diagnostics/log', { method: 'POST', act: permit(), body: {} }),
    ).rejects.toThrow();
    await expect(request('/diagnostics/logs?limit=300')).rejects.toThrow();
    expect(log.pendingEntries()).toEqual([
      {
        event: 'backend_call_failed',
        level: 'warn',
        fields: { path: '/recording/status?since_ev=0', method: 'GET', error: 'backend not ready' },
      },
    ]);
    expect(shell.names().filter((n) => n === 'backend_request')).toHaveLength(3);
  });

  it('a malformed relay answer is an error', async () => {
    fakeShell({ commands: { backend_request: () => ({ status: '200', body: '' }) } }).install();
    const { request } = await load();
    await expect(request('/x')).rejects.toThrow('malformed answer from backend_request');
  });

  it.each([
    ['GET', 'tasks'],
    ['GET', '/tasks HTTP/1.1\r\nX: y'],
    ['GET', '/a b'],
    ['GET /x HTTP/1.1\r\n', '/x'],
    ['TRACE', '/x'],
  ])('refuses %j %j before anything is sent', async (method, path) => {
    const shell = fakeShell({ backend: () => json(200, {}) }).install();
    const { request } = await load();
    // A method no caller can name in a typed call is still refused at run time.
    await expect(request(path, { method } as never)).rejects.toThrow(/^bad backend request/);
    expect(shell.calls).toEqual([]);
  });
});

describe('request outside the shell', () => {
  it('goes to the development record with the bearer token and JSON body', async () => {
    const fetchMock = vi.fn(async () => new Response('{"a":1}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { request, getBackendInfo, DEV_RECORD } = await load();
    await expect(getBackendInfo()).resolves.toEqual(DEV_RECORD);
    expect(console.warn).toHaveBeenCalledOnce();
    expect(DEV_RECORD.token).toMatch(/^[a-z]*-[a-z]*$/);
    expect(DEV_RECORD.token).toHaveLength(9);

    await expect(
      request('/x?y=1', { method: 'PUT', act: permit(), body: { b: 2 } }),
    ).resolves.toEqual({ a: 1 });
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:8765/x?y=1', {
      method: 'PUT',
      headers: { Authorization: `Bearer ${DEV_RECORD.token}`, 'Content-Type': 'application/json' },
      body: '{"b":2}',
    });
  });

  it('204 gives null, an error gives "status text"', async () => {
    const answers = [new Response(null, { status: 204 }), new Response('oops', { status: 503 })];
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => answers.shift()),
    );
    const { request } = await load();
    await expect(request('/a')).resolves.toBeNull();
    await expect(request('/b')).rejects.toThrow('503 oops');
  });
});

describe('getBackendInfo inside the shell', () => {
  it('stores the record', async () => {
    fakeShell({
      commands: { get_backend_info: () => ({ host: '127.0.0.1', port: 4242, token: 't' }) },
    }).install();
    const { getBackendInfo, connectionRecord } = await load();
    expect(connectionRecord()).toBeNull();
    await expect(getBackendInfo()).resolves.toEqual({ host: '127.0.0.1', port: 4242, token: 't' });
    expect(connectionRecord()?.port).toBe(4242);
  });

  it.each([
    ['the command error', () => Promise.reject('backend not ready'), 'backend not ready'],
    ['a malformed record', () => ({ host: 1 }), 'malformed backend connection record'],
    ['a port out of range', () => ({ host: 'h', port: 70000, token: 't' }), 'malformed'],
  ])('rejects with %s', async (_n, answer, text) => {
    fakeShell({ commands: { get_backend_info: answer } }).install();
    const { getBackendInfo } = await load();
    await expect(getBackendInfo()).rejects.toThrow(text);
  });
});

describe('busy indicator', () => {
  it('shows after 250 ms, stays while any request runs, and never for silent ones', async () => {
    const pending: Array<() => void> = [];
    fakeShell({
      backend: () => new Promise((resolve) => pending.push(() => resolve(json(200, {})))),
    }).install();
    const { request, busy } = await load();

    const silent = request('/recording/status', { silent: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(busy.visible).toBe(false);
    expect(busy.count).toBe(0);

    const a = request('/a');
    await vi.advanceTimersByTimeAsync(249);
    expect(busy.visible).toBe(false);
    const b = request('/b');
    await vi.advanceTimersByTimeAsync(1);
    expect(busy.visible).toBe(true);
    expect(busy.count).toBe(2);

    pending[1]();
    await a;
    expect(busy.visible).toBe(true);
    pending[2]();
    await b;
    expect(busy.visible).toBe(false);
    pending[0]();
    await silent;
    expect(busy.count).toBe(0);
  });

  it('a request that ends within 250 ms never shows it, failures included', async () => {
    fakeShell({ backend: () => json(500, {}) }).install();
    const { request, busy } = await load();
    await expect(request('/x')).rejects.toThrow();
    await vi.advanceTimersByTimeAsync(1000);
    expect(busy.visible).toBe(false);
    busy.end(); // never below 0
    busy.end();
    expect(busy.count).toBe(0);
    busy.start();
    await vi.advanceTimersByTimeAsync(250);
    expect(busy.visible).toBe(true);
  });
});

describe('runJob', () => {
  function jobBackend(first: unknown, polls: Array<unknown | ((n: number) => unknown)>) {
    let n = 0;
    return (method: string) => {
      if (method === 'POST') return json(200, first);
      const next = polls[Math.min(n, polls.length - 1)];
      n += 1;
      const value = typeof next === 'function' ? (next as (n: number) => unknown)(n) : next;
      return value as { status: number; body: string };
    };
  }

  it('polls silently every pollMs, reports progress and returns the done answer', async () => {
    const shell = fakeShell({
      backend: jobBackend({ status: 'running', job_id: 'j 1' }, [
        json(200, { status: 'running', progress: 0.25 }),
        json(500, { detail: 'hiccup' }), // a failed poll is tolerated
        json(200, { status: 'running' }),
        json(200, { status: 'running', progress: 0.75 }),
        json(200, { status: 'done', sessions: 3 }),
      ]),
    }).install();
    const { runJob, busy } = await load();
    const progress: number[] = [];
    const updates: unknown[] = [];
    const done = runJob(
      permit(),
      '/sessions/export',
      { path: '/tmp/a.zip' },
      {
        pollMs: 100,
        onProgress: (p) => progress.push(p),
        onUpdate: (u) => updates.push(u),
      },
    );
    await vi.advanceTimersByTimeAsync(99);
    expect(shell.requests()).toEqual(['POST /sessions/export']);
    await vi.advanceTimersByTimeAsync(1000);
    await expect(done).resolves.toEqual({ status: 'done', sessions: 3 });
    expect(progress).toEqual([0.25, 0.75]);
    expect(updates).toHaveLength(5);
    expect(shell.requests().slice(1)).toEqual(Array(5).fill('GET /jobs/j%201'));
    expect(shell.calls[0].args.body).toBe('{"path":"/tmp/a.zip"}');
    expect(busy.count).toBe(0);
  });

  it.each([
    [{ status: 'error', error: 'boom', code: 'E42' }, 'E42 boom'],
    [{ status: 'error', code: 'E42' }, 'E42'],
    [{ status: 'error', error: 'boom' }, 'boom'],
    [{ status: 'error' }, 'job failed'],
    [{ status: 'error', error: '' }, 'job failed'],
  ])('a polled error %j throws %j', async (answer, text) => {
    fakeShell({
      backend: jobBackend({ status: 'running', job_id: 'j' }, [json(200, answer)]),
    }).install();
    const { runJob } = await load();
    const result = runJob(permit(), '/x', undefined, { pollMs: 10 }).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(20);
    await expect(result).resolves.toBe(text);
  });

  it.each([
    [
      { status: 'done', x: 1 },
      { status: 'done', x: 1 },
    ],
    [{ ok: true }, { ok: true }],
    [null, null],
  ])('a first answer %j that is not running is returned at once', async (first, want) => {
    const shell = fakeShell({ backend: () => json(200, first) }).install();
    const { runJob } = await load();
    await expect(runJob(permit(), '/x', {})).resolves.toEqual(want);
    expect(shell.requests()).toEqual(['POST /x']);
  });

  it('a first answer with status "error" is a failure, not a result', async () => {
    fakeShell({
      backend: () => json(200, { status: 'error', code: 'E42', error: 'boom' }),
    }).install();
    const { runJob } = await load();
    await expect(runJob(permit(), '/x')).rejects.toThrow('E42 boom');
  });

  it('"running" without a job id is an error', async () => {
    const shell = fakeShell({ backend: () => json(200, { status: 'running' }) }).install();
    const { runJob, JOB_NO_ID_TEXT } = await load();
    await expect(runJob(permit(), '/x')).rejects.toThrow(JOB_NO_ID_TEXT);
    expect(shell.requests()).toEqual(['POST /x']);
  });

  it('a poll answered 404 ends the job at once', async () => {
    const shell = fakeShell({
      backend: jobBackend({ status: 'running', job_id: 'gone' }, [json(404, { detail: 'no' })]),
    }).install();
    const { runJob, JOB_LOST_TEXT } = await load();
    const result = runJob(permit(), '/x', undefined, { pollMs: 50 }).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(60);
    await expect(result).resolves.toBe(JOB_LOST_TEXT);
    expect(shell.requests()).toHaveLength(2);
  });

  it('times out after timeoutMs without cancelling the job', async () => {
    const shell = fakeShell({
      backend: jobBackend({ status: 'running', job_id: 'j' }, [json(200, { status: 'running' })]),
    }).install();
    const { runJob, JOB_TIMEOUT_TEXT } = await load();
    const result = runJob(permit(), '/x', undefined, { pollMs: 100, timeoutMs: 1000 }).catch(
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toBe(JOB_TIMEOUT_TEXT);
    expect(shell.requests().filter((r) => r.startsWith('GET'))).toHaveLength(10);
    expect(shell.requests().filter((r) => r.startsWith('DELETE'))).toEqual([]);
  });
});

describe('waitForHealth', () => {
  it('sends at most 40 requests, 250 ms apart, and gives up with false', async () => {
    const times: number[] = [];
    const shell = fakeShell({
      backend: () => {
        times.push(Date.now());
        return json(503, { ok: false });
      },
    }).install();
    const { waitForHealth } = await load();
    const result = waitForHealth();
    await vi.advanceTimersByTimeAsync(60_000);
    await expect(result).resolves.toBe(false);
    expect(shell.requests()).toEqual(Array(40).fill('GET /health'));
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(new Set(gaps)).toEqual(new Set([250]));
  });

  it.each([
    [[json(200, { ok: true })], 1],
    [[json(503, {}), json(200, { ok: 'yes' }), json(200, null), json(200, { ok: true })], 4],
  ])('ends with true at the first answer whose ok is true', async (answers, count) => {
    const queue = [...answers];
    const shell = fakeShell({ backend: () => queue.shift() ?? json(200, { ok: true }) }).install();
    const { waitForHealth } = await load();
    const result = waitForHealth();
    await vi.advanceTimersByTimeAsync(5000);
    await expect(result).resolves.toBe(true);
    expect(shell.requests()).toHaveLength(count);
  });
});

describe('errorText', () => {
  it.each([
    ['422 {"detail":"model not found"}', 'model not found'],
    ['500   {"detail":"x"}', 'x'],
    ['404 {"detail":{"msg":"x"}}', '404 {"detail":{"msg":"x"}}'],
    ['404 not json', '404 not json'],
    ['1234 {"detail":"x"}', '1234 {"detail":"x"}'],
    ['backend not ready', 'backend not ready'],
    ['404 ["detail"]', '404 ["detail"]'],
  ])('%j → %j', async (message, want) => {
    const { errorText } = await load();
    expect(errorText(new Error(message))).toBe(want);
    expect(errorText(message)).toBe(want);
  });
});
