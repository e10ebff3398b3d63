// Captured notes: read every 4 s while the panel is open; deleting one or
// all of them is confirmed first (they cannot be brought back).
import { errorText } from '../api/backend';
import { clearNotes, deleteNote, readNotes, type Note } from '../api/notes';
import { Actions, type Touch } from '../api/actions.svelte';
import { NewestWins } from '../api/newest';
import { destructive } from './confirm.svelte';

export type { Note };

export const NOTES_REFRESH_MS = 4000;

export function notesCount(n: number): string {
  return `${n} note${n > 1 ? 's' : ''}`;
}

export function noteBadge(note: Note): string {
  return note.label || note.category || 'Note';
}

export class Notes {
  notes = $state.raw<Note[]>([]);
  /** The list was read at least once: only then is an empty one "no notes". */
  loaded = $state(false);
  /** Why the list could not be read yet (later failures keep the list shown). */
  loadError = $state('');
  #timer: ReturnType<typeof setInterval> | null = null;
  #guard = new NewestWins();
  /** Delete and clear: one request per intent, the list read again after. */
  readonly acts = new Actions();
  #list: Touch = { guard: this.#guard, read: () => this.load() };

  /** Newest first: the backend lists them oldest first. */
  get shown(): Note[] {
    return [...this.notes].reverse();
  }

  async load(): Promise<void> {
    const current = this.#guard.begin();
    try {
      const notes = await readNotes();
      if (!current()) return;
      this.notes = notes;
      this.loaded = true;
      this.loadError = '';
    } catch (err) {
      // the next tick tries again; until one works, say why nothing is shown
      if (current() && !this.loaded) this.loadError = `Couldn't load notes: ${errorText(err)}`;
    }
  }

  /** The panel opened: read now and every 4 s until `close`. */
  open(): void {
    this.close();
    void this.load();
    this.#timer = setInterval(() => void this.load(), NOTES_REFRESH_MS);
  }

  close(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    this.#guard.drop();
  }

  get polling(): boolean {
    return this.#timer !== null;
  }

  async remove(note: Note): Promise<void> {
    await destructive(
      { title: `Delete this note?`, body: "This can't be undone.", confirmLabel: 'Delete' },
      async () => {
        // Gone at once when it worked (the read after it may fail); a failure shows on the note.
        await this.acts.run(`delete:${note.id}`, (act) => deleteNote(act, note.id), {
          touches: [this.#list],
          done: () => (this.notes = this.notes.filter((n) => n.id !== note.id)),
          failText: (text) => `Couldn't delete the note: ${text}`,
          failed: () => {},
        });
      },
    );
  }

  async clearAll(): Promise<void> {
    const n = this.notes.length;
    if (n === 0) return;
    await destructive(
      {
        title: `Delete all ${notesCount(n)}?`,
        body: "Every captured note is removed. This can't be undone.",
        confirmLabel: 'Clear all',
      },
      async () => {
        await this.acts.run('clear', (act) => clearNotes(act), {
          touches: [this.#list],
          done: () => (this.notes = []),
          failText: (text) => `Couldn't clear the notes: ${text}`,
          failed: () => {},
        });
      },
    );
  }
}

export const notes = new Notes();
