// The sessions store: what asks first, what a job's failure says, questions.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function load(
  sessions: unknown[],
  route: (m: string, p: string, b: unknown) => unknown = () => json(200, {}),
) {
  vi.resetModules();
  const s = fakeShell({
    backend: (m, p, b) => {
      if (p === '/sessions') return json(200, { sessions });
      if (p.endsWith('/transcript')) return json(200, { text: '[00:00:01] You: hi' });
      return route(m, p, b) as ReturnType<typeof json>;
    },
  }).install();
  const store = await import('./sessions.svelte');
  const { confirmDialog } = await import('./confirm.svelte');
  await store.sessions.reload();
  return { s, ...store, confirmDialog };
}

describe('sessions store', () => {
  it('re-transcribing a session with a summary but no speaker labels asks first, since it clears it', async () => {
    const { s, sessions, confirmDialog } = await load([
      { id: 'a/b', transcript: true, audio: [{ track: 'mic' }], summary: { text: 'S' } },
    ]);
    await sessions.open('a/b');
    sessions.model = 'm';
    const run = sessions.retranscribe();
    await settle();
    expect(confirmDialog.open).toBe(true);
    expect(confirmDialog.body).toMatch(/summary is cleared/);
    confirmDialog.cancel();
    await run;
    expect(s.requests().filter((r) => r.includes('retranscribe'))).toEqual([]);
  });

  it('a job that outlives its time-out says it may still be running; the record is reported once', async () => {
    vi.useFakeTimers();
    const { sessions, LONG_JOB_MS } = await load(
      [{ id: 's1', transcript: true, audio: [{ track: 'mic' }] }],
      (m) =>
        m === 'POST'
          ? json(200, { status: 'running', job_id: 'j' })
          : json(200, { status: 'running', progress: 0.4 }),
    );
    await sessions.open('s1');
    sessions.model = 'm';
    const run = sessions.retranscribe();
    await vi.advanceTimersByTimeAsync(2000);
    expect(sessions.jobFor('s1')?.message).toBe('Re-transcribing… 40%');
    await vi.advanceTimersByTimeAsync(LONG_JOB_MS);
    await run;
    expect(sessions.acts.error('job:s1')).toMatch(
      /^Couldn't re-transcribe: timed out waiting for the result — it may still be running/,
    );
    expect(sessions.jobFor('s1')).toBeNull();
  });

  it('a stopped question is put back and its late answer ignored; the cancel names the request', async () => {
    let answer: (v: unknown) => void = () => {};
    const { s, sessions } = await load([{ id: 's1', transcript: true }], (_m, p) =>
      p === '/sessions/s1/ask'
        ? new Promise((r) => (answer = r as (v: unknown) => void))
        : json(200, {}),
    );
    await sessions.open('s1');
    sessions.question = '  When?  ';
    const run = sessions.ask();
    await settle();
    expect(sessions.pending?.question).toBe('When?');
    sessions.question = 'typed meanwhile';
    sessions.stopAnswering();
    expect(sessions.question).toBe('typed meanwhile'); // only an empty field gets it back
    answer(json(200, { status: 'done', entry: { question: 'When?', answer: 'Now' } }));
    await run;
    expect(sessions.current?.ask ?? []).toEqual([]);
    const sent = s.calls.find((c) => c.args.path === '/sessions/s1/ask');
    const cancel = s.calls.find((c) => c.args.path === '/sessions/ask/cancel');
    expect(JSON.parse(String(cancel?.args.body)).request_id).toBe(
      JSON.parse(String(sent?.args.body)).request_id,
    );
  });

  it('a failed name save and a failed thread clear are reported', async () => {
    const { sessions, confirmDialog } = await load([{ id: 's1', transcript: true }], () =>
      json(500, { detail: 'disk full' }),
    );
    await sessions.open('s1');
    await sessions.saveNames();
    expect(sessions.acts.error('speakers:s1')).toBe("Couldn't save speaker names: disk full");
    const clear = sessions.clearThread();
    await settle();
    confirmDialog.confirm();
    await clear;
    expect(sessions.askError).toBe("Couldn't clear the thread: disk full");
  });
});

