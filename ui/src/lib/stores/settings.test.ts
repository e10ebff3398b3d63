import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, type BackendRoute } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  return import('./settings.svelte');
}

function backend(fail: string[] = []) {
  const puts: Array<{ path: string; body: unknown }> = [];
  const gets: string[] = [];
  const configs: Record<string, unknown> = {
    llm: { provider: 'codex', model: 'default', api_key_present: true, managed_local: false },
    storage: {
      save_transcripts: true,
      whisper_model: 'small.en',
      diarization_available: { ok: false },
    },
    triggers: { enabled: true, rules: [], user_names: ['Sam'], extra: 1 },
    tags: { tags: [' follow-up ', '', 'decision'], capture_mode: 'weird' },
    mcp: {
      servers: [
        { id: 'a', name: 'Files' },
        { id: '', name: ' ', command: '', url: '' },
      ],
      tools: {},
    },
    prompts: {
      prompts: [
        { id: 'summary', override: '  Be brief. ' },
        { id: 'tasks', override: null },
      ],
    },
    execution: { dry_run: true },
  };
  const route: BackendRoute = (method, path, body) => {
    const group = path.replace('/config/', '');
    if (method === 'GET') {
      gets.push(group);
      return group in configs ? json(200, configs[group]) : json(404, {});
    }
    puts.push({ path, body });
    return fail.includes(group) ? json(500, { detail: 'disk full' }) : json(200, {});
  };
  return { route, puts, gets };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('settings store', () => {
  it('loads the provider first, then the other groups', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    expect(b.gets[0]).toBe('llm');
    expect(new Set(b.gets.slice(1))).toEqual(
      new Set(['storage', 'triggers', 'tags', 'mcp', 'prompts', 'execution']),
    );
    expect(settings.config.storage?.save_transcripts).toBe(true);
  });

  it('edits before the first complete load save nothing', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.puts).toEqual([]);
  });

  it('two edits within 500 ms cause one save, in group order with the written keys only', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(400);
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(499);
    expect(b.puts).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.puts.map((p) => p.path)).toEqual([
      '/config/llm',
      '/config/storage',
      '/config/prompts',
      '/config/triggers',
      '/config/mcp',
      '/config/tags',
    ]);
    const body = (path: string) => b.puts.find((p) => p.path === path)?.body;
    expect(body('/config/llm')).toEqual({
      provider: 'codex',
      model: 'default',
      managed_local: false,
    });
    expect(body('/config/storage')).toEqual({ save_transcripts: true, whisper_model: 'small.en' });
    expect(body('/config/prompts')).toEqual({ prompts: { summary: 'Be brief.', tasks: '' } });
    expect(body('/config/triggers')).toEqual({ enabled: true, rules: [], user_names: ['Sam'] });
    expect(body('/config/mcp')).toEqual({ servers: [{ id: 'a', name: 'Files' }] });
    expect(body('/config/tags')).toEqual({
      tags: ['follow-up', 'decision'],
      capture_mode: 'strict',
    });
    expect(settings.saveStatus).toBe('Saved ✓');
    expect(settings.saveFailed).toBe(false);
  });

  it('a failed storage save stops the rest and shows "Save failed"', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = backend(['storage']);
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    await expect(settings.saveAll()).resolves.toBe(false);
    expect(b.puts.map((p) => p.path)).toEqual(['/config/llm', '/config/storage']);
    expect(settings.saveStatus).toBe('Save failed');
    expect(settings.saveFailed).toBe(true);
  });

  it('leaving flushes a pending save instead of dropping it', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.scheduleSave();
    expect(settings.savePending).toBe(true);
    await settings.leave();
    expect(settings.savePending).toBe(false);
    expect(b.puts).toHaveLength(6);
    // Nothing is saved a second time when the old timer would have fired.
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.puts).toHaveLength(6);
    // Without a pending edit, leaving saves nothing.
    await settings.leave();
    expect(b.puts).toHaveLength(6);
  });

  it('a group that fails to load keeps its defaults and is not written back', async () => {
    const b = backend();
    fakeShell({
      backend: (m, p, body) => (p === '/config/prompts' ? json(500, {}) : b.route(m, p, body)),
    }).install();
    const { settings } = await load();
    await settings.load();
    expect(settings.loaded).toBe(true);
    await settings.saveAll();
    expect(b.puts.map((p) => p.path)).not.toContain('/config/prompts');
  });
});
