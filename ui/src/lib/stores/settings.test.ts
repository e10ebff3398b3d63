// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendRoute } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  return import('./settings.svelte');
}

function backend({ fail = [] as string[], failLoad = [] as string[] } = {}) {
  const puts: Array<{ path: string; body: Record<string, unknown> }> = [];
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
        { id: 'a', name: 'Files', transport: 'stdio', command: 'npx', args: ['-y', 'a b,c'] },
        { id: '', name: ' ', command: '', url: '' },
      ],
      tools: {},
    },
    prompts: {
      prompts: [
        { id: 'summary', default: 'Sum up.', override: '  Be brief. ' },
        { id: 'tasks', default: 'List.', override: null },
      ],
    },
    execution: { dry_run: true },
    consent: { others_dont_ask: false },
  };
  const route: BackendRoute = (method, path, body) => {
    const group = path.replace('/config/', '');
    if (method === 'GET') {
      gets.push(group);
      if (failLoad.includes(group)) return json(500, { detail: 'config unreadable' });
      if (path.startsWith('/models/') || path.startsWith('/engine/')) return json(200, {});
      return group in configs ? json(200, configs[group]) : json(404, {});
    }
    if (path === '/config/llm/models') return json(200, { ok: false, models: [] });
    puts.push({ path, body: body as Record<string, unknown> });
    return fail.includes(group) ? json(500, { detail: 'disk full' }) : json(200, {});
  };
  return { route, puts, gets, configs };
}

const GROUPS = ['storage', 'triggers', 'tags', 'mcp', 'prompts', 'execution', 'consent'];

