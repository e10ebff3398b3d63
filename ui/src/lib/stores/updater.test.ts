import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';
import { PLUGIN } from '../shell';

async function load() {
  vi.resetModules();
  await import('../api/backend'); // hands the log its sender, as in the app
  const log = await import('../log/frontendLog');
  log.resetForTests();
  return import('./updater.svelte');
}

afterEach(() => vi.unstubAllGlobals());

type Emit = (event: string, payload: unknown) => void;

function shellWith(install: (channel: string, emit: Emit) => unknown) {
  const logged: unknown[] = [];
  const shell = fakeShell({
    backend: (_method, path, body) => {
      if (path === '/diagnostics/log') logged.push(...(body as { entries: unknown[] }).entries);
      return json(200, { ok: true });
    },
    commands: {
      [PLUGIN.updaterCheck]: () => ({ version: '4.1.0', body: '**faster**', date: null }),
      [PLUGIN.updaterInstall]: (a) => install(String(a.channel), (e, p) => shell.emit(e, p)),
      [PLUGIN.restart]: () => null,
    },
  }).install();
  return { shell, logged };
}

describe('updater', () => {
  it('downloads with progress, logs the install before it restarts', async () => {
    const seen: Array<number | null> = [];
    let store: Awaited<ReturnType<typeof load>>['updater'] | undefined;
    const { shell, logged } = shellWith((channel, emit) => {
      emit(channel, { event: 'Started', data: { contentLength: 200 } });
      for (const n of [50, 50, 150]) {
        emit(channel, { event: 'Progress', data: { chunkLength: n } });
        seen.push(store!.progress);
      }
      emit(channel, { event: 'Finished', data: {} });
      seen.push(store!.progress);
      return null;
    });
    const { updater } = await load();
    store = updater;
    await updater.check();
    expect(updater.phase).toBe('available');
    await updater.downloadAndInstall();
    expect(seen).toEqual([25, 50, 100, 100]);
    expect(updater.phase).toBe('ready');
    const names = shell.names();
    const logAt = shell.calls.findIndex(
      (c) => c.name === 'backend_request' && c.args.path === '/diagnostics/log',
    );
    expect(logAt).toBeGreaterThan(-1);
    expect(logAt).toBeLessThan(names.indexOf(PLUGIN.restart));
    expect(logged).toContainEqual(
      expect.objectContaining({ event: 'update_installed', fields: { version: '4.1.0' } }),
    );
  });

  it('an unknown size shows no percentage until the download finishes', async () => {
    const seen: Array<number | null> = [];
    let store: Awaited<ReturnType<typeof load>>['updater'] | undefined;
    shellWith((channel, emit) => {
      emit(channel, { event: 'Started', data: { contentLength: null } });
      seen.push(store!.progress);
      emit(channel, { event: 'Progress', data: { chunkLength: 10 } });
      seen.push(store!.progress);
      emit(channel, { event: 'Finished' });
      seen.push(store!.progress);
      return null;
    });
    const { updater } = await load();
    store = updater;
    await updater.check();
    await updater.downloadAndInstall();
    expect(seen).toEqual([null, null, 100]);
  });

  it('a failed install shows its reason and does not restart', async () => {
    const { shell } = shellWith(() => {
      throw "the update's signature does not verify: the file does not match it";
    });
    const { updater } = await load();
    await updater.check();
    await updater.downloadAndInstall();
    expect(updater.phase).toBe('error');
    expect(updater.error).toBe(
      "Update failed: the update's signature does not verify: the file does not match it",
    );
    expect(shell.names()).not.toContain(PLUGIN.restart);
  });

  it('nothing is installed without a pending update', async () => {
    const { shell } = shellWith(() => null);
    const { updater } = await load();
    await updater.downloadAndInstall();
    await settle();
    expect(shell.names()).not.toContain(PLUGIN.updaterInstall);
    expect(updater.phase).toBe('idle');
  });
});
