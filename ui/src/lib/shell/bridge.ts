// The page-side marker that the shell's platform layer injects into every
// page before any page script runs (DESIGN.md, Layers point 3). Browser
// tests install the same object through shell emulation.

/** Arguments of a command: an object read by key on the shell side. */
export type InvokeArgs = Record<string, unknown>;

export interface VelmarBridge {
  /** Resolves with the command's JSON result; rejects with its error text (a string). */
  invoke(name: string, args?: InvokeArgs): Promise<unknown>;
  /** Subscribes to an application event; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  // `var` so that it is both `globalThis.__VELMAR__` and `window.__VELMAR__`.
  var __VELMAR__: VelmarBridge | undefined;
}

/** The injected bridge, looked up on every call (never cached). */
export function bridge(): VelmarBridge | undefined {
  const g = globalThis as typeof globalThis & { window?: { __VELMAR__?: VelmarBridge } };
  return g.__VELMAR__ ?? g.window?.__VELMAR__;
}
