// "Newest answer wins": a repeated read (a list refresh, a search box, a
// settings group) may be answered out of order. Each call of `begin` makes
// every earlier ticket stale, so an older answer arriving late is dropped
// instead of overwriting a newer one. A local change (approve, execute, a
// save) counts as newer than every read started before it ended, so a
// refresh that began earlier never undoes what the change did.
//
//   const answer = await reads.run(() => readTasks());
//   if (answer === STALE) return;          // a newer read or a change came since
//   await reads.change(() => approve(id)); // then read again
//
// Every store that reads the same thing more than once goes through this.

import { planted } from './faults';

export const STALE: unique symbol = Symbol('stale answer');

export class NewestWins {
  #seq = 0;

  /** A ticket: true while no later `begin`, `drop` or `change` has happened. */
  begin(): () => boolean {
    if (__VELMAR_FAULTS__ && planted('late-reads')) return () => true;
    const mine = ++this.#seq;
    return () => mine === this.#seq;
  }

  /** Makes every outstanding ticket stale (the screen went away, or something changed locally). */
  drop(): void {
    this.#seq++;
  }

  /** Runs `work`; its value, or STALE when a newer run or a change began. A stale failure is STALE too. */
  async run<T>(work: () => Promise<T>): Promise<T | typeof STALE> {
    const current = this.begin();
    try {
      const value = await work();
      return current() ? value : STALE;
    } catch (err) {
      if (!current()) return STALE;
      throw err;
    }
  }

  /**
   * A local change: reads started before it ends are stale. Both ends count,
   * since a read sent while the change runs may have been answered before
   * the backend applied it.
   */
  async change<T>(work: () => Promise<T>): Promise<T> {
    this.drop();
    try {
      return await work();
    } finally {
      this.drop();
    }
  }
}

/** One change of an incremental feed: a "retract" of `seq`, or a `line` (with its `seq`) added or replaced. */
export interface FeedEvent {
  type?: string | null;
  seq?: number;
  line?: { seq?: number } | null;
}

const seqOf = (e: FeedEvent): number | undefined =>
  e.type === 'retract' ? e.seq : typeof e.line?.seq === 'number' ? e.line.seq : undefined;

/**
 * The order of an incremental feed (events since a cursor) whose answers may
 * arrive out of order. Unlike a plain re-read, a late answer is not dropped:
 * its events may be the only copy of a change (a newer answer may have moved
 * the cursor past them). Events are applied per `seq`, each keeping the change
 * of the newest answer that touched it, and the cursor only moves forward.
 *
 *   const ticket = feed.begin();
 *   const answer = await read(feed.cursor);
 *   lines.applyEvents(feed.keep(ticket, answer.events));
 *   feed.advance(ticket, answer.ev);
 */
export class FeedOrder {
  #issued = 0;
  #newest = 0;
  /** Answers asked before this ticket were covered by a full list. */
  #floor = 0;
  #touched = new Map<number, number>();
  #cursor = 0;

  get cursor(): number {
    return this.#cursor;
  }

  begin(): number {
    return ++this.#issued;
  }

  /** True when no answer asked later than `ticket` was applied; marks it the newest then. */
  arrive(ticket: number): boolean {
    if (__VELMAR_FAULTS__ && planted('late-reads')) return true;
    if (ticket < this.#newest) return false;
    this.#newest = ticket;
    return true;
  }

  /** The events of answer `ticket` that no newer answer has overtaken, in their order. */
  keep<E extends FeedEvent>(ticket: number, events: readonly E[]): E[] {
    if (__VELMAR_FAULTS__ && planted('late-reads')) return [...events];
    if (ticket < this.#floor) return [];
    return events.filter((e) => {
      const seq = seqOf(e);
      if (seq === undefined) return true;
      if ((this.#touched.get(seq) ?? 0) > ticket) return false;
      this.#touched.set(seq, ticket);
      return true;
    });
  }

  /** Answer `ticket` replaced the whole list (a full list, a new session): older answers add nothing. */
  replaced(ticket: number): void {
    this.#floor = Math.max(this.#floor, ticket);
    this.#touched.clear();
  }

  /** The cursor moves forward only, and never by an answer older than the last full list. */
  advance(ticket: number, ev: number | undefined): void {
    if (ticket < this.#floor) return;
    if (typeof ev === 'number' && Number.isFinite(ev) && ev > this.#cursor) this.#cursor = ev;
  }

  /** A new feed (a new session) from answer `ticket`: older answers add nothing, the cursor starts at 0. */
  restart(ticket: number): void {
    this.replaced(ticket);
    this.#cursor = 0;
  }
}
