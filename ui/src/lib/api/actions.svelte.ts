// One way to act. A user's intent (a click on Save, a switch flipped, a
// dialog's Connect) is run under a key naming the item and the action, e.g.
// `rename:${id}`, and the helper guarantees:
//
// - one request per intent: `run` under a key already in flight sends nothing
//   and returns BUSY; `pending(key)` is reactive, for the control's busy look;
// - the answer lands only where it was asked for: `done`/`failed` are called
//   only while the intent stands. `cancel(key)` (a dialog closed, the user
//   switched away) or a newer intent on the key (`replace: true`, or a newer
//   `write`) drops the older answer; the promise then gives STALE;
// - ordered writes of one setting: `write` runs the writes of a key one after
//   another; a value queued behind a newer one is never sent, and only the
//   last intent's answer is applied, so the control ends showing what the
//   backend holds (on a failure, `failed` is told the last value the backend
//   accepted in this series, if any);
// - after a change, the lists it touched are read again: each `touches` entry
//   names the read's NewestWins and the read. Reads begun before or while the
//   change ran are stale (NewestWins.change), and once it ends the reads run
//   again, so a read the change made stale is replaced, not lost. They run
//   after `done`/`failed`, whether the change worked or not.
//
//   const acts = new Actions();
//   const list: Touch = { guard: listReads, read: () => store.reload() };
//   await acts.run(`rename:${id}`, () => renameSession(id, label), {
//     touches: [list],
//     done: (saved) => setLabel(id, saved), // only while the intent stands
//     failed: (err) => errors.fail('rename', errorText(err)),
//   });
//   acts.pending(`rename:${id}`);            // true while the request runs
//   acts.write('storage.save_transcripts', on, (act, v) => putStorage(act, { save_transcripts: v }), {
//     failed: (err, held) => (shown = held ? held.value : before),
//   });
//   acts.cancel('rebuild'); // the dialog closed: its late answer is dropped
//
// A standing intent's failure goes to `failed` when given (the promise then
// gives FAILED), else the promise rejects with it.
//
// The permit: every call of `lib/api` that changes the backend (POST, PUT,
// PATCH, DELETE) takes an `Act` as its first argument, and only this helper
// makes one, for the work it runs. A store that tries a change any other way
// does not type-check. The act is also the intent's `stands()`: work of
// several steps calls `act()` between them.
//
// The outcome: what a user sees of an action (busy, its failure's text, its
// success message) lives here under the intent's key, so it shows on the item
// or dialog that asked and nowhere else: `pending(key)`, `error(key)`,
// `message(key)`. A new intent on the key clears the last outcome; `cancel`
// and `dismiss` forget it.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { errorText } from './errors';
import { planted } from './faults';
import { STALE, type NewestWins } from './newest';

export { STALE };

/** The key was already in flight: nothing was sent. */
export const BUSY: unique symbol = Symbol('already in flight');
/** The intent failed and `failed` was told. */
export const FAILED: unique symbol = Symbol('failed');

export type Outcome<T> = T | typeof BUSY | typeof STALE | typeof FAILED;

/** A read that a change touched: its guard, and how to read it again. */
export interface Touch {
  readonly guard: NewestWins;
  read(): unknown;
}

export interface ActOptions<T> {
  /** Reads to make stale during the change and run again after it. */
  touches?: readonly Touch[];
  /** The answer, while the intent stands; called before the re-reads. */
  done?: (answer: T) => void;
  /** The failure, while the intent stands; called before the re-reads. */
  failed?: (err: unknown) => void;
  /** The success message kept under the key (none when it gives undefined). */
  message?: string | ((answer: T) => string | undefined);
  /** How the failure reads under the key (default: the backend's text). */
  failText?: (text: string, err: unknown) => string;
}

export interface RunOptions<T> extends ActOptions<T> {
  /** A newer intent on the key supersedes one in flight instead of being refused. */
  replace?: boolean;
}

export interface WriteOptions<T, V> extends Omit<ActOptions<T>, 'failed'> {
  /** `held`: the last value of this series the backend accepted, when one did. */
  failed?: (err: unknown, held: { value: V } | undefined) => void;
}

type Match = string | ((key: string) => boolean);

declare const PERMIT: unique symbol;

/**
 * The permit to change the backend, given by `Actions` to the work it runs:
 * the intent's key, and (called) whether the intent still stands.
 */
export interface Act {
  (): boolean;
  readonly key: string;
  readonly [PERMIT]: true;
}

/** What a user sees of an intent that ended: its failure's text or its success message. */
export interface Shown {
  readonly error?: string;
  readonly message?: string;
}

function matches(match: Match, key: string): boolean {
  return typeof match === 'string' ? key === match : match(key);
}

export class Actions {
  #seq = 0;
  /** The standing intent's ticket per key. */
  #intents = new Map<string, number>();
  #pending = new SvelteSet<string>();
  /** Per write key: the end of the last queued write. */
  #tails = new Map<string, Promise<void>>();
  /** Per write key: the last value the backend accepted since the key was idle. */
  #held = new Map<string, { value: unknown }>();
  /** Per key: what the last intent that ended left to show. */
  #shown = new SvelteMap<string, Shown>();

