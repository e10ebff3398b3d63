import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, type BackendRoute } from '../../test/fakeShell';

beforeEach(() => {
  vi.useFakeTimers();
  const store = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function load() {
  vi.resetModules();
  return import('./onboarding.svelte');
}

describe("what's new", () => {
  it.each([
    ['3.0.2', true],
    ['3.0', true],
    ['3.1.0', false],
    ['4.0.0', false],
    ['30.0', false],
  ])('version %s has notes: %s', async (version, has) => {
    const { releaseEntry } = await import('../releaseNotes');
    expect(releaseEntry(version) !== null).toBe(has);
  });

  it('opens once per page and never again after "Got it"', async () => {
    vi.resetModules();
    const { whatsNew, SEEN_KEY } = await import('./whatsNew.svelte');
    whatsNew.armOnce('3.0.1');
    expect(whatsNew.open).toBe(true);
    whatsNew.dismiss();
    expect(localStorage.getItem(SEEN_KEY)).toBe('3.0.1');
    whatsNew.armOnce('3.0.1');
    expect(whatsNew.open).toBe(false);
    whatsNew.arm('3.0.1'); // a later page life: dismissed already
    expect(whatsNew.open).toBe(false);
    whatsNew.arm('3.0.2'); // the next patch opens it again
    expect(whatsNew.open).toBe(true);
  });
});

describe('onboarding wizard', () => {
  function backend(extra: BackendRoute = () => json(404, {})) {
    const state = {
      engine: { running: false, installed: true, models: [] as string[], active_model: null },
      llm: { provider: 'openai', model: 'gpt-4o-mini', managed_local: false },
    };
    const route: BackendRoute = (method, path, body) => {
      if (path === '/engine/status') return json(200, state.engine);
      if (path === '/config/llm' && method === 'GET') return json(200, state.llm);
      if (path === '/config/llm' && method === 'PUT') {
        state.llm = body as typeof state.llm;
        return json(200, {});
      }
      if (path.startsWith('/config/') && path !== '/config/llm/test') return json(200, {});
      return extra(method, path, body);
    };
    return { route, state };
  }

  it('a failed onboarding read counts as completed', async () => {
    fakeShell({ backend: () => json(500, {}) }).install();
    const { onboarding } = await load();
    await onboarding.load();
    expect([onboarding.loaded, onboarding.needed]).toEqual([true, false]);
  });

  it('"Set up AI later" clicked twice completes the setup once', async () => {
    const s = fakeShell({ backend: () => json(200, {}) }).install();
    const { wizard, onboarding } = await load();
    onboarding.needed = true;
    await Promise.all([wizard.later(), wizard.later()]);
    expect(s.requests().filter((r) => r === 'POST /config/onboarding/complete')).toHaveLength(1);
    expect(onboarding.needed).toBe(false);
  });

  it('Back then "Set up AI later" leaves the provider as it was', async () => {
    const b = backend();
    const s = fakeShell({ backend: b.route }).install();
    const { wizard } = await load();
    await wizard.chooseCloud('codex');
    expect(wizard.step).toBe('cloud');
    await vi.advanceTimersByTimeAsync(600); // the switch's own save ran
    wizard.back();
    await wizard.later();
    await vi.advanceTimersByTimeAsync(600);
    expect(b.state.llm.provider).toBe('openai');
    expect(b.state.llm.model).toBe('gpt-4o-mini');
    expect(s.requests()).toContain('POST /config/onboarding/complete');
  });

  it("Back's save failing: the setup stays and says so, and the next click saves again, then completes", async () => {
    const b = backend();
    let fail = true;
    const s = fakeShell({
      backend: (method, path, body) =>
        method === 'PUT' && path === '/config/llm' && fail
          ? json(503, { detail: 'injected fault 1' })
          : b.route(method, path, body),
    }).install();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { wizard, onboarding } = await load();
    const { settings } = await import('./settings.svelte');
    onboarding.needed = true;
    await wizard.chooseCloud('codex');
    wizard.back(); // within the switch's 500 ms: one save, with the provider as it was
    await wizard.later();
    expect([settings.saveStatus, settings.saveError]).toEqual(['Save failed', 'injected fault 1']);
    expect(onboarding.needed).toBe(true);
    expect(s.requests()).not.toContain('POST /config/onboarding/complete');
    fail = false;
    await wizard.later();
    expect(onboarding.needed).toBe(false);
    expect(b.state.llm.provider).toBe('openai');
  });

  it('pulls the model before selecting it, then verifies; ":latest" counts as the bare tag', async () => {
    const order: string[] = [];
    let pulled = false;
    const b = backend((_method, path) => {
      if (path === '/engine/pull') {
        order.push('pull');
        return json(200, {});
      }
      if (path === '/engine/pull/status') {
        pulled = true;
        b.state.engine.models = ['mistral:latest'];
        return json(200, { done: true, percent: 100 });
      }
      if (path === '/engine/select-model') {
        order.push(pulled ? 'select after pull' : 'select before pull');
        return json(200, {});
      }
      if (path === '/config/llm/test') return json(200, { ok: true, ms: 42 });
      return json(404, {});
    });
    b.state.engine.running = true;
    fakeShell({ backend: b.route }).install();
    const { wizard } = await load();
    wizard.model = 'mistral';
    const done = wizard.setup();
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(wizard.step).toBe('done');
    expect(wizard.ms).toBe(42);
    expect(order).toEqual(['pull', 'select after pull']);
    expect(b.state.llm).toMatchObject({
      provider: 'ollama',
      managed_local: true,
      model: 'mistral',
    });
    // a second setup: "mistral" is installed as "mistral:latest", no second pull
    order.length = 0;
    const again = wizard.setup();
    await vi.advanceTimersByTimeAsync(1000);
    await again;
    expect(order).toEqual(['select after pull']);
  });

  it('with provider settings that did not load: nothing is "done", the model is kept for Try again', async () => {
    const b = backend((_method, path) => {
      if (path === '/config/llm/test') return json(200, { ok: true, ms: 5 });
      if (path === '/engine/select-model') return json(200, {});
      return json(404, {});
    });
    b.state.engine.running = true;
    b.state.engine.models = ['qwen2.5:0.5b'];
    const s = fakeShell({
      backend: (m, p, body) =>
        p === '/config/llm' ? json(500, { detail: 'config locked' }) : b.route(m, p, body),
    }).install();
    const { wizard, onboarding, NOT_SAVED_TEXT } = await load();
    wizard.model = 'qwen2.5:0.5b';
    const done = wizard.setup();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(wizard.step).toBe('error');
    expect(wizard.error).toBe(`${NOT_SAVED_TEXT}. Couldn't load these settings: config locked`);
    expect(s.requests()).not.toContain('POST /config/llm/test');
    wizard.tryAgain();
    expect([wizard.step, wizard.model, wizard.error]).toEqual(['model', 'qwen2.5:0.5b', '']);
    expect(s.requests()).not.toContain('GET /engine/recommend');

    // the cloud step: Continue stays on the step with the reason, nothing completed
    onboarding.needed = true;
    await wizard.chooseCloud('codex');
    await wizard.continueCloud();
    expect(wizard.step).toBe('cloud');
    expect(wizard.cloudError).toMatch(/^The AI provider wasn't saved\. /);
    expect(onboarding.needed).toBe(true);
    expect(s.requests()).not.toContain('POST /config/onboarding/complete');
  });

  it.each([
    ['every group saved', false],
    ["a group's save failed", true],
  ])(
    'the setup saves the settings once, and a failed save of any group is its error: %s',
    async (_name, fails) => {
      const b = backend((_method, path) => {
        if (path === '/engine/select-model') return json(200, {});
        if (path === '/config/llm/test') return json(200, { ok: true, ms: 7 });
        return json(404, {});
      });
      b.state.engine.running = true;
      b.state.engine.models = ['qwen2.5:0.5b'];
      const s = fakeShell({
        backend: (m, p, body) =>
          fails && m === 'PUT' && p === '/config/mcp'
            ? json(503, { detail: 'disk full' })
            : b.route(m, p, body),
      }).install();
      const { wizard, NOT_SAVED_TEXT } = await load();
      wizard.model = 'qwen2.5:0.5b';
      const done = wizard.setup();
      await vi.advanceTimersByTimeAsync(5000);
      await done;
      expect(s.requests().filter((r) => r === 'PUT /config/llm')).toHaveLength(1);
      expect(s.requests().filter((r) => r === 'PUT /config/mcp')).toHaveLength(1);
      expect([wizard.step, wizard.error]).toEqual(
        fails ? ['error', `${NOT_SAVED_TEXT}. disk full`] : ['done', ''],
      );
      expect(s.requests().includes('POST /config/llm/test')).toBe(!fails);
    },
  );

  it('cancelling the download returns to the model choice without an error', async () => {
    const b = backend((_method, path) => {
      if (path === '/engine/pull') return json(200, {});
      if (path === '/engine/pull/status') return json(200, { done: false, status: 'downloading' });
      if (path === '/engine/pull/cancel') return json(200, {});
      return json(404, {});
    });
    b.state.engine.running = true;
    const s = fakeShell({ backend: b.route }).install();
    const { wizard } = await load();
    wizard.model = 'llama3.2:3b';
    const done = wizard.setup();
    await vi.advanceTimersByTimeAsync(1300);
    expect(wizard.step).toBe('download');
    await wizard.cancel();
    await vi.advanceTimersByTimeAsync(1300);
    await done;
    expect(wizard.step).toBe('model');
    expect(wizard.error).toBe('');
    expect(wizard.acts.pending('wizard')).toBe(false);
    expect(s.requests()).toContain('POST /engine/pull/cancel');
    expect(s.requests()).not.toContain('POST /engine/select-model');
  });

  it('"Load now" fetches the stored speech model, not a fixed one', async () => {
    let reads = 0;
    let started = false;
    const b = backend((_method, path) => {
      if (path === '/models/download') {
        started = true;
        return json(200, {});
      }
      if (path.startsWith('/models/download/status')) {
        if (!started) return json(200, { status: 'idle' });
        reads++;
        return json(
          200,
          reads < 2 ? { status: 'downloading', downloaded_mb: 233 } : { cached: true },
        );
      }
      if (path === '/engine/warm') return json(200, {});
      return json(404, {});
    });
    const s = fakeShell({
      backend: (m, p, body) =>
        p === '/config/storage' && m === 'GET'
          ? json(200, { stt_engine: 'whisper', whisper_model: 'base.en' })
          : b.route(m, p, body),
    }).install();
    const { wizard, onboarding } = await load();
    onboarding.needed = true;
    const done = wizard.loadNow();
    await vi.advanceTimersByTimeAsync(750);
    expect(wizard.prepPercent).toBe(50);
    await vi.advanceTimersByTimeAsync(1500);
    await done;
    const body = s.calls.find((c) => c.args.path === '/models/download')?.args.body;
    expect(JSON.parse(String(body))).toEqual({ model: 'base.en', engine: 'whisper' });
    expect(s.requests()).toContain('GET /models/download/status?model=base.en&engine=whisper');
    expect(onboarding.needed).toBe(false);
  });
});