beforeEach(() => {
  vi.useFakeTimers();
  sessionStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('settings store', () => {
  it('loads the provider first, then the other groups, each with its loaded mark', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    expect(b.gets[0]).toBe('llm');
    const groups = b.gets.slice(1).filter((g) => !g.startsWith('/'));
    expect(new Set(groups)).toEqual(new Set(GROUPS));
    expect(settings.storage.form.saveTranscripts).toBe(true);
    expect(settings.storage.form.workingHoursEnd).toBe(17); // absent: the default
    for (const g of [settings.llm, settings.storage, settings.mcp, settings.prompts]) {
      expect(g.loaded).toBe(true);
    }
  });

  it('edits before the first complete load save nothing', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.puts).toEqual([]);
  });

  it('two edits within 500 ms cause one save, in group order', async () => {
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
    expect(body('/config/llm')).toMatchObject({
      provider: 'codex',
      model: 'default',
      base_url: null,
      api_key_env: '',
      managed_local: false,
      profiles: { codex: { model: 'default', engine_context_length: 8192 } },
    });
    expect(body('/config/storage')).toMatchObject({
      save_transcripts: true,
      whisper_model: 'small.en',
      working_hours_start: 9,
    });
    expect(body('/config/storage')).not.toHaveProperty('diarization_available');
    expect(body('/config/prompts')).toEqual({ prompts: { summary: 'Be brief.', tasks: '' } });
    expect(body('/config/triggers')).toEqual({
      enabled: true,
      rules: [],
      user_names: ['Sam'],
      question_alerts_enabled: true,
    });
    // The empty row is left out; arguments stay one per entry.
    expect(body('/config/mcp')).toEqual({
      servers: [
        {
          id: 'a',
          name: 'Files',
          transport: 'stdio',
          command: 'npx',
          args: ['-y', 'a b,c'],
          env: {},
          url: null,
          headers: {},
          enabled: true,
        },
      ],
    });
    expect(body('/config/tags')).toEqual({
      tags: ['follow-up', 'decision'],
      capture_mode: 'strict',
    });
    expect(settings.saveStatus).toBe('Saved ✓');
    expect(settings.saveFailed).toBe(false);
  });

  it('a failed storage save stops the rest and shows "Save failed"', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = backend({ fail: ['storage'] });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    await expect(settings.saveAll()).resolves.toBe(false);
    expect(b.puts.map((p) => p.path)).toEqual(['/config/llm', '/config/storage']);
    expect(settings.saveStatus).toBe('Save failed');
    expect(settings.saveFailed).toBe(true);
  });

  it('an edit a failed save left unwritten survives the screen opening again', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fail = ['llm'];
    const b = backend({ fail });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.triggers.form.enabled = false;
    await expect(settings.saveAll()).resolves.toBe(false);
    expect(b.puts.map((p) => p.path)).toEqual(['/config/llm']);
    // Opened again while the save still fails: the edit stays shown, unsaid as saved.
    await settings.load();
    expect(settings.triggers.form.enabled).toBe(false);
    expect(settings.saveStatus).toBe('Save failed');
    // A later edit's save carries it.
    fail.length = 0;
    settings.storage.form.saveRecordings = true;
    await settings.saveAll();
    const triggers = b.puts.filter((p) => p.path === '/config/triggers');
    expect(triggers.at(-1)?.body.enabled).toBe(false);
    expect(settings.saveStatus).toBe('Saved ✓');
  });

  it('opening the screen again writes what a failed save left before reading', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fail = ['storage'];
    const b = backend({ fail });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.triggers.form.enabled = false;
    await settings.saveAll();
    fail.length = 0;
    const before = b.puts.length;
    await settings.load();
    expect(b.puts.slice(before).find((p) => p.path === '/config/triggers')?.body.enabled).toBe(
      false,
    );
    expect(settings.saveStatus).toBe('Saved ✓');
    expect(settings.triggers.form.enabled).toBe(false);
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

  it('a reload while a save is pending writes the edits first', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.storage.form.saveRecordings = true;
    settings.scheduleSave();
    await settings.load();
    expect(b.puts.find((p) => p.path === '/config/storage')?.body.save_recordings).toBe(true);
    expect(settings.savePending).toBe(false);
  });

  it('a load waits for a save being written; a re-read keeps an edit made while it ran', async () => {
    const b = backend();
    // One answer held back: the storage PUT, then the provider GET.
    let held: ((a: ReturnType<typeof json>) => void) | null = null;
    let hold: string | null = null;
    fakeShell({
      backend: (method, path, body) => {
        const answer = b.route(method, path, body);
        if (`${method} ${path}` !== hold) return answer;
        hold = null;
        return new Promise((r) => (held = () => r(answer as ReturnType<typeof json>)));
      },
    }).install();
    const { settings } = await load();
    await settings.load();
    hold = 'PUT /config/storage';
    settings.storage.form.saveRecordings = true;
    const saving = settings.saveAll();
    await settle();
    expect(held).not.toBeNull();
    const gets = b.gets.length;
    const reloading = settings.load();
    await settle();
    expect(b.gets.length).toBe(gets); // nothing read while the save is out
    held!(json(200, {}));
    await saving;
    hold = 'GET /config/llm';
    held = null;
    await settle(60);
    expect(held).not.toBeNull();
    // The provider is picked while its settings are read again.
    settings.llm.onProviderChange('openai_compatible');
    held!(json(200, {}));
    await reloading;
    expect(settings.llm.provider).toBe('openai_compatible');
    await vi.advanceTimersByTimeAsync(600);
    expect(b.puts.filter((p) => p.path === '/config/llm').at(-1)?.body.provider).toBe(
      'openai_compatible',
    );
  });

  it('the page going away writes the edits no write carries at once, every group without waiting', async () => {
    const b = backend();
    const sent: string[] = [];
    // No answer ever comes: a page that ends gets none.
    fakeShell({
      backend: (method, path, body) => {
        if (method !== 'PUT') return b.route(method, path, body);
        sent.push(path);
        return new Promise(() => {});
      },
    }).install();
    const { settings } = await load();
    await settings.load();
    settings.storage.form.saveTranscripts = false;
    settings.scheduleSave();
    // Typed, no save asked for yet (the field commits when it is left).
    settings.triggers.form.userNames = 'Sam, Sammy';
    window.dispatchEvent(new Event('beforeunload'));
    window.dispatchEvent(new Event('pagehide')); // the same edits: not sent again
    await settle();
    expect(settings.savePending).toBe(false);
    expect(sent.sort()).toEqual(['/config/storage', '/config/triggers']);
  });

  it('a failed tool-server load followed by an edit leaves the servers untouched', async () => {
    const b = backend({ failLoad: ['mcp'] });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    expect(settings.loaded).toBe(true);
    expect(settings.mcp.loaded).toBe(false);
    expect(settings.mcp.loadError).toContain('config unreadable');
    expect(settings.mcp.form.servers).toEqual([]);
    // An edit elsewhere: every other group is written, the servers are not.
    settings.storage.form.saveRecordings = true;
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(500);
    const paths = b.puts.map((p) => p.path);
    expect(paths).toContain('/config/storage');
    expect(paths).toContain('/config/tags');
    expect(paths).not.toContain('/config/mcp');
    expect(settings.saveStatus).toBe('Saved ✓');
    // A retry that works makes it savable again, with what the backend has.
    const ok = backend();
    fakeShell({ backend: ok.route }).install();
    await settings.retry(settings.mcp);
    expect(settings.mcp.loaded).toBe(true);
    expect(settings.mcp.form.servers[0].name).toBe('Files');
    await settings.saveAll();
    expect(ok.puts.find((p) => p.path === '/config/mcp')?.body.servers).toHaveLength(1);
  });

  it.each([['prompts'], ['triggers'], ['llm']])(
    'a %s group that failed to load is never written',
    async (group) => {
      const b = backend({ failLoad: [group] });
      fakeShell({ backend: b.route }).install();
      const { settings } = await load();
      await settings.load();
      await settings.saveAll();
      expect(b.puts.map((p) => p.path)).not.toContain(`/config/${group}`);
      expect(b.puts.length).toBeGreaterThan(0);
    },
  );

  it('the consent switch writes at once and only when its group loaded', async () => {
    const b = backend({ failLoad: ['consent'] });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    expect(await settings.setConsentAsk(false)).toMatch(/did not load/);
    expect(b.puts).toEqual([]);
    const ok = backend();
    fakeShell({ backend: ok.route }).install();
    await settings.retry(settings.consent);
    expect(await settings.setConsentAsk(false)).toBe('');
    expect(ok.puts).toEqual([{ path: '/config/consent', body: { others_dont_ask: true } }]);
  });
});

