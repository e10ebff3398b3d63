// The Trash screen's sessions: restore, delete for good, empty. The to-do
// trash beside them is the task store's.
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
  error = $state('');
  loaded = $state(false);
  #reads = new NewestWins();

  async load(): Promise<void> {
    try {
      const answer = await this.#reads.run(readTrash);
      if (answer === STALE) return;
      this.items = answer.trash;
      this.retentionDays = answer.retention_days;
      this.loaded = true;
    } catch (err) {
      this.error = `Couldn't load trashed sessions: ${errorText(err)}`;
    }
  }

  async restore(id: string): Promise<void> {
    this.error = '';
    try {
      await this.#reads.change(() => restoreSession(id));
    } catch (err) {
      this.error = `Couldn't restore session: ${errorText(err)}`;
    }
    await this.load();
  }

  async remove(id: string): Promise<void> {
    const ok = await confirmDialog.confirmed({
      title: 'Delete this session permanently?',
      body: "This removes the transcript and recordings for good. This can't be undone.",
      confirmLabel: 'Delete permanently',
    });
    if (!ok) return;
    this.error = '';
    try {
      await this.#reads.change(() => deleteTrashed(id));
    } catch (err) {
      this.error = `Couldn't delete session: ${errorText(err)}`;
    }
    await this.load();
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
    this.error = '';
    try {
      await this.#reads.change(emptySessionTrash);
    } catch (err) {
      this.error = `Couldn't empty trashed sessions: ${errorText(err)}`;
    }
    await this.load();
  }
}

export const trash = new Trash();