describe('trash texts', () => {
  it.each([
    [0, 'Auto-removed after never'],
    [1, 'Auto-removed after 1 day'],
    [30, 'Auto-removed after 30 days'],
  ])('retention %s', async (days, text) => {
    const { retentionText } = await import('./trash.svelte');
    expect(retentionText(days)).toBe(text);
  });

  it.each([
    [{ id: 'x', transcript: true, audio: ['a', 'b'] }, 'transcript · 2 recordings'],
    [{ id: 'x', transcript: false, audio: ['a'] }, '1 recording'],
    [{ id: 'x' }, 'empty'],
  ])('contents %o', async (t, text) => {
    const { trashedContents } = await import('./trash.svelte');
    expect(trashedContents(t)).toBe(text);
  });
});

describe('answers that arrive late', () => {
  /** A backend whose answers the test holds back by request ("POST /sessions/b/label"). */
  function heldBackend(sessions: { id: string; label?: string; transcript?: boolean }[]) {
    const holds = new Map<string, Array<() => void>>();
    const held = new Set<string>();
    const route = async (m: string, p: string, b: unknown) => {
      const key = `${m} ${p}`;
      // The backend applies at once; the answer waits.
      let answer;
      if (key === 'GET /sessions')
        answer = json(200, { sessions: sessions.map((x) => ({ ...x })) });
      else if (m === 'POST' && p.endsWith('/label')) {
        const id = p.split('/')[2];
        const x = sessions.find((y) => y.id === id)!;
        x.label = (b as { label: string }).label;
        answer = json(200, { label: x.label });
      } else if (m === 'DELETE') {
        sessions.splice(
          sessions.findIndex((y) => y.id === p.split('/')[2]),
          1,
        );
        answer = json(200, { ok: true });
      } else if (p.endsWith('/summarize')) answer = json(500, { detail: 'model down' });
      else if (p.endsWith('/transcript')) answer = json(200, { text: '[00:00:01] You: hi' });
      else answer = json(200, {});
      if (held.has(key)) {
        held.delete(key);
        await new Promise<void>((r) => holds.set(key, [...(holds.get(key) ?? []), r]));
      }
      return answer;
    };
    return {
      route,
      hold: (key: string) => held.add(key),
      release: (key: string) => holds.get(key)?.shift()?.(),
    };
  }

  it('a session trashed while a rename and the reload are late is not listed at the end', async () => {
    vi.resetModules();
    const b = heldBackend([{ id: 'a' }, { id: 'b' }]);
    fakeShell({ backend: b.route }).install();
    const { sessions } = await import('./sessions.svelte');
    const { confirmDialog } = await import('./confirm.svelte');
    await sessions.reload();
    b.hold('POST /sessions/a/label');
    const rename = sessions.rename('a', 'Renamed');
    await settle();
    b.hold('GET /sessions'); // the reload after the trash
    const trash = sessions.moveToTrash('b');
    await settle();
    confirmDialog.confirm();
    await settle(40);
    b.release('POST /sessions/a/label');
    await rename;
    b.release('GET /sessions');
    await trash;
    await settle(40);
    expect(sessions.list.map((s) => [s.id, s.label])).toEqual([['a', 'Renamed']]);
  });

  it('a list read after a trash still counts when a summary starts meanwhile: a job holds no read back', async () => {
    vi.resetModules();
    const b = heldBackend([
      { id: 'a', transcript: true },
      { id: 'b', transcript: true },
    ]);
    fakeShell({ backend: b.route }).install();
    const { sessions } = await import('./sessions.svelte');
    const { confirmDialog } = await import('./confirm.svelte');
    await sessions.reload();
    await sessions.open('a');
    b.hold('GET /sessions'); // the trash's re-read
    const trash = sessions.moveToTrash('b');
    await settle();
    confirmDialog.confirm();
    await settle(40);
    b.hold('POST /sessions/a/summarize');
    const summary = sessions.summarize();
    await settle();
    b.release('GET /sessions');
    await trash;
    expect(sessions.list.map((s) => s.id)).toEqual(['a']);
    expect(sessions.summaryBusy).toBe(true);
    b.release('POST /sessions/a/summarize');
    await summary;
  });

  it.each(['trash', 'combine'])(
    'a %s that worked shows in the list even when the read after it fails',
    async (what) => {
      vi.resetModules();
      let reads = 0;
      fakeShell({
        backend: (_m, p) => {
          if (p === '/sessions')
            return ++reads === 1
              ? json(200, { sessions: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] })
              : json(502, { detail: 'bad gateway' });
          if (p === '/sessions/combine') return json(200, { id: 'a' });
          return json(200, { ok: true });
        },
      }).install();
      const { sessions } = await import('./sessions.svelte');
      const { confirmDialog } = await import('./confirm.svelte');
      await sessions.reload();
      let run: Promise<void>;
      if (what === 'trash') run = sessions.moveToTrash('b');
      else {
        sessions.toggleSelected('a', true);
        sessions.toggleSelected('b', true);
        run = sessions.combine();
      }
      await settle();
      confirmDialog.confirm();
      await run;
      expect(reads).toBe(2);
      expect(sessions.list.map((s) => s.id)).toEqual(['a', 'c']);
    },
  );

  it('a failed summary belongs to its session: another shows its own state, and its busy state is its own', async () => {
    vi.resetModules();
    const b = heldBackend([
      { id: 'a', transcript: true },
      { id: 'b', transcript: true },
    ]);
    const s = fakeShell({ backend: b.route }).install();
    const { sessions } = await import('./sessions.svelte');
    await sessions.reload();
    await sessions.open('a');
    b.hold('POST /sessions/a/summarize');
    const first = sessions.summarize();
    void sessions.summarize(); // clicked twice
    await settle();
    expect(sessions.summaryBusy).toBe(true);
    await sessions.open('b');
    expect(sessions.summaryBusy).toBe(false);
    b.release('POST /sessions/a/summarize');
    await first;
    expect([sessions.summaryFailed, sessions.summaryError]).toEqual([false, '']);
    await sessions.open('a');
    expect([sessions.summaryFailed, sessions.summaryError]).toEqual([
      true,
      "Couldn't summarize: model down",
    ]);
    expect(s.requests().filter((r) => r.endsWith('/summarize'))).toHaveLength(1);
  });

  it.each([
    ['stays on the list', null, 'c'],
    ['opened another session meanwhile', 'b', 'b'],
  ])('Combine opens the combined session unless the user %s', async (_name, opened, shown) => {
    vi.resetModules();
    let answer!: () => void;
    const s = fakeShell({
      backend: async (m, p) => {
        if (p === '/sessions')
          return json(200, {
            sessions: [
              { id: 'a', transcript: true },
              { id: 'b', transcript: true },
              { id: 'c', transcript: true },
            ],
          });
        if (p.endsWith('/transcript')) return json(200, { text: '[00:00:01] You: hi' });
        if (m === 'POST' && p === '/sessions/combine') {
          await new Promise<void>((r) => (answer = r));
          return json(200, { id: 'c' });
        }
        return json(200, {});
      },
    }).install();
    const { sessions } = await import('./sessions.svelte');
    const { confirmDialog } = await import('./confirm.svelte');
    await sessions.reload();
    sessions.toggleSelected('a', true);
    sessions.toggleSelected('c', true);
    const combine = sessions.combine();
    await settle();
    confirmDialog.confirm();
    await settle();
    expect(sessions.combining).toBe(true);
    if (opened) await sessions.open(opened);
    answer();
    await combine;
    expect(sessions.currentId).toBe(shown);
    expect(sessions.selected).toEqual([]);
    expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual(['POST /sessions/combine']);
  });
});
