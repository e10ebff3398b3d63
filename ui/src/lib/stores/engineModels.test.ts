import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeShell, json, settle, type BackendRoute } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  return import('./engineModels.svelte');
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function engineRoute(pull: (n: number) => ReturnType<BackendRoute>, pullStart = json(200, {})) {
  let reads = 0;
  const route: BackendRoute = (_method, path) => {
    if (path === '/engine/status') return json(200, { running: true, installed: true, models: [] });
    if (path === '/engine/pull') return pullStart;
    if (path === '/engine/pull/status') return pull(++reads);
    return json(404, {});
  };
  return route;
}

describe('engine models', () => {
  it.each([
    ['409 {"detail":"a pull is already in progress"}', true],
    ['500 pull already in progress', true],
    ['500 error 409 from upstream', false],
    ['4091 nope', false],
  ])('a refused pull "%s" joins the running one: %s', async (message, joins) => {
    const { joinsRunningPull } = await load();
    expect(joinsRunningPull(message)).toBe(joins);
  });

  it('a 409 answer joins the running pull and follows it to the end', async () => {
    fakeShell({
      backend: engineRoute(
        (n) =>
          json(
            200,
            n < 3 ? { percent: n * 30, status: 'downloading' } : { done: true, percent: 100 },
          ),
        json(409, { detail: 'a pull is already in progress' }),
      ),
    }).install();
    const { engineModels } = await load();
    const done = engineModels.startPull('llama3.2:3b');
    await vi.advanceTimersByTimeAsync(600);
    expect(engineModels.pulling).toBe(true);
    expect(engineModels.pullPercent).toBe(30);
    await vi.advanceTimersByTimeAsync(1800);
    await expect(done).resolves.toBe(true);
    expect(engineModels.pulling).toBe(false);
    expect(engineModels.pullError).toBe('');
  });

  it('other refusals stop with their message', async () => {
    fakeShell({
      backend: engineRoute(() => json(200, {}), json(500, { detail: 'error 409 upstream' })),
    }).install();
    const { engineModels } = await load();
    await expect(engineModels.startPull('x')).resolves.toBe(false);
    expect(engineModels.pullError).toBe('error 409 upstream');
  });

  it('a pull whose status can no longer be read ends with an error', async () => {
    fakeShell({ backend: engineRoute(() => json(500, { detail: 'gone' })) }).install();
    const { engineModels, WAIT_MAX_FAILURES, PULL_POLL_MS } = await load();
    const done = engineModels.startPull('lost:1b');
    await vi.advanceTimersByTimeAsync(PULL_POLL_MS * (WAIT_MAX_FAILURES + 1));
    await expect(done).resolves.toBe(false);
    expect(engineModels.pullError).toBe('lost track of the download — try again');
    expect(engineModels.pulling).toBe(false);
  });

  it('status "error" without a text is a failure', async () => {
    fakeShell({
      backend: engineRoute(() => json(200, { status: 'error', done: false })),
    }).install();
    const { engineModels } = await load();
    const done = engineModels.startPull('x');
    await vi.advanceTimersByTimeAsync(700);
    await expect(done).resolves.toBe(false);
    expect(engineModels.pullError).toBe('the download failed');
  });

  it('a cancelled pull is no success and no error', async () => {
    fakeShell({
      backend: engineRoute(() => json(200, { done: true, cancelled: true })),
    }).install();
    const { engineModels } = await load();
    const done = engineModels.startPull('x');
    await vi.advanceTimersByTimeAsync(700);
    await expect(done).resolves.toBe(false);
    expect(engineModels.pullCancelled).toBe(true);
    expect(engineModels.pullError).toBe('');
  });
  it('a download asked for twice while the engine status is read sends one pull', async () => {
    const shell = fakeShell({
      backend: engineRoute(() => json(200, { done: true, percent: 100 })),
    }).install();
    const { engineModels } = await load();
    const first = engineModels.ensureAndPull('llama3.2:3b');
    const second = engineModels.ensureAndPull('llama3.2:3b');
    await vi.advanceTimersByTimeAsync(700);
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(false);
    const pulls = shell.calls.filter(
      (c) => c.name === 'backend_request' && c.args.path === '/engine/pull',
    );
    expect(pulls).toHaveLength(1);
  });
  it('a failed "Use" stays shown when a Delete fails; one that worked shows at once', async () => {
    let active = 'a:1';
    fakeShell({
      backend: (_m, path, body) => {
        const model = (body as { model?: string } | undefined)?.model;
        if (path === '/engine/status')
          return json(200, {
            running: true,
            installed: true,
            models: ['a:1', 'b:1', 'c:1'],
            active_model: active,
          });
        if (path === '/engine/select-model' && model === 'b:1')
          return json(502, { detail: 'select broke' });
        if (path === '/engine/select-model') return ((active = model!), json(200, { ok: true }));
        if (path === '/engine/delete-model') return json(503, { detail: 'delete broke' });
        return json(404, {});
      },
    }).install();
    const { engineModels } = await load();
    const { engine } = await import('./engine.svelte');
    const { confirmDialog } = await import('./confirm.svelte');
    await engine.refreshStatus();
    await expect(engineModels.selectModel('b:1')).resolves.toBe(false);
    const deleting = engineModels.deleteModel('c:1');
    confirmDialog.confirm();
    await deleting;
    expect(engineModels.actionError).toMatch(/select broke/);
    expect(engineModels.deleteError('c:1')).toMatch(/delete broke/);
    expect(engineModels.deleteError('b:1')).toBe('');

    const using = engineModels.selectModel('c:1');
    await settle();
    expect(engine.status?.active_model).toBe('c:1');
    await expect(using).resolves.toBe(true);
  });

  it('Cancel while the pull request is on its way is sent after it; during the engine start nothing is sent', async () => {
    const sent: string[] = [];
    const pullAnswer = deferred<ReturnType<typeof json>>();
    fakeShell({
      backend: (method, path) => {
        if (method !== 'GET') sent.push(path);
        if (path === '/engine/status')
          return json(200, { running: true, installed: true, models: [] });
        if (path === '/engine/pull') return pullAnswer.promise;
        if (path === '/engine/pull/status') return json(200, { done: true, cancelled: true });
        return json(200, { ok: true });
      },
    }).install();
    const { engineModels } = await load();
    // Cancelled while the engine's status is read: no pull, no cancel.
    const early = engineModels.ensureAndPull('x');
    await engineModels.cancelPull();
    await expect(early).resolves.toBe(false);
    expect(sent).toEqual([]);
    expect(engineModels.pulling).toBe(false);

    const pulling = engineModels.ensureAndPull('x');
    await settle();
    expect(sent).toEqual(['/engine/pull']);
    const cancelling = engineModels.cancelPull();
    await settle();
    expect(sent).toEqual(['/engine/pull']);
    pullAnswer.resolve(json(200, { ok: true }));
    await cancelling;
    expect(sent).toEqual(['/engine/pull', '/engine/pull/cancel']);
    await vi.advanceTimersByTimeAsync(700);
    await expect(pulling).resolves.toBe(false);
  });
});

describe('engine models: choices and deletes', () => {
  it('a failed delete shows on its own model, and its button shows busy while it runs', async () => {
    let fail!: () => void;
    fakeShell({
      backend: (_method, path, body) => {
        if (path === '/engine/status') {
          return json(200, { running: true, installed: true, models: ['a:1', 'b:2'] });
        }
        if (path === '/engine/delete-model' && (body as { model: string }).model === 'a:1') {
          return new Promise((r) => (fail = () => r(json(500, { detail: 'model in use' }))));
        }
        return json(200, {});
      },
    }).install();
    const { engineModels } = await load();
    const { confirmDialog } = await import('./confirm.svelte');
    const deleting = engineModels.deleteModel('a:1');
    await vi.advanceTimersByTimeAsync(0);
    confirmDialog.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect([engineModels.deleting('a:1'), engineModels.deleting('b:2')]).toEqual([true, false]);
    fail();
    await deleting;
    expect(engineModels.deleting('a:1')).toBe(false);
    expect(engineModels.deleteError('a:1')).toBe('model in use');
    expect(engineModels.deleteError('b:2')).toBe('');
    expect(engineModels.actionError).toBe('');
  });
});