  /** True while an intent on a matching key stands (reactive). */
  pending(match: Match): boolean {
    if (typeof match === 'string') return this.#pending.has(match);
    for (const key of this.#pending) if (match(key)) return true;
    return false;
  }

  /** The failure text the last intent on `key` left (reactive). */
  error(key: string): string | undefined {
    if (__VELMAR_FAULTS__ && planted('outcome-elsewhere'))
      return [...this.#shown.values()].at(-1)?.error;
    return this.#shown.get(key)?.error;
  }

  /** The success message the last intent on `key` left (reactive). */
  message(key: string): string | undefined {
    if (__VELMAR_FAULTS__ && planted('outcome-elsewhere'))
      return [...this.#shown.values()].at(-1)?.message;
    return this.#shown.get(key)?.message;
  }

  /** Forgets what the matching keys' last intents left to show. */
  dismiss(match: Match): void {
    for (const key of [...this.#shown.keys()]) if (matches(match, key)) this.#shown.delete(key);
  }

  /** Drops the standing intents of the matching keys: their answers will not be applied, nor shown. */
  cancel(match: Match): void {
    for (const key of [...this.#intents.keys()]) if (matches(match, key)) this.#settle(key);
    this.dismiss(match);
  }

  /** One request per intent; see the file's opening comment. */
  async run<T>(
    key: string,
    work: (act: Act) => Promise<T>,
    opts: RunOptions<T> = {},
  ): Promise<Outcome<T>> {
    const refuse = !(__VELMAR_FAULTS__ && planted('second-intent'));
    if (refuse && !opts.replace && this.#pending.has(key)) return BUSY;
    const act = this.#take(key);
    return this.#act(act, work, opts, opts.failed);
  }

  /** Writes `value` under `key` after the key's earlier writes; the last intent wins. */
  async write<T, V>(
    key: string,
    value: V,
    send: (act: Act, value: V) => Promise<T>,
    opts: WriteOptions<T, V> = {},
  ): Promise<Outcome<T>> {
    if (!this.#tails.has(key)) this.#held.delete(key);
    const act = this.#take(key);
    const before = this.#tails.get(key);
    let release!: () => void;
    const tail = new Promise<void>((r) => (release = r));
    this.#tails.set(key, tail);
    try {
      if (before && !(__VELMAR_FAULTS__ && planted('write-unordered'))) await before;
      // A newer value came while this one waited: it is never sent.
      if (!act()) return STALE;
      const told = opts.failed;
      const failed =
        told && ((err: unknown) => told(err, this.#held.get(key) as { value: V } | undefined));
      return await this.#act(
        act,
        async () => {
          const answer = await send(act, value);
          this.#held.set(key, { value });
          return answer;
        },
        { ...opts, failed: undefined },
        failed,
      );
    } finally {
      release();
      if (this.#tails.get(key) === tail) this.#tails.delete(key);
    }
  }

  #take(key: string): Act {
    const mine = ++this.#seq;
    this.#intents.set(key, mine);
    this.#pending.add(key);
    this.#shown.delete(key);
    const stands = () => this.#intents.get(key) === mine;
    return Object.assign(stands, { key }) as unknown as Act;
  }

  #settle(key: string): void {
    this.#intents.delete(key);
    this.#pending.delete(key);
  }

  async #act<T>(
    act: Act,
    work: (act: Act) => Promise<T>,
    opts: ActOptions<T>,
    failed: ((err: unknown) => void) | undefined,
  ): Promise<Outcome<T>> {
    const { touches = [], done } = opts;
    // Every touched read is stale from the change's start to its end.
    const change = touches.reduce<() => Promise<T>>(
      (inner, t) => () => t.guard.change(inner),
      () => work(act),
    );
    let result: { ok: true; value: T } | { ok: false; err: unknown };
    try {
      result = { ok: true, value: await change() };
    } catch (err) {
      result = { ok: false, err };
    }
    const stood = (__VELMAR_FAULTS__ && planted('late-actions')) || act();
    if (__VELMAR_FAULTS__ && planted('drop-failure-text') && !result.ok)
      result = { ok: false, err: new Error('') };
    if (stood) {
      this.#settle(act.key);
      this.#show(act.key, result, opts);
    }
    try {
      if (stood && result.ok) done?.(result.value);
      if (stood && !result.ok) failed?.(result.err);
    } finally {
      const reread = !(__VELMAR_FAULTS__ && planted('no-reread'));
      await Promise.all(
        (reread ? touches : []).map(async (t) => {
          try {
            await t.read();
          } catch {
            // a re-read shows its own failure
          }
        }),
      );
    }
    if (!stood) return STALE;
    if (result.ok) return result.value;
    if (failed) return FAILED;
    throw result.err;
  }

  #show<T>(
    key: string,
    result: { ok: true; value: T } | { ok: false; err: unknown },
    opts: ActOptions<T>,
  ): void {
    let shown: Shown | undefined;
    if (result.ok) {
      const m = typeof opts.message === 'function' ? opts.message(result.value) : opts.message;
      if (m !== undefined) shown = { message: m };
    } else {
      const text = errorText(result.err);
      shown = { error: opts.failText ? opts.failText(text, result.err) : text };
    }
    if (shown) this.#shown.set(key, shown);
  }
}
