import { describe, expect, it } from 'vitest';
import { FeedOrder, NewestWins, STALE } from './newest';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe('newest answer wins', () => {
  // Two requests; the order in which their answers (or failures) arrive.
  it.each([
    ['in order', ['1', '2'], ['ok', 'ok'], [STALE, 'b']],
    ['newer first', ['2', '1'], ['ok', 'ok'], [STALE, 'b']],
    ['older fails late', ['2', '1'], ['fail', 'ok'], [STALE, 'b']],
    ['newer fails', ['1', '2'], ['ok', 'fail'], [STALE, 'error']],
  ])('%s', async (_name, order, outcome, want) => {
    const guard = new NewestWins();
    const d = [deferred<string>(), deferred<string>()];
    const runs = [guard.run(() => d[0].promise), guard.run(() => d[1].promise)].map((p) =>
      p.catch(() => 'error'),
    );
    for (const which of order) {
      const i = Number(which) - 1;
      if (outcome[i] === 'ok') d[i].resolve(i === 0 ? 'a' : 'b');
      else d[i].reject(new Error('boom'));
      await Promise.resolve();
    }
    expect(await Promise.all(runs)).toEqual(want);
  });

  it('tickets: only the newest is current; drop makes all stale', () => {
    const guard = new NewestWins();
    const a = guard.begin();
    expect(a()).toBe(true);
    const b = guard.begin();
    expect([a(), b()]).toEqual([false, true]);
    guard.drop();
    expect(b()).toBe(false);
  });
});

describe('a local change against reads', () => {
  // When the read started and when its answer arrived, around one change.
  it.each([
    ['read before, answer after the change', 'before', 'after', STALE],
    ['read before, answer while it runs', 'before', 'during', STALE],
    ['read and answer while it runs', 'during', 'during', 'old'],
    ['read while it runs, answer after', 'during', 'after', STALE],
    ['read after the change', 'after', 'after', 'old'],
  ])('%s', async (_name, starts, arrives, want) => {
    const guard = new NewestWins();
    const read = deferred<string>();
    const change = deferred<void>();
    let result: Promise<string | typeof STALE> | undefined;
    const startRead = () => (result = guard.run(() => read.promise));
    if (starts === 'before') startRead();
    const changing = guard.change(() => change.promise);
    if (starts === 'during') startRead();
    let got: string | typeof STALE | undefined;
    if (arrives === 'during') {
      read.resolve('old');
      got = await result;
    }
    change.resolve();
    await changing;
    if (starts === 'after') startRead();
    read.resolve('old');
    got ??= await result;
    expect(got).toBe(want);
  });

  it('a failed change still makes older reads stale and reaches the caller', async () => {
    const guard = new NewestWins();
    const read = deferred<string>();
    const result = guard.run(() => read.promise);
    await expect(guard.change(() => Promise.reject(new Error('409')))).rejects.toThrow('409');
    read.resolve('old');
    expect(await result).toBe(STALE);
  });
});

describe('an incremental feed answered out of order', () => {
  type Ev = { type: string; seq: number; line?: { seq: number; text: string } };
  const line = (seq: number, text: string): Ev => ({ type: 'line', seq, line: { seq, text } });
  const retract = (seq: number): Ev => ({ type: 'retract', seq });

  /** Applies kept events to a map, as the live lines do. */
  function view() {
    const lines = new Map<number, string>();
    return {
      lines,
      apply(events: Ev[]) {
        for (const e of events) {
          if (e.type === 'retract') lines.delete(e.seq);
          else if (e.line) lines.set(e.line.seq, e.line.text);
        }
      },
    };
  }

  it('held answers resolved out of order: late events merge by seq, none twice, none undone', async () => {
    const feed = new FeedOrder();
    const v = view();
    // Two polls in flight from the same cursor; the later one answers first.
    const first = deferred<{ ev: number; events: Ev[] }>();
    const second = deferred<{ ev: number; events: Ev[] }>();
    const handle = async (p: Promise<{ ev: number; events: Ev[] }>, ticket: number) => {
      const a = await p;
      if (!feed.arrive(ticket)) {
        // late: its status is dropped, its events still count
      }
      v.apply(feed.keep(ticket, a.events));
      feed.advance(ticket, a.ev);
    };
    const t1 = feed.begin();
    const t2 = feed.begin();
    const h1 = handle(first.promise, t1);
    const h2 = handle(second.promise, t2);
    second.resolve({ ev: 9, events: [line(2, 'final two'), retract(3), line(4, 'four')] });
    await h2;
    expect(feed.cursor).toBe(9);
    // The older answer: seq 1 only it has; its older versions of 2 and 3 are overtaken.
    first.resolve({ ev: 6, events: [line(1, 'one'), line(2, 'draft two'), line(3, 'three')] });
    await h1;
    expect([...v.lines.entries()].sort()).toEqual([
      [1, 'one'],
      [2, 'final two'],
      [4, 'four'],
    ]);
    expect(feed.cursor).toBe(9); // never back
  });

  it('a whole list makes older answers add nothing; a new feed starts at 0', () => {
    const feed = new FeedOrder();
    const old = feed.begin();
    const full = feed.begin();
    expect(feed.arrive(full)).toBe(true);
    feed.replaced(full);
    feed.advance(full, 12);
    expect(feed.arrive(old)).toBe(false);
    expect(feed.keep(old, [line(5, 'gone')])).toEqual([]);
    feed.advance(old, 20);
    expect(feed.cursor).toBe(12);
    const next = feed.begin();
    feed.arrive(next);
    feed.restart(next);
    expect(feed.cursor).toBe(0);
    feed.advance(full, 30); // an answer of the old feed
    expect(feed.cursor).toBe(0);
    expect(feed.keep(next, [line(1, 'new')])).toHaveLength(1);
  });
});
