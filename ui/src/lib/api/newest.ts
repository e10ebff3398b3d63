// "Newest answer wins": a repeated request (a search box, a filter, a feed
// refresh) may be answered out of order. Each call of `begin` makes every
// earlier ticket stale, so an older answer arriving late is dropped instead
// of overwriting a newer one.
//
//   const current = feedGuard.begin();
//   const answer = await request(...);
//   if (!current()) return;   // a newer request was started meanwhile

export const STALE: unique symbol = Symbol('stale answer');

export class NewestWins {
  #seq = 0;

  /** A ticket: true while no later `begin` (or `drop`) has happened. */
  begin(): () => boolean {
    const mine = ++this.#seq;
    return () => mine === this.#seq;
  }

  /** Makes every outstanding ticket stale (the screen went away). */
  drop(): void {
    this.#seq++;
  }

  /** Runs `work`; its value, or STALE when a newer run began. A stale failure is STALE too. */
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
}
