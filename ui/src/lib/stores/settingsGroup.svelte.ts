// A part of the configuration that loads on its own and says whether it did;
// the settings store saves only the parts that loaded.
import { errorText } from '../api/backend';
import { readGroup, writeGroup, type GroupName } from '../api/settings';

type Obj = Record<string, unknown>;

/** One part of the configuration: loads on its own, says whether it did, saves only then. */
export abstract class SettingsGroup {
  loaded = $state(false);
  loadError = $state('');
  loading = $state(false);

  protected abstract read(): Promise<void>;
  protected abstract write(): Promise<void>;

  /** Never throws: a failure leaves the group unloaded with its error shown. */
  async load(): Promise<void> {
    this.loading = true;
    try {
      await this.read();
      this.loaded = true;
      this.loadError = '';
    } catch (err) {
      this.loaded = false;
      this.loadError = `Couldn't load these settings: ${errorText(err)}`;
    } finally {
      this.loading = false;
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

  protected async read(): Promise<void> {
    const cfg = await readGroup(this.name);
    this.raw = cfg;
    this.form = this.from(cfg);
  }

  protected async write(): Promise<void> {
    if (this.to) await writeGroup(this.name, this.to(this.form));
  }

  reset(): void {
    this.form = this.defaults();
  }
}
