// A part of the configuration that loads on its own and says whether it did;
// the settings store saves only the parts that loaded.
import { errorText } from '../api/backend';
import { NewestWins } from '../api/newest';
import { readGroup, writeGroup, type GroupName } from '../api/settings';

type Obj = Record<string, unknown>;

/** One part of the configuration: loads on its own, says whether it did, saves only then. */
export abstract class SettingsGroup {
  loaded = $state(false);
  loadError = $state('');
  loading = $state(false);
  #reads = new NewestWins();

  /** Reads the group; the returned function takes the answer into the form. */
  protected abstract read(): Promise<() => void>;
  protected abstract write(): Promise<void>;
  /** What the user edits, as one text: a change while a read runs is an edit made after it began. */
  protected abstract editMark(): string;

  /**
   * Never throws: a failure leaves the group unloaded with its error shown.
   * Only the newest read counts, and a re-read never overwrites an edit made
   * while it ran: that edit is newer than the answer, stays, and is saved.
   */
  async load(): Promise<void> {
    const current = this.#reads.begin();
    const before = this.editMark();
    const editedSince = () => this.loaded && this.editMark() !== before;
    this.loading = true;
    try {
      const adopt = await this.read();
      if (!current()) return;
      if (!editedSince()) adopt();
      this.loaded = true;
      this.loadError = '';
    } catch (err) {
      if (!current() || editedSince()) return;
      this.loaded = false;
      this.loadError = `Couldn't load these settings: ${errorText(err)}`;
    } finally {
      if (current()) this.loading = false;
    }
  }

  /** Writes the group when it loaded; a group that did not is skipped, never overwritten. */
  async save(): Promise<boolean> {
    if (!this.loaded) return false;
    await this.write();
    return true;
  }
}

/** A "/config/{group}" group kept in `form`, converted both ways. */
export class ConfigGroup<F> extends SettingsGroup {
  form: F = $state() as F;
  /** The group as the backend last answered it (read-only keys live here). */
  raw = $state<Obj>({});

  constructor(
    readonly name: GroupName,
    private readonly defaults: () => F,
    private readonly from: (cfg: Obj) => F,
    private readonly to: ((form: F) => Obj) | null,
  ) {
    super();
    this.form = defaults();
  }

  protected async read(): Promise<() => void> {
    const cfg = await readGroup(this.name);
    return () => {
      this.raw = cfg;
      this.form = this.from(cfg);
    };
  }

  protected editMark(): string {
    return JSON.stringify($state.snapshot(this.form));
  }

  protected async write(): Promise<void> {
    if (this.to) await writeGroup(this.name, this.to(this.form));
  }

  reset(): void {
    this.form = this.defaults();
  }
}
