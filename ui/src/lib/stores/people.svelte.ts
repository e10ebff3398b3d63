// Settings → People: the voice profiles; rename, merge one into another,
// forget. Merging and forgetting are confirmed (they cannot be undone).
import { errorText } from '../api/backend';
import { forgetPerson, mergePeople, readPeople, renamePerson, type Person } from '../api/people';
import { NewestWins, STALE } from '../api/newest';
import { confirmDialog } from './confirm.svelte';

export type { Person };

export function samplesText(n: number): string {
  return `${n} sample${n === 1 ? '' : 's'}`;
}

export class People {
  people = $state.raw<Person[]>([]);
  loading = $state(false);
  error = $state('');
  /** The person being renamed, and the one chosen to be merged into another. */
  renaming = $state<Person['id'] | null>(null);
  merging = $state<Person | null>(null);
  #reads = new NewestWins();

  async load(): Promise<void> {
    this.loading = true;
    try {
      const people = await this.#reads.run(readPeople);
      if (people === STALE) return;
      this.people = people;
      this.error = '';
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.loading = false;
    }
  }

  async #act(work: () => Promise<unknown>): Promise<void> {
    try {
      await this.#reads.change(work);
    } catch (err) {
      this.error = errorText(err);
      return;
    }
    await this.load();
  }

  /** An empty name cancels. */
  async rename(person: Person, name: string): Promise<void> {
    this.renaming = null;
    const trimmed = name.trim();
    if (trimmed === '' || trimmed === person.name) return;
    await this.#act(() => renamePerson(person.id, trimmed));
  }

  startMerge(person: Person): void {
    this.merging = person;
  }

  /** "Merge" on a row: starts a merge, or, while one runs, picks that row as the target. */
  mergeClick(person: Person): Promise<void> | void {
    if (this.merging) return this.mergeInto(person);
    this.startMerge(person);
  }

  cancelMerge(): void {
    this.merging = null;
  }

  /** The chosen target keeps its name; the one being merged is removed. Itself: nothing. */
  async mergeInto(target: Person): Promise<void> {
    const drop = this.merging;
    this.merging = null;
    if (!drop || drop.id === target.id) return;
    const ok = await confirmDialog.confirmed({
      title: 'Merge these people?',
      body:
        `${drop.name} is combined into ${target.name}: their voice samples are pooled, ` +
        `${drop.name} is removed, and future sessions recognise them as ${target.name}.`,
      confirmLabel: 'Merge',
    });
    if (ok) await this.#act(() => mergePeople(target.id, drop.id));
  }

  async forget(person: Person): Promise<void> {
    const ok = await confirmDialog.confirmed({
      title: `Forget ${person.name}?`,
      body:
        'Their voice profile is deleted, so new sessions will not recognise them. ' +
        'Existing transcripts keep the name.',
      confirmLabel: 'Forget',
    });
    if (ok) await this.#act(() => forgetPerson(person.id));
  }
}

export const people = new People();
