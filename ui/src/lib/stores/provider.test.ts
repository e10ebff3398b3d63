import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';

afterEach(() => vi.unstubAllGlobals());

async function make(llm: Record<string, unknown> = {}) {
  vi.resetModules();
  fakeShell({
    backend: (method, path) => {
      if (path === '/config/llm' && method === 'GET') {
        return json(200, { provider: 'openai_compatible', model: 'qwen3-8b', ...llm });
      }
      if (path === '/config/llm/models') {
        return json(200, {
          ok: true,
          models: ['qwen3-8b', 'mistral-small'],
          reasoning: {
            'qwen3-8b': { default: 'on', can_disable: true },
            'mistral-small': { default: 'off' },
          },
        });
      }
      return json(200, {});
    },
  }).install();
  const { ProviderSettings, plainHttpRemote } = await import('./provider.svelte');
  const hooks = {
    scheduleSave: vi.fn(),
    saveAll: vi.fn(async () => true),
    responseLimits: () => ({ summary: 0, ask: 900 }),
  };
  const p = new ProviderSettings(hooks);
  await p.load();
  return { p, hooks, plainHttpRemote };
}

describe('provider settings', () => {
  it('a signed-out official client shows the connect text, whichever of the list and its state ends last', async () => {
    const { p } = await make({ provider: 'codex', model: 'default' });
    const panel = p.client('codex');
    await panel.refresh(); // not signed in (the stand-in answers nothing)
    expect(p.modelStatus).toBe('Connect your account to load available models.');
    await p.refreshModels(false); // the settings load's refresh, after the panel's
    expect(p.modelStatus).toBe('Connect your account to load available models.');
    expect(p.modelOptions).toEqual([]);
  });

  it('the base URL commits once per changed value', async () => {
    const { p, hooks } = await make();
    p.commitField('baseUrl', 'http://localhost:8000/v1');
    p.commitField('baseUrl', 'http://localhost:8000/v1'); // blur after Enter
    expect(hooks.scheduleSave).toHaveBeenCalledTimes(1);
    p.commitField('baseUrl', 'http://localhost:9000/v1');
    expect(hooks.scheduleSave).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['http://10.0.0.5:8000/v1', true],
    ['http://server.lan/v1', true],
    ['https://10.0.0.5/v1', false],
    ['http://localhost:8000/v1', false],
    ['http://127.0.0.2:1/v1', false],
    ['http://[::1]:8000/v1', false],
    ['not a url', false],
  ])('a key for %s would travel in the clear: %s', async (url, clear) => {
    const { plainHttpRemote } = await make();
    expect(plainHttpRemote(url)).toBe(clear);
  });

  it.each([
    [{ api_key_present: true, api_key_source: 'keychain' }, 'success', /keychain ✓/],
    [
      { api_key_present: true, api_key_source: 'keychain', key_storage_backend: 'file' },
      'success',
      /^Stored in an owner-only local file ✓$/,
    ],
    [
      { api_key_present: true, api_key_source: 'env', api_key_env: 'MY_KEY' },
      'success',
      /\$MY_KEY/,
    ],
    [{ api_key_present: null }, 'muted', /not been checked/],
    [{ api_key_present: false }, 'muted', /No key set/],
  ])('key state %j', async (llm, tone, text) => {
    const { p } = await make(llm);
    expect(p.keyState.tone).toBe(tone);
    expect(p.keyState.text).toMatch(text);
    expect(p.keyState.text).not.toMatch(/macOS|Keychain Access/);
  });

  it('advises on reasoning from the model list of the same catalogue only', async () => {
    const { p } = await make();
    expect(p.reasoningAdvice?.text).toMatch(
      /^Thinking settings are unknown\. Summary: 1200 tokens; Ask: 900 tokens\./,
    );
    await p.refreshModels(true);
    expect(p.reasoningAdvice?.text).toMatch(/reports reasoning enabled by default \(on\)/);
    expect(p.reasoningAdvice?.text).toMatch(/Disable thinking below/);
    expect(p.reasoningAdvice?.disableButton).toBe(true);
    p.pickModel('mistral-small');
    expect(p.reasoningAdvice?.text).toMatch(/reports thinking off by default/);
    p.commitField('apiKeyEnv', 'OTHER_KEY'); // another catalogue: the data no longer apply
    expect(p.reasoningAdvice?.text).toMatch(/^Thinking settings are unknown/);
    p.setDisableThinking(true);
    expect(p.reasoningAdvice?.text).toMatch(/^Thinking is requested off/);
  });

  it('switching providers and back restores model, base URL and key variable', async () => {
    const { p } = await make({ base_url: 'http://x:1/v1', api_key_env: 'MINE' });
    p.onProviderChange('anthropic');
    expect([p.model, p.baseUrl, p.apiKeyEnv]).toEqual([
      'claude-sonnet-4-6',
      '',
      'ANTHROPIC_API_KEY',
    ]);
    p.model = 'claude-opus-4-1';
    p.onProviderChange('openai_compatible');
    expect([p.model, p.baseUrl, p.apiKeyEnv]).toEqual(['qwen3-8b', 'http://x:1/v1', 'MINE']);
    p.onProviderChange('anthropic');
    expect(p.model).toBe('claude-opus-4-1');
  });

  describe('with provider settings that did not load', () => {
    async function unloaded() {
      vi.resetModules();
      const shell = fakeShell({
        backend: (method, path) =>
          method === 'GET' && path === '/config/llm'
            ? json(500, { detail: 'config.json is unreadable' })
            : json(200, { ok: true, models: [], status: 'done', steps: [] }),
      }).install();
      const { ProviderSettings } = await import('./provider.svelte');
      const hooks = {
        scheduleSave: vi.fn(),
        saveAll: vi.fn(async () => true),
        responseLimits: () => ({ summary: 0, ask: 0 }),
      };
      const p = new ProviderSettings(hooks);
      await p.load();
      expect(p.loaded).toBe(false);
      return { p, hooks, sent: () => shell.requests().slice(1) };
    }

    it('"Test connection" says so and sends nothing', async () => {
      const { p, sent } = await unloaded();
      await p.testConnection();
      expect(sent()).toEqual([]);
      expect(p.testSteps.map((s) => s.status)).toEqual(['failed']);
      expect(p.testResult?.error).toMatch(/^Check stopped: .*did not load/);
      expect(p.testBusy).toBe(false);
    });

    it('a custom model is not "saved": it says so and writes nothing', async () => {
      const { p, hooks, sent } = await unloaded();
      await p.commitCustomModel('my-model');
      expect(hooks.saveAll).not.toHaveBeenCalled();
      expect(sent()).toEqual([]);
      expect(p.modelWarning).toMatch(/did not load/);
    });
  });

  it('a key saved twice at once (Enter, then a click) is sent once; a switch of provider drops its answer', async () => {
    vi.resetModules();
    let release!: () => void;
    const shell = fakeShell({
      backend: (method, path) => {
        if (method === 'PUT' && path === '/config/llm/key') {
          return new Promise((r) => (release = () => r(json(200, { ok: true }))));
        }
        if (path === '/config/llm') return json(200, { provider: 'openai', model: 'gpt-4o-mini' });
        return json(200, { ok: false, models: [] });
      },
    }).install();
    const { ProviderSettings } = await import('./provider.svelte');
    const p = new ProviderSettings({
      scheduleSave: vi.fn(),
      saveAll: vi.fn(async () => true),
      responseLimits: () => ({ summary: 0, ask: 0 }),
    });
    await p.load();
    p.apiKey = 'sk-1';
    const first = p.saveApiKey();
    const second = p.saveApiKey();
    await settleSoon();
    expect(p.keyBusy).toBe(true);
    expect(shell.requests().filter((r) => r === 'PUT /config/llm/key')).toHaveLength(1);
    p.onProviderChange('anthropic');
    release();
    await Promise.all([first, second]);
    expect(p.keyStatus).toBe('');
    expect(p.apiKey).toBe('');
    expect(p.keyBusy).toBe(false);
  });
});

