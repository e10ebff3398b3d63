import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';

async function setup(
  executionAnswer:
    BackendAnswer | ((body: unknown) => BackendAnswer | Promise<BackendAnswer>) = json(200, {
    dry_run: false,
  }),
  groups: Record<string, unknown> = {
    '/config/execution': { dry_run: true },
    '/config/tags': { tags: ['x'], capture_mode: 'strict' },
  },
) {
  vi.resetModules();
  const shell = fakeShell({
    backend: (method, path, body) => {
      if (method === 'PUT' && path === '/config/execution') {
        return typeof executionAnswer === 'function' ? executionAnswer(body) : executionAnswer;
      }
      if (method === 'GET') {
        return path in groups ? json(200, groups[path]) : json(500, { detail: 'no such group' });
      }
      return json(200, {});
    },
  }).install();
  const { taskSettings, splitTags } = await import('./taskSettings.svelte');
  const { settings } = await import('./settings.svelte');
  await settings.execution.load();
  await settings.tags.load();
  shell.calls.length = 0;
  return { shell, taskSettings, settings, splitTags };
}

afterEach(() => vi.unstubAllGlobals());

describe('the Tasks section', () => {
  it('sends live execution at once; a failure puts the old value back and says why', async () => {
    const { taskSettings, settings } = await setup(json(500, { detail: 'read-only config' }));
    await taskSettings.setLive(true);
    expect(settings.execution.form.dryRun).toBe(true);
    expect(taskSettings.live).toBe(false);
    expect(taskSettings.executionError).toBe('read-only config');
  });

  it('sends dry_run = not live', async () => {
    const { taskSettings, shell } = await setup();
    await taskSettings.setLive(true);
    expect(taskSettings.live).toBe(true);
    const put = shell.calls.find((c) => c.args.method === 'PUT');
    expect(JSON.parse(String(put?.args.body))).toEqual({ dry_run: false });
  });

  it('on then off quickly, the first write reaching the backend last: off on screen and there', async () => {
    let backendDryRun = true;
    let first = true;
    let letFirstIn: (() => void) | undefined;
    const { taskSettings, shell } = await setup(async (body) => {
      if (first) {
        first = false;
        await new Promise<void>((r) => (letFirstIn = r));
      }
      backendDryRun = (body as { dry_run: boolean }).dry_run;
      return json(200, { ok: true });
    });
    const on = taskSettings.setLive(true);
    const off = taskSettings.setLive(false);
    await settle();
    expect(taskSettings.live).toBe(false);
    letFirstIn?.();
    await Promise.all([on, off]);
    await settle();
    expect(taskSettings.live).toBe(false);
    expect(backendDryRun).toBe(true);
    expect(taskSettings.executionError).toBe('');
    const sent = shell.calls
      .filter((c) => c.args.method === 'PUT')
      .map((c) => JSON.parse(String(c.args.body)));
    expect(sent.at(-1)).toEqual({ dry_run: true });
  });

  it('a settings read begun before quick flips, answered after them, puts no mode back', async () => {
    let backendDryRun = true;
    let handle!: () => void;
    let answer!: () => void;
    const { taskSettings, settings, shell } = await setup();
    shell.setBackend(async (method, path, body) => {
      if (method === 'PUT' && path === '/config/execution') {
        backendDryRun = (body as { dry_run: boolean }).dry_run;
        return json(200, { ok: true });
      }
      if (method === 'GET' && path === '/config/execution') {
        // Handled between the flips, answered after them.
        await new Promise<void>((r) => (handle = r));
        const seen = backendDryRun;
        await new Promise<void>((r) => (answer = r));
        return json(200, { dry_run: seen });
      }
      return json(200, {});
    });
    const reading = settings.execution.load();
    await settle();
    await taskSettings.setLive(true);
    handle();
    await settle();
    await taskSettings.setLive(false);
    answer();
    await reading;
    expect(backendDryRun).toBe(true);
    expect(taskSettings.live).toBe(false);
  });

  it('a group that did not load is never written', async () => {
    const { taskSettings, settings, shell } = await setup(undefined, {});
    await taskSettings.setLive(true);
    taskSettings.setTagsText('a, b');
    taskSettings.setCaptureMode('eager');
    expect(settings.tags.loaded).toBe(false);
    expect(taskSettings.loadError).toBe("Couldn't load these settings: no such group");
    expect(settings.tags.form.tags).toEqual([]);
    expect(shell.requests()).toEqual([]);
  });

  it('keeps the trimmed, non-empty tags and the capture mode in the tags group', async () => {
    const { taskSettings, settings, splitTags } = await setup();
    taskSettings.setTagsText(' follow-up, ,decision ,');
    taskSettings.setCaptureMode('eager');
    expect(settings.tags.form).toEqual({ tags: ['follow-up', 'decision'], captureMode: 'eager' });
    expect(taskSettings.taskTags).toEqual(['follow-up', 'decision']);
    expect(splitTags('')).toEqual([]);
  });
});
