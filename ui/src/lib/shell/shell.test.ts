import { afterEach, describe, expect, it, vi } from 'vitest';
import type { VelmarBridge } from './bridge';
import {
  OUTSIDE_SHELL_MESSAGE,
  PAGE_END_WAIT_MS,
  beforePageEnds,
  insideShell,
  invoke,
  listen,
  relaunch,
} from './index';

type Handler = (payload: unknown) => void;

/** A fake `__VELMAR__`: records invocations and can send events. */
function fakeShell(answer: (name: string, args?: object) => Promise<unknown>) {
  const calls: Array<{ name: string; args?: object }> = [];
  const handlers = new Map<string, Set<Handler>>();
  const bridge: VelmarBridge = {
    invoke(name, args) {
      calls.push({ name, args });
      return answer(name, args);
    },
    listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const h of [...(handlers.get(event) ?? [])]) h(payload);
  };
  return { bridge, calls, emit, handlers };
}

/** Installs the bridge the way a page sees it: on `window` (a stub here). */
function installOnWindow(bridge: VelmarBridge) {
  vi.stubGlobal('window', { __VELMAR__: bridge });
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('inside the shell', () => {
  it('reports that it is inside the shell', () => {
    installOnWindow(fakeShell(async () => null).bridge);
    expect(insideShell()).toBe(true);
  });

  it('also finds the bridge installed on globalThis', async () => {
    const shell = fakeShell(async () => 'pong');
    vi.stubGlobal('__VELMAR__', shell.bridge);
    expect(insideShell()).toBe(true);
    await expect(invoke('app_ping')).resolves.toBe('pong');
  });

  it('invoke passes the name and arguments and resolves with the result', async () => {
    const result = { host: '127.0.0.1', port: 8765, token: 't' };
    const shell = fakeShell(async () => result);
    installOnWindow(shell.bridge);

    const args = { method: 'GET', path: '/health' };
    await expect(invoke('backend_request', args)).resolves.toEqual(result);
    expect(shell.calls).toEqual([{ name: 'backend_request', args }]);
  });

  it('invoke sends an empty object when no arguments are given', async () => {
    const shell = fakeShell(async () => null);
    installOnWindow(shell.bridge);

    await expect(invoke('get_backend_info')).resolves.toBeNull();
    expect(shell.calls).toEqual([{ name: 'get_backend_info', args: {} }]);
  });

  it('a string rejection becomes an Error with the same message', async () => {
    const text = 'Command nope not found';
    installOnWindow(fakeShell(() => Promise.reject(text)).bridge);

    const err = await invoke('nope').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
  });

  it('a synchronous throw of the bridge also becomes a rejected Error', async () => {
    installOnWindow(
      fakeShell(() => {
        throw 'bridge broke';
      }).bridge,
    );
    await expect(invoke('x')).rejects.toThrow(new Error('bridge broke'));
  });

  it('listen delivers payloads and the unsubscribe function stops them', async () => {
    const shell = fakeShell(async () => null);
    installOnWindow(shell.bridge);

    const got: unknown[] = [];
    const unlisten = await listen<{ code: number }>('sidecar-died', (p) => got.push(p));
    shell.emit('sidecar-died', { code: 1 });
    shell.emit('engine-died', { code: 2 });
    shell.emit('sidecar-died', { code: 3 });
    expect(got).toEqual([{ code: 1 }, { code: 3 }]);

    unlisten();
    shell.emit('sidecar-died', { code: 4 });
    expect(got).toEqual([{ code: 1 }, { code: 3 }]);
    expect(shell.handlers.get('sidecar-died')?.size).toBe(0);

    unlisten(); // a second call does nothing
  });
});

describe('outside the shell', () => {
  it('reports that it is outside the shell', () => {
    expect(insideShell()).toBe(false);
    vi.stubGlobal('window', {});
    expect(insideShell()).toBe(false);
  });

  it('invoke rejects with the outside-the-shell text', async () => {
    vi.stubGlobal('window', {});
    const err = await invoke('get_backend_info').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('not running inside the Velmar shell');
    expect(OUTSIDE_SHELL_MESSAGE).toBe('not running inside the Velmar shell');
  });

  it('listen resolves with a no-op unsubscribe function', async () => {
    const handler = vi.fn();
    const unlisten = await listen('backend-restored', handler);
    expect(typeof unlisten).toBe('function');
    expect(() => unlisten()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('a restart asked by the page', () => {
  it('waits for the work registered to run before the page ends, then restarts', async () => {
    const shell = fakeShell(async () => null);
    installOnWindow(shell.bridge);
    let finish!: () => void;
    const order: string[] = [];
    const remove = beforePageEnds(
      () => new Promise<void>((r) => (finish = () => (order.push('saved'), r()))),
    );
    const restarting = relaunch().then(() => order.push('restart'));
    await Promise.resolve();
    await Promise.resolve();
    expect(shell.calls).toEqual([]);
    finish();
    await restarting;
    expect(order).toEqual(['saved', 'restart']);
    expect(shell.calls.map((c) => c.name)).toEqual(['plugin:process|restart']);
    remove();
  });

  it('a hook that never ends delays the restart by at most the limit', async () => {
    vi.useFakeTimers();
    try {
      const shell = fakeShell(async () => null);
      installOnWindow(shell.bridge);
      const remove = beforePageEnds(() => new Promise(() => {}));
      const restarting = relaunch();
      await vi.advanceTimersByTimeAsync(PAGE_END_WAIT_MS - 1);
      expect(shell.calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await restarting;
      expect(shell.calls.map((c) => c.name)).toEqual(['plugin:process|restart']);
      remove();
    } finally {
      vi.useRealTimers();
    }
  });
});
