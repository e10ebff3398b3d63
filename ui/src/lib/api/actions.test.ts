import { describe, expect, it } from 'vitest';
import { Actions, BUSY, FAILED, STALE, type Touch } from './actions.svelte';
import { NewestWins } from './newest';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const tick = () => new Promise<void>((r) => setTimeout(r, 0));

/** A backend whose every request is held until the test answers it. */
function heldBackend<V = unknown>() {
  const calls: { value: V; answer: ReturnType<typeof deferred<string>> }[] = [];
  return {
    calls,
    send: (_act: unknown, value: V) => {
      const answer = deferred<string>();
      calls.push({ value, answer });
      return answer.promise;
    },
  };
}

describe('one request per intent', () => {
  it('a second click while in flight sends nothing; the control is busy until the answer', async () => {
    const acts = new Actions();
    const be = heldBackend<string>();
    const applied: string[] = [];
    const first = acts.run('save:t1', () => be.send(null, 'x'), { done: (a) => applied.push(a) });
    const second = acts.run('save:t1', () => be.send(null, 'x'), { done: (a) => applied.push(a) });
    const other = acts.run('save:t2', () => be.send(null, 'y'));
    expect(await second).toBe(BUSY);
    expect(be.calls.map((c) => c.value)).toEqual(['x', 'y']);
    expect([acts.pending('save:t1'), acts.pending((k) => k.endsWith('t2'))]).toEqual([true, true]);
    be.calls[0].answer.resolve('saved');
    expect(await first).toBe('saved');
    expect(applied).toEqual(['saved']);
    expect(acts.pending('save:t1')).toBe(false);
    expect(acts.pending('save:t2')).toBe(true);
    be.calls[1].answer.resolve('ok');
    await other;
    // After the answer a new intent is a new request.
    void acts.run('save:t1', () => be.send(null, 'x'));
    expect(be.calls).toHaveLength(3);
  });

  // What happens to an intent's answer: the intent stands, was cancelled
  // (dialog closed), or was superseded by a newer intent on the same key.
  it.each([
    ['stands, answered', 'none', 'ok', 'answer', ['done:answer']],
    ['stands, failed', 'none', 'fail', FAILED, ['failed:boom']],
    ['cancelled, then answered', 'cancel', 'ok', STALE, []],
    ['cancelled, then failed', 'cancel', 'fail', STALE, []],
    ['superseded, answered late', 'replace', 'ok', STALE, ['done:newer']],
    ['superseded, failed late', 'replace', 'fail', STALE, ['done:newer']],
  ] as const)('%s', async (_name, then, outcome, want, applied) => {
    const acts = new Actions();
    const seen: string[] = [];
    const opts = {
      done: (a: string) => seen.push(`done:${a}`),
      failed: (e: unknown) => seen.push(`failed:${(e as Error).message}`),
    };
    const held = deferred<string>();
    const old = acts.run('rebuild', () => held.promise, opts);
    if (then === 'cancel') {
      acts.cancel('rebuild');
      expect(acts.pending('rebuild')).toBe(false);
    }
    if (then === 'replace') {
      // The newer one answers first; the older answer arrives after it.
      const newer = await acts.run('rebuild', async () => 'newer', { ...opts, replace: true });
      expect(newer).toBe('newer');
    }
    if (outcome === 'ok') held.resolve('answer');
    else held.reject(new Error('boom'));
    expect(await old).toBe(want);
    expect(seen).toEqual(applied);
    expect(acts.pending('rebuild')).toBe(false);
  });

  it('a superseded intent keeps the key busy until the newest ends', async () => {
    const acts = new Actions();
    const a = deferred<string>();
    const b = deferred<string>();
    const first = acts.run('k', () => a.promise);
    const second = acts.run('k', () => b.promise, { replace: true });
    a.resolve('a');
    expect(await first).toBe(STALE);
    expect(acts.pending('k')).toBe(true);
    b.resolve('b');
    expect(await second).toBe('b');
    expect(acts.pending('k')).toBe(false);
  });

  it('without `failed` a standing failure rejects; `stands` tells multi-step work it was dropped', async () => {
    const acts = new Actions();
    await expect(acts.run('x', async () => Promise.reject(new Error('500 down')))).rejects.toThrow(
      '500 down',
    );
    const gate = deferred<void>();
    const steps: string[] = [];
    const run = acts.run('x', async (stands) => {
      await gate.promise;
      if (!stands()) return 'skipped';
      steps.push('second step');
      return 'done';
    });
    acts.cancel((k) => k === 'x');
    gate.resolve();
    expect(await run).toBe(STALE);
    expect(steps).toEqual([]);
  });
});

