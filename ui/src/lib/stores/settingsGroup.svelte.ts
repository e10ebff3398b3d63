// A part of the configuration that loads on its own and says whether it did;
// the settings store saves only the parts that loaded.
//
// Every group of the store shares one edit clock: each field the user edits is
// stamped with the clock's time when the edit is noticed, and a load takes
// the time it began. An answer then fills every field except those edited
// after its load began, whichever group's read was in flight: the store's
// load begins before the provider read, so an edit made while the provider
// is read wins over the storage answer that comes after it.
import { errorText } from '../api/backend';
import { Actions, STALE, type Act } from '../api/actions.svelte';
import { NewestWins } from '../api/newest';
import { readGroup, writeGroup, type GroupName } from '../api/settings';
import type { v } from '../api/schema';

type Obj = Record<string, unknown>;

/** The settings store's one clock; a group alone has one of its own. */
export class EditClock {
  #now = 0;

  tick(): number {
    return ++this.#now;
  }
}

/** One part of the configuration: loads on its own, says whether it did, saves only then. */
export abstract class SettingsGroup<B extends object = object> {
  loaded = $state(false);
  loadError = $state('');
  loading = $state(false);
  #reads = new NewestWins();
  #clock = new EditClock();
  #actions = new Actions();
  /** Each field as last seen (JSON) and the clock's time of its last edit. */
  #seen: Map<string, string> | null = null;
  #edited = new Map<string, number>();
  /** The clock's time of the newest edits that reached the backend. */
  #written = 0;
  /** The clock's time of the last write sent: a read begun before it is older than it. */
  #sent = 0;

  /** The key of this group's writes in the shared action helper. */
  protected abstract get writeKey(): string;
  /** Reads the group; the returned function takes the answer, leaving the fields in `keep`. */
  protected abstract read(): Promise<(keep: ReadonlySet<string>) => void>;
  /** What a write sends now, or null when the group is never written. */
  protected abstract outgoing(): B | null;
  protected abstract send(act: Act, body: B): Promise<unknown>;
  /** What the user edits, field by field. */
  protected abstract fields(): Record<string, unknown>;

  /** The guard of this group's reads: a change elsewhere makes them stale while it runs. */
  get reads(): NewestWins {
    return this.#reads;
  }

  /** Why the group's last write failed (until the next write). */
  get writeError(): string | undefined {
    return this.#actions.error(this.writeKey);
  }

  /** The action helper this group's writes go through (the store's, once joined). */
  protected get actions(): Actions {
    return this.#actions;
  }

  /** Shares the store's clock and action helper. */
  join(clock: EditClock, actions: Actions): void {
    this.#clock = clock;
    this.#actions = actions;
  }