const settleSoon = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('official client panel', () => {
  async function panelWith(
    routes: Record<string, () => ReturnType<typeof json> | Promise<ReturnType<typeof json>>>,
  ) {
    vi.resetModules();
    const shell = fakeShell({
      backend: (method, path) => {
        const route = routes[`${method} ${path}`];
        if (route) return route();
        if (path === '/config/llm') return json(200, { provider: 'codex', model: 'default' });
        return json(200, {});
      },
    }).install();
    const { ProviderSettings } = await import('./provider.svelte');
    const p = new ProviderSettings({
      scheduleSave: vi.fn(),
      saveAll: vi.fn(async () => true),
      responseLimits: () => ({ summary: 0, ask: 0 }),
    });
    await p.load();
    return { p, c: p.client('codex'), shell };
  }

  it("an action's progress, answer and failure are the panel's message; a second click while it runs sends nothing", async () => {
    let finish!: (a: ReturnType<typeof json>) => void;
    const { c, shell } = await panelWith({
      'POST /config/llm/client/codex/install': () => new Promise((r) => (finish = r)),
      'POST /config/llm/client/codex/logout': () => json(500, { detail: 'not signed in' }),
    });
    const installing = c.setup('install');
    await new Promise((r) => setTimeout(r, 0));
    expect([c.busy, c.message]).toEqual(['install', 'Installing the official client…']);
    await c.setup('install');
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toHaveLength(1);
    finish(json(200, { status: 'done', message: 'Installed 1.2.' }));
    await installing;
    expect([c.busy, c.message]).toEqual(['', 'Installed 1.2.']);
    await c.setup('logout');
    expect(c.message).toBe('not signed in');
  });

  it('the auto-update switch: quick flips are written in order and a failure puts back what the backend holds', async () => {
    const sent: boolean[] = [];
    let n = 0;
    const { c } = await panelWith({});
    fakeShell({
      backend: (_method, path, body) => {
        if (!path.endsWith('/updates')) return json(200, {});
        const on = (body as { auto_update: boolean }).auto_update;
        sent.push(on);
        return ++n === 2
          ? json(500, { detail: 'disk full' })
          : json(200, { auto_update: on, version: '1.0' });
      },
    }).install();
    await Promise.all([c.setAutoUpdate(true), c.setAutoUpdate(false)]);
    expect(sent).toEqual([true, false]);
    expect(c.autoUpdate).toBe(true);
    expect(c.updateError).toBe('disk full');
  });
});
