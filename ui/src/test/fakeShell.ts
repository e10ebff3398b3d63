// A stand-in for the shell's page-side marker in unit tests: commands are
// answered by handlers, backend requests by a small router, events are sent
// by the test. Every call is recorded.
import { vi } from 'vitest';
import type { VelmarBridge } from '../lib/shell/bridge';

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export type BackendAnswer = { status: number; body: string };
export type BackendRoute = (
  method: string,
  path: string,
  body: unknown,
) => BackendAnswer | Promise<BackendAnswer>;

export function json(status: number, value: unknown): BackendAnswer {
  return { status, body: value === undefined ? '' : JSON.stringify(value) };
}

export function fakeShell(
  options: {
    backend?: BackendRoute;
    commands?: Record<string, (args: Record<string, unknown>) => unknown>;
  } = {},
) {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const commands = { ...(options.commands ?? {}) };
  let backend = options.backend ?? (() => json(404, { detail: 'Not Found' }));

  const bridge: VelmarBridge = {
    async invoke(name, args = {}) {
      calls.push({ name, args: args as Record<string, unknown> });
      if (name === 'backend_request' && !(name in commands)) {
        const a = args as { method: string; path: string; body: string | null };
        return backend(a.method, a.path, a.body === null ? undefined : JSON.parse(a.body));
      }
      const handler = commands[name];
      if (!handler) throw `Command ${name} not found`;
      return handler(args as Record<string, unknown>);
    },
    listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };

  return {
    bridge,
    calls,
    commands,
    /** Names of the invoked commands, in order. */
    names: () => calls.map((c) => c.name),
    /** "METHOD /path" of every backend request, in order. */
    requests: () =>
      calls
        .filter((c) => c.name === 'backend_request')
        .map((c) => `${String(c.args.method)} ${String(c.args.path)}`),
    setBackend(route: BackendRoute) {
      backend = route;
    },
    emit(event: string, payload: unknown = null) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
    install() {
      vi.stubGlobal('__VELMAR__', bridge);
      return this;
    },
  };
}

/** Lets pending promise callbacks run (several rounds). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** An answer the test holds back and gives (or fails) when it chooses. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