/** The backend of `backend()`, with one request ("METHOD /path") held back until released. */
function holding(b: ReturnType<typeof backend>) {
  let wanted: string | null = null;
  let release: (() => void) | null = null;
  const route: BackendRoute = (method, path, body) => {
    const answer = b.route(method, path, body);
    if (`${method} ${path}` !== wanted) return answer;
    wanted = null;
    return new Promise((r) => (release = () => r(answer as ReturnType<typeof json>)));
  };
  return {
    route,
    hold(request: string) {
      wanted = request;
      release = null;
    },
    get held() {
      return release !== null;
    },
    release: () => release!(),
  };
}

describe('settings edit clock', () => {
  it('an edit made while the provider is read wins over the storage answer read after it', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    h.hold('GET /config/llm');
    const reloading = settings.load();
    await settle(60);
    expect(h.held).toBe(true);
    // The backend holds true; the user switches it off before storage is read.
    settings.storage.form.saveTranscripts = false;
    settings.scheduleSave();
    h.release();
    await reloading;
    expect(settings.storage.form.saveTranscripts).toBe(false);
    await vi.advanceTimersByTimeAsync(600);
    const sent = b.puts.filter((p) => p.path === '/config/storage');
    expect(sent.map((p) => p.body.save_transcripts)).toEqual([false]);
  });

  it('the edit wins for its own field only; the answer fills the others', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    // Someone else changed another field: the answer carries it.
    (b.configs.storage as Record<string, unknown>).save_recordings = true;
    h.hold('GET /config/storage');
    const reloading = settings.load();
    await settle(60);
    expect(h.held).toBe(true);
    settings.storage.form.workingHoursStart = 7;
    settings.scheduleSave();
    h.release();
    await reloading;
    expect(settings.storage.form.workingHoursStart).toBe(7);
    expect(settings.storage.form.saveRecordings).toBe(true);
  });

  it('"Saved ✓" only after a write: edits to settings that did not load say they were not saved', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = backend({ failLoad: ['llm', 'storage', 'triggers', 'tags', 'mcp', 'prompts'] });
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.llm.onProviderChange('openai');
    await vi.advanceTimersByTimeAsync(600);
    expect(b.puts).toEqual([]);
    expect(settings.saveStatus).not.toBe('Saved ✓');
    expect(settings.saveStatus).toMatch(/not saved/i);
    expect(settings.saveFailed).toBe(true);
  });

  it('a write made elsewhere holds a load back; a flip made while a load runs stays', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    expect(settings.execution.form.dryRun).toBe(true);
    // The board's switch: its write is out when Settings opens.
    let finish!: () => void;
    settings.writing(new Promise<void>((r) => (finish = r)));
    const gets = b.gets.length;
    const reloading = settings.load();
    await settle(60);
    expect(b.gets.length).toBe(gets);
    finish();
    h.hold('GET /config/execution');
    await settle(60);
    expect(h.held).toBe(true);
    settings.execution.form.dryRun = false; // flipped again while the read runs
    h.release();
    await reloading;
    expect(settings.execution.form.dryRun).toBe(false);
  });

  it('a read answered after a write of its group that began later does not undo that write', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = backend();
    let llmFails = true;
    const h = holding({
      ...b,
      route: (method, path, body) =>
        method === 'PUT' && path === '/config/llm' && llmFails
          ? json(500, { detail: 'busy' })
          : b.route(method, path, body),
    });
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    // An edit whose save failed before it reached the storage group.
    settings.storage.form.saveTranscripts = false;
    expect(await settings.saveAll()).toBe(false);
    llmFails = false;
    h.hold('GET /config/storage');
    const reloading = settings.load();
    // The reload first writes what the failed save left, then reads.
    await settle(400);
    expect(h.held).toBe(true);
    // Another edit saves every group, the storage one with the unsaved edit.
    settings.triggers.form.enabled = false;
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(600);
    expect(b.puts.filter((p) => p.path === '/config/storage').at(-1)?.body.save_transcripts).toBe(
      false,
    );
    h.release(); // read before that write: it still says true
    await reloading;
    expect(settings.storage.form.saveTranscripts).toBe(false);
  });
});

