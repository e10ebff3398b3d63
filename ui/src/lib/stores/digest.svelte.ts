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
  askInput = $state('');
  askAnswer = $state('');

  clock: PollClock | undefined = undefined;
  #feed = new NewestWins();
  #history = new NewestWins();
  /** The sync, the briefing and the question: their busy look and failures live here. */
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
      // The items of the filter before are not this filter's: none are shown under the error.
      this.items = [];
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

  /** Why the last sync failed; the feed's own read failure is `error`. */
  get syncError(): string {
    return this.acts.error('sync') ?? '';
  }

  get briefingLoading(): boolean {
    return this.acts.pending('brief');
  }

  get briefingError(): string {
    return this.acts.error('brief') ?? '';
  }

  get askLoading(): boolean {
    return this.acts.pending('ask');
  }

  get askError(): string {
    return this.acts.error('ask') ?? '';
  }

  /**
   * Syncs every connector, waits (1.5 s steps, at most 45 s) for a newer
   * sync, then reads the feed again (also after a failure). Once per intent.
   */
  async refresh(): Promise<void> {
    await this.acts.run(
      'sync',
      async (act) => {
        let before = 0;
        try {
          before = newestSync(await readIntegrations());
        } catch {
          // unknown: any sync time counts as newer
        }
        const started = await startSync(act);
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
        failed: () => {}, // shown under the key
      },
    );
  }

  async setPeriod(period: Period): Promise<void> {
    this.briefingPeriod = period;
    await this.generate();
  }

  /** The briefing of the chosen period; a newer choice supersedes one on its way. */
  async generate(): Promise<void> {
    const period = this.briefingPeriod;
    await this.acts.run('brief', (act) => generateDigest(act, period), {
      replace: true,
      done: (answer) => {
        this.briefing = answer.digest ?? '';
        this.briefingCount = typeof answer.item_count === 'number' ? answer.item_count : null;
        void this.loadBriefings();
      },
      failed: () => {}, // shown under the key
    });
  }

  async ask(): Promise<void> {
    const question = this.askInput.trim();
    if (question === '' || this.askLoading) return;
    await this.acts.run('ask', (act) => askInbox(act, question, askPeriod(this.briefingPeriod)), {
      done: (answer) => (this.askAnswer = answer.answer ?? ''),
      failed: () => {}, // shown under the key
    });
  }
}

export const digest = new Digest();
