// Stores that start with the connection: recording polls, shortcuts,
// onboarding, the save notice and the task list.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, type BackendRoute } from '../../test/fakeShell';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('recording store start', () => {
  async function load() {
    vi.resetModules();
    const { recording } = await import('./recording.svelte');
    const { busy } = await import('../api/busy.svelte');
    return { recording, busy };
  }

  it('loads devices and consent, then polls silently every second with the event cursor', async () => {
    let ev = 0;
    const s = fakeShell({
      backend: (_m, path) => {
        if (path === '/recording/devices')
          return json(200, { devices: [{ id: 0, name: 'Mic', default: true }] });
        if (path === '/config/consent') return json(200, { others_dont_ask: true });
        ev += 1;
        return json(200, { state: 'idle', seconds: 0, ev });
      },
    }).install();
    const { recording, busy } = await load();
    recording.init();
    recording.init();
    await vi.advanceTimersByTimeAsync(3050);
    const polls = s.requests().filter((r) => r.startsWith('GET /recording/status'));
    expect(polls).toEqual([
      'GET /recording/status?since_ev=0',
      'GET /recording/status?since_ev=1',
      'GET /recording/status?since_ev=2',
      'GET /recording/status?since_ev=3',
    ]);
    expect(recording.devices).toHaveLength(1);
    expect(recording.consentDontAsk).toBe(true);
    expect(busy.visible).toBe(false);
  });

  it('polls every 300 ms while recording, and slows down after 20 failures', async () => {
    let n = 0;
    const s = fakeShell({
      backend: (_m, path) => {
        if (!path.startsWith('/recording/status')) return json(200, { devices: [] });
        n += 1;
        return n === 1 ? json(200, { state: 'recording', seconds: 3 }) : json(500, {});
      },
    }).install();
    const { recording } = await load();
    recording.init();
    await vi.advanceTimersByTimeAsync(20 * 300 + 10);
    expect(recording.active).toBe(true);
    const fast = s.requests().filter((r) => r.startsWith('GET /recording/status')).length;
    expect(fast).toBe(21);
    await vi.advanceTimersByTimeAsync(300);
    expect(s.requests().filter((r) => r.startsWith('GET /recording/status')).length).toBe(22);
    await vi.advanceTimersByTimeAsync(900);
    expect(s.requests().filter((r) => r.startsWith('GET /recording/status')).length).toBe(22);
    expect(recording.deviceError).toBe('Audio unavailable: no input devices found');
  });
});

describe('shortcuts, onboarding and the task list', () => {
  it('shortcuts overlay the stored map on the defaults; a failure keeps the defaults', async () => {
    vi.resetModules();
    const s = fakeShell({
      backend: () => json(200, { hotkeys: { mute: 'F9', summary: '', bogus: 'x', question: 5 } }),
    }).install();
    const { shortcuts, DEFAULT_CHORDS } = await import('./shortcuts.svelte');
    await shortcuts.init();
    expect(shortcuts.chords).toEqual({
      mute: 'F9',
      summary: '',
      question: DEFAULT_CHORDS.question,
    });
    s.setBackend(() => json(500, {}));
    await shortcuts.init();
    expect(shortcuts.chords).toEqual(DEFAULT_CHORDS);
  });

  it.each([
    [json(200, { completed: false }), true],
    [json(200, { completed: true }), false],
    [json(500, {}), false],
  ])('onboarding answer %j → needed %s', async (answer, needed) => {
    vi.resetModules();
    fakeShell({ backend: () => answer }).install();
    const { onboarding } = await import('./onboarding.svelte');
    await onboarding.load();
    expect([onboarding.loaded, onboarding.needed]).toEqual([true, needed]);
  });

  it('the task list refresh reaches the caller on failure and ignores malformed entries', async () => {
    vi.resetModules();
    const s = fakeShell({
      backend: () =>
        json(200, { tasks: [{ id: 'a', task: 'x', status: 'pending' }, { id: 1 }, null] }),
    }).install();
    const { tasks } = await import('./tasks.svelte');
    await tasks.refresh({ silent: true });
    expect(tasks.tasks.map((t) => t.id)).toEqual(['a']);
    s.setBackend(() => json(200, { nope: 1 }));
    await expect(tasks.refresh()).rejects.toThrow(
      'unexpected answer to GET /tasks: tasks: missing',
    );
  });
});

describe('save notice', () => {
  function storage() {
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    });
    return store;
  }

  const route =
    (storageConfig: unknown): BackendRoute =>
    (_m, path) =>
      path === '/config/storage' ? json(200, storageConfig) : json(200, {});

  it('opens once when onboarding finishes and nothing is being saved', async () => {
    vi.resetModules();
    const store = storage();
    fakeShell({ backend: route({ save_transcripts: false, save_recordings: false }) }).install();
    const { saveNotice, SAVE_NOTICE_KEY } = await import('./saveNotice.svelte');
    await saveNotice.onboardingChanged(true);
    expect(saveNotice.open).toBe(false);
    await saveNotice.onboardingChanged(false);
    expect(saveNotice.open).toBe(true);
    expect(store.get(SAVE_NOTICE_KEY)).toBe('1');
    saveNotice.open = false;
    // Finishing onboarding again shows nothing.
    await saveNotice.onboardingChanged(true);
    await saveNotice.onboardingChanged(false);
    expect(saveNotice.open).toBe(false);
  });

  it.each([
    ['already done at start', [false], { save_transcripts: false }, false],
    ['transcripts are saved', [true, false], { save_transcripts: true }, false],
    ['recordings are saved', [true, false], { save_recordings: true }, false],
  ])('stays closed when %s', async (_n, steps, cfg, want) => {
    vi.resetModules();
    storage();
    fakeShell({ backend: route(cfg) }).install();
    const { saveNotice } = await import('./saveNotice.svelte');
    for (const needed of steps) await saveNotice.onboardingChanged(needed);
    expect(saveNotice.open).toBe(want);
  });
});
