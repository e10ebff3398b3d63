// The Trash screen's sessions: restore, delete for good, empty. The to-do
// trash beside them is the task store's.
import { SvelteSet } from 'svelte/reactivity';
import { Actions, type Act, type Touch } from '../api/actions.svelte';
import { errorText } from '../api/backend';
import {
  deleteTrashed,
  emptySessionTrash,
  readTrash,
  restoreSession,
  type TrashedSession,
} from '../api/sessions';
import { NewestWins, STALE } from '../api/newest';
import { confirmDialog } from './confirm.svelte';

export function retentionText(days: number): string {
  if (!(days > 0)) return 'Auto-removed after never';
  return `Auto-removed after ${days} day${days === 1 ? '' : 's'}`;
}

export function trashedContents(t: TrashedSession): string {
  const parts: string[] = [];
  if (t.transcript) parts.push('transcript');
  const n = t.audio?.length ?? 0;
  if (n > 0) parts.push(`${n} recording${n === 1 ? '' : 's'}`);
  return parts.length ? parts.join(' · ') : 'empty';
}

class Trash {
  items = $state<TrashedSession[]>([]);
  retentionDays = $state(0);
  loaded = $state(false);
  #reads = new NewestWins();
  readonly acts = new Actions();
  /** Rows restored or deleted whose list has not been read since: nothing more to do on them. */
  #done = new SvelteSet<string>();
  readonly #list: Touch = { guard: this.#reads, read: () => this.load() };
  /** Why the list could not be read (an action's failure is the helper's, by row). */
  loadError = $state('');

  /** The retention line, once the trash was read: a read that failed says no "never". */
  get retention(): string {
    return this.loaded ? retentionText(this.retentionDays) : '';
  }

  /** What the row's last restore or delete left to show. */
  rowError(id: string): string {
    return this.acts.error(`restore:${id}`) ?? this.acts.error(`delete:${id}`) ?? '';
  }

  get emptyError(): string {
    return this.acts.error('empty') ?? '';
  }

  async load(): Promise<void> {
    try {
      const answer = await this.#reads.run(readTrash);
      if (answer === STALE) return;
      this.items = answer.trash;
      this.#done.clear();
      this.retentionDays = answer.retention_days;
      this.loaded = true;
      this.loadError = '';
    } catch (err) {
      this.loadError = `Couldn't load trashed sessions: ${errorText(err)}`;
    }
  }

  /** A row's buttons rest while an action on it runs, and after it worked until the list is read. */
  busy(id: string): boolean {
    return (
      this.#done.has(id) || this.acts.pending(`restore:${id}`) || this.acts.pending(`delete:${id}`)
    );
  }

  /**
   * Runs one action once per intent, then reloads the list whatever its
   * outcome. The rows it took away rest until that read: a second click on a
   * row already restored would only fail (and removing the row at once would
   * put the next row under the pointer).
   */
  async #act(
    key: string,
    failed: string,
    work: (act: Act) => Promise<unknown>,
    gone: (t: TrashedSession) => boolean,
  ): Promise<void> {
    await this.acts.run(key, work, {
      touches: [this.#list],
      done: () => {
        for (const t of this.items) if (gone(t)) this.#done.add(t.id);
      },
      failText: (text) => `${failed}${text}`,
      failed: () => {}, // shown under its key
    });
  }

  restore(id: string): Promise<void> {
    return this.#act(
      `restore:${id}`,
      "Couldn't restore session: ",
      (act) => restoreSession(act, id),
      (t) => t.id === id,
    );
  }

  async remove(id: string): Promise<void> {
    const ok = await confirmDialog.confirmed({
      title: 'Delete this session permanently?',
      body: "This removes the transcript and recordings for good. This can't be undone.",
      confirmLabel: 'Delete permanently',
    });
    if (!ok) return;
    await this.#act(
      `delete:${id}`,
      "Couldn't delete session: ",
      (act) => deleteTrashed(act, id),
      (t) => t.id === id,
    );
  }

  async empty(): Promise<void> {
    const n = this.items.length;
    if (n === 0) return;
    const ok = await confirmDialog.confirmed({
      title: `Permanently delete all ${n} trashed session${n > 1 ? 's' : ''}?`,
      body: "This removes their transcripts and recordings for good. This can't be undone.",
      confirmLabel: 'Delete all',
    });
    if (!ok) return;
    await this.#act(
      'empty',
      "Couldn't empty trashed sessions: ",
      (act) => emptySessionTrash(act),
      () => true,
    );
  }
}

export const trash = new Trash();
