// The Trash screen: trashed sessions (restore, delete for good, empty) beside
// the to-do trash.
import { errorText } from '../api/backend';
import {
  deleteTrashed,
  emptySessionTrash,
  readTrash,
  restoreSession,
  type TrashedSession,
} from '../api/sessions';
import {
  clearTrash as clearTaskTrash,
  deleteTask,
  readTrash as readTaskTrash,
  setTaskStatus,
  type Task,
} from '../api/tasks';
import { confirmDialog } from './confirm.svelte';
import { tasks } from './tasks.svelte';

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

  async load(): Promise<void> {
    try {
      const answer = await readTrash();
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
      await restoreSession(id);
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
      await deleteTrashed(id);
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
      await emptySessionTrash();
    } catch (err) {
      this.error = `Couldn't empty trashed sessions: ${errorText(err)}`;
    }
    await this.load();
  }
}

export const trash = new Trash();

/** The to-do trash beside the sessions: restore (back to pending), delete for good, empty. */
class TodoTrash {
  items = $state<Task[]>([]);
  error = $state('');

  async load(): Promise<void> {
    try {
      this.items = await readTaskTrash();
    } catch (err) {
      this.error = `Could not load the Trash: ${errorText(err)}`;
    }
  }

  async restore(id: string): Promise<void> {
    this.error = '';
    try {
      await setTaskStatus(id, 'pending');
      tasks.refresh({ silent: true }).catch(() => {});
    } catch (err) {
      this.error = `Could not change status: ${errorText(err)}`;
    }
    await this.load();
  }

  async remove(task: Task): Promise<void> {
    const text = task.task ? task.task.slice(0, 60) : 'this item';
    const ok = await confirmDialog.confirmed({
      title: `Permanently delete “${text}”?`,
      body: "This can't be undone.",
    });
    if (!ok) return;
    this.error = '';
    try {
      await deleteTask(task.id);
    } catch (err) {
      this.error = `Could not delete: ${errorText(err)}`;
    }
    await this.load();
  }

  async empty(): Promise<void> {
    const n = this.items.length;
    if (n === 0) return;
    const ok = await confirmDialog.confirmed({
      title: `Permanently delete all ${n} to-do${n > 1 ? 's' : ''} in the Trash?`,
    });
    if (!ok) return;
    this.error = '';
    try {
      await clearTaskTrash();
    } catch (err) {
      this.error = `Could not empty Trash: ${errorText(err)}`;
    }
    await this.load();
  }
}

export const todoTrash = new TodoTrash();
