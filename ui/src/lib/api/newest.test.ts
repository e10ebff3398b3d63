import { describe, expect, it } from 'vitest';
import { NewestWins, STALE } from './newest';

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