  /** Stamps the fields changed since they were last seen with the clock's time. */
  noticeEdits(): void {
    const first = this.#seen === null;
    const seen = (this.#seen ??= new Map());
    for (const [name, value] of Object.entries(this.fields())) {
      const text = JSON.stringify($state.snapshot(value));
      if (seen.get(name) === text) continue;
      seen.set(name, text);
      if (!first) this.#edited.set(name, this.#clock.tick());
    }
  }

  /** The clock's time now: a load that takes it counts every later edit as newer than its answer. */
  now(): number {
    this.noticeEdits();
    return this.#clock.tick();
  }

  #editedAfter(time: number): Set<string> {
    this.noticeEdits();
    return new Set([...this.#edited].filter(([, t]) => t > time).map(([name]) => name));
  }

  /** Edits not yet written (those of a group that did not load never are). */
  get unsaved(): boolean {
    this.noticeEdits();
    return [...this.#edited.values()].some((t) => t > this.#written);
  }

  /** Edits that no write sent so far carries. */
  get unsent(): boolean {
    this.noticeEdits();
    return [...this.#edited.values()].some((t) => t > this.#sent);
  }

  /**
   * Never throws: a failure leaves the group unloaded with its error shown.
   * Only the newest read counts, and an answer never overwrites a field
   * edited after `since` (the store's load start; by default this call's),
   * nor, with `keepUnsaved`, one that no write has carried.
   */
  async load(since?: number, keepUnsaved = false): Promise<void> {
    const began = since ?? this.now();
    this.noticeEdits();
    const current = this.#reads.begin();
    this.loading = true;
    try {
      const adopt = await this.read();
      if (!current()) return;
      // Edits before the first load save nothing: the answer replaces them.
      // A write sent after this read began holds newer values than its answer;
      // after a failed save, the edits no write has carried yet stay too.
      const keep = !this.loaded
        ? new Set<string>()
        : this.#sent > began
          ? new Set(Object.keys(this.fields()))
          : this.#editedAfter(keepUnsaved ? Math.min(began, this.#written) : began);
      adopt(keep);
      // What the answer brought is no edit.
      const seen = new Map<string, string>();
      for (const [name, value] of Object.entries(this.fields())) {
        seen.set(name, JSON.stringify($state.snapshot(value)));
        if (!keep.has(name)) this.#edited.delete(name);
      }
      this.#seen = seen;
      this.loaded = true;
      this.loadError = '';
    } catch (err) {
      if (!current()) return;
      // Edits made meanwhile stand on what loaded before.
      if (this.loaded && this.#editedAfter(began).size > 0) return;
      this.loaded = false;
      this.loadError = `Couldn't load these settings: ${errorText(err)}`;
    } finally {
      if (current()) this.loading = false;
    }
  }

  /**
   * Writes the group when it loaded; a group that did not is skipped, never
   * overwritten. Writes of one group run in order and a value queued behind a
   * newer one is never sent. False when nothing was written.
   */
  async save(): Promise<boolean> {
    if (!this.loaded) return false;
    // What makes the body (the provider's profile kept) is part of this write.
    const body = this.outgoing();
    if (body === null) return false;
    const at = this.now();
    this.#sent = at;
    const outcome = await this.#actions.write(this.writeKey, body, (act, b) => this.send(act, b));
    // Superseded while it waited: the newer write carries these edits too.
    if (outcome !== STALE) this.#written = Math.max(this.#written, at);
    return true;
  }

  /**
   * The page ends: edits no write carries yet are written, behind the write
   * of this group on its way (sent at once when there is none). Undefined
   * when there is nothing to write.
   */
  flush(): { done: Promise<boolean>; behind: B | null } | undefined {
    if (!this.loaded || !this.unsent) return undefined;
    const waits = this.#actions.pending(this.writeKey);
    const body = this.outgoing();
    const done = this.save();
    // A page that unloads never sends a write queued behind another: the
    // body goes to the next page of this tab (see `resend`).
    return { done, behind: waits ? body : null };
  }

  /** The name a body handed to the next page is kept under. */
  get handoverKey(): string {
    return this.writeKey;
  }

  /** A body the page before could not send: written in its turn, before any read. */
  resend(body: B): Promise<unknown> {
    return this.#actions.write(this.writeKey, body, (act, b) => this.send(act, b));
  }
}

/** A "/config/{group}" group kept in `form`, converted both ways. */
export class ConfigGroup<F> extends SettingsGroup<Obj> {
  form: F = $state() as F;
  /** The group as the backend last answered it (read-only keys live here). */
  raw = $state<Obj>({});

  constructor(
    readonly name: GroupName,
    private readonly defaults: () => F,
    private readonly from: (cfg: Obj) => F,
    private readonly to: ((form: F) => Obj) | null,
    /** What an answer must be to count as loaded (default: any object). */
    private readonly shape?: v.GenericSchema<Obj>,
  ) {
    super();
    this.form = defaults();
  }

  protected get writeKey(): string {
    return `settings.${this.name}`;
  }

  protected async read(): Promise<(keep: ReadonlySet<string>) => void> {
    const cfg = await readGroup(this.name, this.shape);
    return (keep) => {
      const next = this.from(cfg);
      const now = $state.snapshot(this.form);
      if (keep.size > 0 && isObj(next) && isObj(now)) {
        for (const name of keep) (next as Obj)[name] = now[name];
      }
      this.raw = cfg;
      this.form =
        Array.isArray(next) && Array.isArray(now) ? (keepItems(next, now, keep) as F) : next;
    };
  }

  /**
   * An object has one field per key; a list one per item with an id (the
   * prompts), so an edit of one item stands against an answer that came
   * after it, and the answer still brings the others.
   */
  protected fields(): Record<string, unknown> {
    if (isObj(this.form)) return this.form;
    if (Array.isArray(this.form))
      return Object.fromEntries(this.form.map((x, i) => [itemKey(x, i), x]));
    return { all: this.form };
  }

  protected outgoing(): Obj | null {
    return this.to ? this.to(this.form) : null;
  }

  protected send(act: Act, body: Obj): Promise<unknown> {
    return writeGroup(act, this.name, body);
  }

  reset(): void {
    this.form = this.defaults();
  }
}

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A list item's field name: its id when it has one, else its place. */
function itemKey(item: unknown, i: number): string {
  return isObj(item) && typeof item.id === 'string' ? `id:${item.id}` : `at:${i}`;
}

/** The answer's items, with those edited since the read began as the user left them. */
function keepItems(next: unknown[], now: unknown[], keep: ReadonlySet<string>): unknown[] {
  if (keep.size === 0) return next;
  const mine = new Map(now.map((x, i) => [itemKey(x, i), x]));
  return next.map((x, i) => {
    const key = itemKey(x, i);
    return keep.has(key) && mine.has(key) ? mine.get(key) : x;
  });
}