describe('ordered writes of one setting', () => {
  it('writes run one after another; a value queued behind a newer one is never sent', async () => {
    const acts = new Actions();
    const be = heldBackend<boolean>();
    const applied: string[] = [];
    const write = (v: boolean) =>
      acts.write('live', v, be.send, { done: (a) => applied.push(`${v}:${a}`) });
    const on = write(true);
    const off = write(false);
    const on2 = write(true);
    const off2 = write(false);
    await tick();
    // Only the first is on the wire; the second waits for its answer.
    expect(be.calls.map((c) => c.value)).toEqual([true]);
    be.calls[0].answer.resolve('was on');
    expect([await on, await off, await on2]).toEqual([STALE, STALE, STALE]);
    await tick();
    expect(be.calls.map((c) => c.value)).toEqual([true, false]);
    expect(acts.pending('live')).toBe(true);
    be.calls[1].answer.resolve('now off');
    expect(await off2).toBe('now off');
    expect(applied).toEqual(['false:now off']);
    expect(acts.pending('live')).toBe(false);
  });

  // The last write fails: the control must go back to what the backend holds.
  it.each([
    ['the earlier write was accepted', 'ok', { value: 'a' }],
    ['the earlier write failed too', 'fail', undefined],
  ] as const)('last write fails, %s', async (_name, earlier, held) => {
    const acts = new Actions();
    const be = heldBackend<string>();
    const told: unknown[] = [];
    const failed = (_e: unknown, h: unknown) => told.push(h);
    const first = acts.write('model', 'a', be.send, { failed });
    const last = acts.write('model', 'b', be.send, { failed });
    await tick();
    if (earlier === 'ok') be.calls[0].answer.resolve('ok');
    else be.calls[0].answer.reject(new Error('503'));
    await first;
    await tick();
    be.calls[1].answer.reject(new Error('500'));
    expect(await last).toBe(FAILED);
    expect(told).toEqual([held]);
    // A new series does not remember the old one's accepted value.
    const fresh = acts.write('model', 'c', be.send, { failed });
    await tick();
    be.calls[2].answer.reject(new Error('500'));
    await fresh;
    expect(told).toEqual([held, undefined]);
  });

  it('a cancelled write queue sends nothing more and applies nothing', async () => {
    const acts = new Actions();
    const be = heldBackend<number>();
    const applied: number[] = [];
    const a = acts.write('vol', 1, be.send, { done: () => applied.push(1) });
    const b = acts.write('vol', 2, be.send, { done: () => applied.push(2) });
    acts.cancel('vol');
    be.calls[0].answer.resolve('ok');
    expect([await a, await b]).toEqual([STALE, STALE]);
    expect(be.calls).toHaveLength(1);
    expect(applied).toEqual([]);
  });
});

describe('after a change, the reads it touched run again', () => {
  /** A list read through a NewestWins, its answers held. */
  function list() {
    const guard = new NewestWins();
    const answers: ReturnType<typeof deferred<string[]>>[] = [];
    const view = { shown: ['a', 'b'], reads: 0 };
    const read = async () => {
      view.reads++;
      const d = deferred<string[]>();
      answers.push(d);
      const got = await guard.run(() => d.promise);
      if (got !== STALE) view.shown = got;
    };
    const touch: Touch = { guard, read };
    return { touch, answers, view, read };
  }

  it.each([['succeeds'], ['fails']])(
    'a reload begun before the change is replaced by one after it, when the change %s',
    async (outcome) => {
      const acts = new Actions();
      const l = list();
      const order: string[] = [];
      // A reload is in flight when the user trashes "b".
      const early = l.read();
      const change = deferred<void>();
      const trashing = acts.run('trash:b', () => change.promise, {
        touches: [l.touch],
        done: () => order.push(`done, reads ${l.view.reads}`),
        failed: () => order.push(`failed, reads ${l.view.reads}`),
      });
      if (outcome === 'succeeds') change.resolve();
      else change.reject(new Error('500'));
      await tick();
      // The change has ended: the answer was applied first, then the list is read again.
      expect(order).toEqual([`${outcome === 'succeeds' ? 'done' : 'failed'}, reads 1`]);
      expect(l.view.reads).toBe(2);
      l.answers[1].resolve(['a']);
      // The early answer (taken before the trash) arrives last and is dropped.
      l.answers[0].resolve(['a', 'b']);
      await Promise.all([early, trashing]);
      expect(l.view.shown).toEqual(['a']);
    },
  );

  it('a cancelled intent still re-reads what its change touched', async () => {
    const acts = new Actions();
    const l = list();
    const change = deferred<string>();
    const run = acts.run('connect', () => change.promise, { touches: [l.touch] });
    acts.cancel('connect');
    change.resolve('created');
    await tick();
    l.answers[0].resolve(['a', 'b', 'new']);
    expect(await run).toBe(STALE);
    expect(l.view.shown).toEqual(['a', 'b', 'new']);
  });
});

