import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';

async function setup(executionAnswer = json(200, { dry_run: false })) {
  vi.resetModules();
  const shell = fakeShell({
    backend: (method, path) =>
      method === 'PUT' && path === '/config/execution' ? executionAnswer : json(200, {}),
  }).install();
  const { taskSettings, splitTags } = await import('./taskSettings.svelte');
  const { settings } = await import('./settings.svelte');
  return { shell, taskSettings, settings, splitTags };
}

afterEach(() => vi.unstubAllGlobals());

describe('the Tasks section', () => {
  it('sends live execution at once; a failure puts the old value back and says why', async () => {
    const { taskSettings, settings } = await setup(json(500, { detail: 'read-only config' }));
    settings.config.execution = { dry_run: true };
    await taskSettings.setLive(true);
    expect(settings.config.execution.dry_run).toBe(true);
    expect(taskSettings.live).toBe(false);
    expect(taskSettings.executionError).toBe('read-only config');
  });

  it('sends dry_run = not live', async () => {
    const { taskSettings, settings, shell } = await setup();
    settings.config.execution = { dry_run: true };
    await taskSettings.setLive(true);
    expect(taskSettings.live).toBe(true);
    const put = shell.calls.find((c) => c.args.method === 'PUT');
    expect(JSON.parse(String(put?.args.body))).toEqual({ dry_run: false });
  });

  it('a group that did not load is never written', async () => {
    const { taskSettings, settings, shell } = await setup();
    await taskSettings.setLive(true);
    taskSettings.setTagsText('a, b');
    taskSettings.setCaptureMode('eager');
    expect(settings.config.tags).toBeUndefined();
    expect(shell.requests()).toEqual([]);
  });

  it('keeps the trimmed, non-empty tags and the capture mode in the tags group', async () => {
    const { taskSettings, settings, splitTags } = await setup();
    settings.config.tags = { tags: ['x'], capture_mode: 'strict' };
    taskSettings.setTagsText(' follow-up, ,decision ,');
    taskSettings.setCaptureMode('eager');
    expect(settings.config.tags).toEqual({
      tags: ['follow-up', 'decision'],
      capture_mode: 'eager',
    });
    expect(taskSettings.taskTags).toEqual(['follow-up', 'decision']);
    expect(splitTags('')).toEqual([]);
  });
});