describe('settings: lists, checked answers and the page end', () => {
  it('a prompt typed while the prompts are read again stays, and the next save writes it', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    h.hold('GET /config/prompts');
    const reloading = settings.load();
    await settle(60);
    expect(h.held).toBe(true);
    // Someone else changed another prompt: the late answer brings that one.
    const specs = (b.configs.prompts as { prompts: Array<Record<string, unknown>> }).prompts;
    const [summary, tasks] = settings.prompts.form;
    summary.text = 'Three bullets.';
    h.release();
    await reloading;
    expect(settings.prompts.form[0].text).toBe('Three bullets.');
    expect(tasks.text).toBe('List.');
    // A save from any section carries it.
    specs[1].override = 'Only owners.';
    settings.storage.form.saveRecordings = true;
    settings.scheduleSave();
    await vi.advanceTimersByTimeAsync(600);
    const sent = b.puts.filter((p) => p.path === '/config/prompts').at(-1)?.body;
    expect(sent).toEqual({ prompts: { summary: 'Three bullets.', tasks: '' } });
  });

  it('the answer fills the prompts not edited since the read began', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    const specs = (b.configs.prompts as { prompts: Array<Record<string, unknown>> }).prompts;
    specs[1].override = 'Only owners.';
    h.hold('GET /config/prompts');
    const reloading = settings.load();
    await settle(60);
    settings.prompts.form[0].text = 'Mine.';
    h.release();
    await reloading;
    expect(settings.prompts.form.map((p) => p.text)).toEqual(['Mine.', 'Only owners.']);
  });

  it.each([
    ['prompts', { prompts: { summary: 'Be brief.' } }],
    ['prompts', { prompts: 'none' }],
    ['prompts', {}],
    ['mcp', { servers: { a: {} } }],
    ['triggers', { enabled: true, rules: 'none' }],
    ['tags', { tags: 'follow-up' }],
  ])(
    'a %s answer that fails its checks is not loaded and never written back',
    async (group, answer) => {
      const b = backend();
      b.configs[group] = answer;
      fakeShell({ backend: b.route }).install();
      const { settings } = await load();
      await settings.load();
      const g = settings[group as 'prompts'];
      expect(g.loaded).toBe(false);
      expect(g.loadError).toMatch(/unexpected answer to GET \/config\//);
      settings.storage.form.saveRecordings = true;
      settings.scheduleSave();
      await vi.advanceTimersByTimeAsync(600);
      expect(b.puts.map((p) => p.path)).toContain('/config/storage');
      expect(b.puts.map((p) => p.path)).not.toContain(`/config/${group}`);
    },
  );

  it('a field typed in and not yet left is written when the page ends', async () => {
    const b = backend();
    fakeShell({ backend: b.route }).install();
    const { settings } = await load();
    await settings.load();
    settings.triggers.form.userNames = 'Sam, Sammy'; // no change event: no save asked for
    window.dispatchEvent(new Event('beforeunload'));
    await settle();
    // (stores of earlier tests hear the event too: look at this one's write)
    const names = b.puts.filter((p) => p.path === '/config/triggers').map((p) => p.body.user_names);
    expect(names).toContainEqual(['Sam', 'Sammy']);
  });

  it('at the page end a group whose write is on its way writes the newer edit after it, not before', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    h.hold('PUT /config/storage');
    settings.storage.form.saveRecordings = true;
    const saving = settings.saveAll();
    await settle();
    expect(h.held).toBe(true);
    settings.storage.form.saveTranscripts = false;
    window.dispatchEvent(new Event('beforeunload'));
    await settle();
    const storage = () => b.puts.filter((p) => p.path === '/config/storage').map((p) => p.body);
    expect(storage()).toHaveLength(1); // the older one only: the newer waits for its answer
    h.release();
    await saving;
    await settle();
    expect(storage().map((s) => [s.save_recordings, s.save_transcripts])).toEqual([
      [true, true],
      [true, false],
    ]);
  });
});

