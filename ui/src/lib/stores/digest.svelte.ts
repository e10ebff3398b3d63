// The digest: the feed of synced items (filtered by kind), refreshing it
// after a sync of every connector, the briefing per period with its history,
// and questions over the inbox and calendar.
import {
  askInbox,
  generateDigest,
  readBriefings,
  readItems,
  startSync,
  type Briefing,
  type Item,
} from '../api/digest';
import { readIntegrations, newestSync } from '../api/integrations';
import { errorText } from '../api/backend';
import { NewestWins, STALE } from '../api/newest';
import { Actions, type Touch } from '../api/actions.svelte';
import { poll, PollError, type PollClock } from '../api/poll';

export type { Briefing, Item };

export type Period = 'today' | 'yesterday' | 'week';

export const SYNC_POLL_MS = 1500;
export const SYNC_WAIT_MS = 45_000;

export function itemCountText(n: number): string {
  return `across ${n} item${n === 1 ? '' : 's'}`;
}

export function itemTitle(item: Item): string {
  if (item.subject) return item.subject;
  return item.capability === 'calendar' ? '(untitled event)' : '(no subject)';
}

/** The ask's period: "today" asks over the week (a question rarely fits one day). */
export const askPeriod = (p: Period): string => (p === 'today' ? 'week' : p);

export class Digest {
  items = $state.raw<Item[]>([]);
  loading = $state(false);
  error = $state('');
  capability = $state('');
  briefings = $state.raw<Briefing[]>([]);
  briefing = $state('');
  briefingPeriod = $state<Period>('today');
  briefingCount = $state<number | null>(null);
  briefingLoading = $state(false);
  briefingError = $state('');
  askInput = $state('');
  askAnswer = $state('');
  askLoading = $state(false);
  askError = $state('');
  /** Why the last sync failed; the feed's own read failure is `error`. */
  syncError = $state('');

  clock: PollClock | undefined = undefined;
  #feed = new NewestWins();
  #brief = new NewestWins();
  #ask = new NewestWins();
  #history = new NewestWins();
  /** The sync: one per intent, the feed read again once it ends. */
  readonly acts = new Actions();
  #feedList: Touch = { guard: this.#feed, read: () => this.loadFeed() };

  async open(): Promise<void> {
    await Promise.all([this.loadFeed(), this.loadBriefings()]);
  }

  async loadFeed(): Promise<void> {
    this.loading = true;
    this.error = '';
    try {
      const items = await this.#feed.run(() => readItems(this.capability));
      if (items === STALE) return;
      this.items = items;
      this.loading = false;
    } catch (err) {
      this.error = errorText(err);
      this.loading = false;
    }
  }

  async setCapability(capability: string): Promise<void> {
    this.capability = capability;
    await this.loadFeed();
  }

  async loadBriefings(): Promise<void> {
    try {
      const briefings = await this.#history.run(readBriefings);
      if (briefings !== STALE) this.briefings = briefings;
    } catch {
      // the history stays as it was
    }
  }

  /** The sync is on its way (the Refresh button's busy look). */
  get syncing(): boolean {
    return this.acts.pending('sync');
  }

  /**
   * Syncs every connector, waits (1.5 s steps, at most 45 s) for a newer
   * sync, then reads the feed again (also after a failure). Once per intent.
   */
  async refresh(): Promise<void> {
    await this.acts.run(
      'sync',
      async () => {
        this.syncError = '';
        let before = 0;
        try {
          before = newestSync(await readIntegrations());
        } catch {
          // unknown: any sync time counts as newer
        }
        const started = await startSync();
        if ((started.count ?? 0) === 0) return;
        try {
          await poll({
            read: () => readIntegrations({ silent: true }),
            check: (list) => (newestSync(list) > before ? true : undefined),
            intervalMs: SYNC_POLL_MS,
            deadlineMs: SYNC_WAIT_MS,
            maxFailures: 5,
            clock: this.clock,
          });
        } catch (err) {
          // No newer sync in time: show what there is.
          if (!(err instanceof PollError)) throw err;
        }
      },
      {
        touches: [this.#feedList],
        failed: (err) => (this.syncError = errorText(err)),
      },
    );
  }

  async setPeriod(period: Period): Promise<void> {
    this.briefingPeriod = period;
    await this.generate();
  }

  async generate(): Promise<void> {
    this.briefingLoading = true;
    this.briefingError = '';
    try {
      const answer = await this.#brief.run(() => generateDigest(this.briefingPeriod));
      if (answer === STALE) return;
      this.briefing = answer.digest ?? '';
      this.briefingCount = typeof answer.item_count === 'number' ? answer.item_count : null;
      this.briefingLoading = false;
      void this.loadBriefings();
    } catch (err) {
      this.briefingError = errorText(err);
      this.briefingLoading = false;
    }
  }

  async ask(): Promise<void> {
    const question = this.askInput.trim();
    if (question === '' || this.askLoading) return;
    this.askLoading = true;
    this.askError = '';
    try {
      const answer = await this.#ask.run(() => askInbox(question, askPeriod(this.briefingPeriod)));
      if (answer === STALE) return;
      this.askAnswer = answer.answer ?? '';
    } catch (err) {
      this.askError = errorText(err);
    } finally {
      this.askLoading = false;
    }
  }
}

export const digest = new Digest();