describe('the outcome stays on the key that asked', () => {
  it('a failure and a success message land under their own keys only', async () => {
    const acts = new Actions();
    const be = heldBackend<string>();
    const a = acts.run('speakers:A', () => be.send(null, 'a'), { message: 'Speaker names saved.' });
    const b = acts.run('speakers:B', () => be.send(null, 'b'), {
      failText: (text) => `Couldn't save: ${text}`,
    });
    be.calls[1].answer.reject(new Error('500 {"detail":"disk full"}'));
    await expect(b).rejects.toThrow('disk full');
    expect([acts.error('speakers:B'), acts.message('speakers:B')]).toEqual([
      "Couldn't save: disk full",
      undefined,
    ]);
    expect([acts.error('speakers:A'), acts.message('speakers:A')]).toEqual([undefined, undefined]);
    be.calls[0].answer.resolve('ok');
    await a;
    expect(acts.message('speakers:A')).toBe('Speaker names saved.');
    expect(acts.message('speakers:B')).toBeUndefined();
  });

  it('a message may come from the answer, and none is kept when it gives nothing', async () => {
    const acts = new Actions();
    await acts.run('export', async () => '/tmp/x.zip', { message: (p) => `Saved to ${p}` });
    await acts.run('quiet', async () => 'x', { message: () => undefined });
    expect([acts.message('export'), acts.message('quiet')]).toEqual([
      'Saved to /tmp/x.zip',
      undefined,
    ]);
  });

  it('a new intent clears the last outcome while it runs; cancel and dismiss forget it', async () => {
    const acts = new Actions();
    const be = heldBackend<string>();
    await acts.run('rename:1', async () => Promise.reject(new Error('boom')), { failed: () => {} });
    expect(acts.error('rename:1')).toBe('boom');
    const again = acts.run('rename:1', () => be.send(null, 'x'), { message: 'Renamed.' });
    expect(acts.error('rename:1')).toBeUndefined();
    acts.cancel('rename:1');
    be.calls[0].answer.resolve('late');
    expect(await again).toBe(STALE);
    expect([acts.error('rename:1'), acts.message('rename:1')]).toEqual([undefined, undefined]);
    await acts.run('rename:2', async () => 'x', { message: 'Renamed.' });
    acts.dismiss((k) => k.startsWith('rename:'));
    expect(acts.message('rename:2')).toBeUndefined();
  });

  it('a superseded write shows nothing; the last one shows its failure', async () => {
    const acts = new Actions();
    const be = heldBackend<string>();
    const first = acts.write('name', 'a', be.send, { failed: () => {} });
    const second = acts.write('name', 'b', be.send, { failed: () => {} });
    be.calls[0].answer.reject(new Error('first failed'));
    expect(await first).toBe(STALE);
    expect(acts.error('name')).toBeUndefined();
    await tick();
    be.calls[1].answer.reject(new Error('second failed'));
    await second;
    expect(acts.error('name')).toBe('second failed');
  });

  it('the work is handed a permit that names its key and tells whether the intent stands', async () => {
    const acts = new Actions();
    const seen: [string, boolean][] = [];
    const be = heldBackend<string>();
    const run = acts.run('rebuild', async (act) => {
      seen.push([act.key, act()]);
      const answer = await be.send(act, 'x');
      seen.push([act.key, act()]);
      return answer;
    });
    acts.cancel('rebuild');
    be.calls[0].answer.resolve('done');
    expect(await run).toBe(STALE);
    expect(seen).toEqual([
      ['rebuild', true],
      ['rebuild', false],
    ]);
  });
});