describe('settings the page before could not send', () => {
  it('a page that unloads with a write on its way hands the newer edit to the next page, which writes it first', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const first = await load();
    await first.settings.load();
    h.hold('PUT /config/storage');
    first.settings.storage.form.saveRecordings = true;
    void first.settings.saveAll();
    await settle();
    first.settings.storage.form.saveTranscripts = false;
    window.dispatchEvent(new Event('beforeunload'));
    await settle();
    // The page is gone before the held write's answer: its queued write never goes.
    const storage = () => b.puts.filter((p) => p.path === '/config/storage').map((p) => p.body);
    expect(storage()).toHaveLength(1);
    const order: string[] = [];
    const next = backend();
    next.configs.storage = b.configs.storage;
    fakeShell({
      backend: (method, path, body) => {
        order.push(`${method} ${path}`);
        return next.route(method, path, body);
      },
    }).install();
    const second = await load();
    await second.settings.load();
    expect(order[0]).toBe('PUT /config/storage');
    expect(next.puts[0].body).toMatchObject({ save_recordings: true, save_transcripts: false });
    // Handed over once: a later page writes nothing of it again.
    const third = await load();
    order.length = 0;
    await third.settings.load();
    expect(order.filter((r) => r.startsWith('PUT'))).toEqual([]);
  });

  it('a page that lives on after its end (a quit) writes the edit itself and hands nothing over', async () => {
    const b = backend();
    const h = holding(b);
    fakeShell({ backend: h.route }).install();
    const { settings } = await load();
    await settings.load();
    h.hold('PUT /config/storage');
    settings.storage.form.saveRecordings = true;
    const saving = settings.saveAll();
    await settle();
    settings.storage.form.saveTranscripts = false;
    window.dispatchEvent(new Event('beforeunload'));
    await settle();
    expect(sessionStorage.length).toBe(1);
    h.release();
    await saving;
    await settle();
    expect(sessionStorage.length).toBe(0);
  });
});
