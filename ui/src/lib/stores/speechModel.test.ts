import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';

/** A backend whose download starts can be held back; the status says `status()`. */
function backend(status: (model: string) => BackendAnswer) {
  const starts: Array<{ model: string; answer: (a: BackendAnswer) => void }> = [];
  const statusReads: string[] = [];
  let hold = true;
  const shell = fakeShell({
    backend: (method, path, body) => {
      if (method === 'POST' && path === '/models/download') {
        const model = (body as { model: string }).model;
        if (!hold) return json(200, { ok: true });
        return new Promise((answer) => starts.push({ model, answer }));
      }
      if (path.startsWith('/models/download/status')) {
        const model = new URLSearchParams(path.split('?')[1]).get('model') ?? '';
        statusReads.push(model);
        return status(model);
      }
      return json(200, {});
    },
  }).install();
  return { shell, starts, statusReads, release: () => (hold = false) };
}

async function speech() {
  vi.resetModules();
  const mod = await import('./speechModel.svelte');
  const active = { engine: 'whisper', model: 'small.en', known: true };
  return { mod, active, s: new mod.SpeechModel(() => ({ ...active })) };
}

const idle = () => json(200, { status: 'idle', cached: false });

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the speech model download', () => {
  it('is asked for once per intent and read again once it ended', async () => {
    vi.useFakeTimers();
    const b = backend(() => json(200, { status: 'done', cached: true, downloaded_mb: 466 }));
    const { s } = await speech();
    const first = s.download();
    const second = s.download();
    await settle();
    expect(b.starts).toHaveLength(1);
    expect(s.fetching).toBe(true);
    await second;
    b.starts[0].answer(json(200, { ok: true }));
    await vi.advanceTimersByTimeAsync(1500);
    await first;
    expect([s.state, s.fetching]).toEqual(['downloaded', false]);
    // The wait's read, then the status read again after the change.
    expect(b.statusReads).toEqual(['small.en', 'small.en']);
  });

  it('a refused download stays said after the status read again says "idle"', async () => {
    const b = backend(idle);
    const { s } = await speech();
    const asked = s.download();
    await settle();
    b.starts[0].answer(json(503, { detail: 'injected fault 1' }));
    await asked;
    expect(b.statusReads).toEqual(['small.en']); // read again after the change
    expect(s.error).toBe('injected fault 1');
    expect(s.buttonText).toBe('Download now'); // as the status says
  });

  it("a model switched away from drops its download's failure and stops its wait", async () => {
    vi.useFakeTimers();
    const b = backend(idle);
    const { s, active } = await speech();
    const first = s.download();
    await settle();
    active.model = 'base.en';
    await s.check();
    b.starts[0].answer(json(500, { detail: 'no such model' }));
    await vi.advanceTimersByTimeAsync(10_000);
    await first;
    expect([s.state, s.error]).toEqual(['idle', '']);
    expect(b.statusReads.every((m) => m === 'base.en')).toBe(true);
  });

  it('leaving the settings stops the wait; the download is not read after', async () => {
    vi.useFakeTimers();
    const b = backend(() => json(200, { status: 'downloading', downloaded_mb: 10 }));
    const { s } = await speech();
    b.release();
    const run = s.download();
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.mb).toBe(10);
    s.stop();
    const reads = b.statusReads.length;
    await vi.advanceTimersByTimeAsync(60_000);
    await run;
    expect(b.statusReads).toHaveLength(reads);
    expect(s.fetching).toBe(false);
  });
});

describe('"Load now" of the onboarding', () => {
  it('cancelled while the download starts: nothing shown, no wait, and a new ask sends again', async () => {
    vi.useFakeTimers();
    const b = backend(() => json(200, { status: 'done', cached: true }));
    vi.resetModules();
    const { wizard } = await import('./onboarding.svelte');
    const load = wizard.loadNow();
    await vi.advanceTimersByTimeAsync(0);
    await settle(60);
    expect(b.starts).toHaveLength(1);
    wizard.cancelPrep();
    const reads = b.statusReads.length; // the settings' own check, before the download
    b.starts[0].answer(json(500, { detail: 'disk full' }));
    await vi.advanceTimersByTimeAsync(5000);
    await load;
    expect([wizard.prep, wizard.prepError, b.statusReads.length]).toEqual(['idle', '', reads]);
    const again = wizard.loadNow();
    await vi.advanceTimersByTimeAsync(0);
    await settle(60);
    expect(b.starts).toHaveLength(2);
    b.starts[1].answer(json(200, { ok: true }));
    await vi.advanceTimersByTimeAsync(700);
    await again;
    expect(wizard.prepError).toBe('');
  });
});
