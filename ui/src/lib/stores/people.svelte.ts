// Settings → People: the voice profiles; rename, merge one into another,
// forget. Merging and forgetting are confirmed (they cannot be undone).
import { Actions, type Act, type Touch } from '../api/actions.svelte';
import { errorText } from '../api/backend';
import { forgetPerson, mergePeople, readPeople, renamePerson, type Person } from '../api/people';
import { NewestWins, STALE } from '../api/newest';
import { confirmDialog } from './confirm.svelte';
import { ErrorLine } from './errorLine.svelte';

export type { Person };

export function samplesText(n: number): string {
  return `${n} sample${n === 1 ? '' : 's'}`;
}

export class People {
  people = $state.raw<Person[]>([]);
  loading = $state(false);
  /** A failure stays until the same operation next succeeds (a re-read does not hide an action's). */
  readonly errors = new ErrorLine();

  get error(): string {
    return this.errors.text;
  }
  /** The person being renamed, and the one chosen to be merged into another. */
  renaming = $state<Person['id'] | null>(null);
  merging = $state<Person | null>(null);
  #reads = new NewestWins();
  readonly acts = new Actions();
  readonly #list: Touch = { guard: this.#reads, read: () => this.load() };

  async load(): Promise<void> {
    this.loading = true;
    try {
      const people = await this.#reads.run(readPeople);
      if (people === STALE) return;
      this.people = people;
      this.errors.ok('load');
    } catch (err) {
      this.errors.fail('load', errorText(err));
    } finally {
      this.loading = false;
    }
  }

  /** One request per intent; the list is read again after it, whatever its outcome. */
  async #act(key: string, work: (act: Act) => Promise<unknown>): Promise<void> {
    const op = key.split(':')[0];
    await this.acts.run(key, work, {
      touches: [this.#list],
      done: () => this.errors.ok(op),
      failed: (err) => this.errors.fail(op, errorText(err)),
    });
  }

  /** The name each person's last rename asked for. */
  #lastName = new Map<Person['id'], string>();

  /** Whether a rename of the person is on its way (its row shows it). */
  renamingBusy(id: Person['id']): boolean {
    return this.acts.pending(`rename:${id}`);
  }

  /**
   * An empty name cancels. A name typed while an earlier one is on its way
   * is sent after it (never dropped); the last one wins.
   */
  async rename(person: Person, name: string): Promise<void> {
    this.renaming = null;
    const trimmed = name.trim();
    const key = `rename:${person.id}`;
    const pending = this.acts.pending(key);
    if (trimmed === '') return;
    // The same name again: nothing to change, or already on its way (a double submit).
    if (trimmed === (pending ? this.#lastName.get(person.id) : person.name)) return;
    this.#lastName.set(person.id, trimmed);
    await this.acts.write(key, trimmed, (act, n) => renamePerson(act, person.id, n), {
      touches: [this.#list],
      done: () => this.errors.ok('rename'),
      failed: (err) => this.errors.fail('rename', errorText(err)),
    });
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
    if (ok) await this.#act(`merge:${drop.id}`, (act) => mergePeople(act, target.id, drop.id));
  }

  async forget(person: Person): Promise<void> {
    const ok = await confirmDialog.confirmed({
      title: `Forget ${person.name}?`,
      body:
        'Their voice profile is deleted, so new sessions will not recognise them. ' +
        'Existing transcripts keep the name.',
      confirmLabel: 'Forget',
    });
    if (ok) await this.#act(`forget:${person.id}`, (act) => forgetPerson(act, person.id));
  }
}

export const people = new People();
