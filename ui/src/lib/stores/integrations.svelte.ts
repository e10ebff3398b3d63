// Settings → Integrations: the connected accounts and the providers, adding
// one, and each card's operations (sync now, grant access, pause or resume,
// its settings, remove). Each card has its own busy mark, so one slow sync
// does not lock the others.
import { errorText } from '../api/backend';
import {
  authorizeIntegration,
  createIntegration,
  deleteIntegration,
  lastSync,
  patchIntegration,
  pauseIntegration,
  readIntegration,
  readIntegrations,
  readProviderAuth,
  readProviders,
  readSources,
  syncIntegration,
  writeProviderAuth,
  type Integration,
  type Provider,
  type Sources,
} from '../api/integrations';
import { NewestWins, STALE } from '../api/newest';
import { Actions, type Act, type Touch } from '../api/actions.svelte';
import { poll, PollError, type PollClock } from '../api/poll';
import { openExternal } from '../external';
import { destructive } from './confirm.svelte';
import { ErrorLine } from './errorLine.svelte';
import { buildPatch, editorFrom, providerOf, toggle, type Editor } from './integrationsForm';

export type { Integration, Provider };

export const WAIT_POLL_MS = 1500;
export const SYNC_WAIT_MS = 45_000;
export const AUTH_WAIT_MS = 5 * 60_000;
export const AUTH_WAIT_NO_URL_MS = 30_000;
export const STILL_WAITING_TEXT = 'Still waiting for the provider — check again later';
export const SIGN_IN_TIMEOUT_TEXT = 'timed out waiting for the browser sign-in';
export const NO_CAPABILITY_TEXT = 'Choose at least one thing to sync.';

export interface AddForm {
  provider: string;
  name: string;
  capabilities: string[];
}

export class Integrations {
  integrations = $state.raw<Integration[]>([]);
  providers = $state.raw<Provider[]>([]);
  loading = $state(false);
  /** The list was read at least once (until then no "none connected"). */
  loaded = $state(false);
  /** The section's error line; an operation's next success clears its own failure. */
  readonly errors = new ErrorLine();
  adding = $state<AddForm | null>(null);
  editingId = $state<string | null>(null);
  editor = $state<Editor | null>(null);
  sources = $state.raw<Sources | null>(null);
  sourcesLoading = $state(false);
  sourcesError = $state('');
  /** Why the list's read after a change failed (the cards may be behind). */
  listError = $state('');

  clock: PollClock | undefined = undefined;
  #reads = new NewestWins();
  #authReads = new NewestWins();
  #sourceReads = new NewestWins();
  /** The user's actions: one request per intent, answers only where they were asked for. */
  readonly acts = new Actions();
  /** A change of an integration makes older list reads stale and reads the list again. */
  #list: Touch = { guard: this.#reads, read: () => this.#readList() };

  // The sign-in fields: what the user typed since a read began wins over that read.
  #clientId = $state('');
  #tenant = $state('common');
  #edits = 0;
  #edited = { clientId: 0, tenant: 0 };
  /** The sign-in settings the last save wrote, as the backend holds them. */
  #savedAuth = $state<{ clientId: string; tenant: string } | null>(null);

  /** Whether an operation runs on the integration (its card's busy mark). */
  busy(id: string): boolean {
    return this.acts.pending(`card:${id}`);
  }

  /** Why the last save of the sign-in settings failed (beside its Save). */
  get providerAuthError(): string {
    return this.acts.error('provider-auth') ?? '';
  }

  /** "Saved" beside the sign-in fields: only while they hold what the last save wrote. */
  get providerAuthSaved(): boolean {
    const saved = this.#savedAuth;
    if (!saved || this.providerAuthSaving) return false;
    const now = this.#authValue();
    return now.clientId === saved.clientId && now.tenant === saved.tenant;
  }

  #authValue(): { clientId: string; tenant: string } {
    return { clientId: this.#clientId.trim(), tenant: this.#tenant.trim() || 'common' };
  }

  get msgraphClientId(): string {
    return this.#clientId;
  }

  set msgraphClientId(value: string) {
    this.#clientId = value;
    this.#edited.clientId = ++this.#edits;
  }

  get msgraphTenant(): string {
    return this.#tenant;
  }

  set msgraphTenant(value: string) {
    this.#tenant = value;
    this.#edited.tenant = ++this.#edits;
  }

  get error(): string {
    return this.errors.text;
  }

  async load(): Promise<void> {
    // The sign-in fields read along; a field typed after the section began loading is kept.
    await Promise.all([this.#loadList(), this.#readProviderAuth(this.#edits)]);
  }

  async #loadList(): Promise<void> {
    this.loading = true;
    try {
      const both = await this.#reads.run(() => Promise.all([readIntegrations(), readProviders()]));
      if (both === STALE) return;
      const [integrations, providers] = both;
      this.integrations = integrations;
      this.providers = providers;
      this.loaded = true;
      this.errors.ok('load');
    } catch (err) {
      this.errors.fail('load', errorText(err));
    } finally {
      this.loading = false;
    }
  }

  /** The list alone, read again after a change. */
  async #readList(): Promise<void> {
    try {
      const list = await this.#reads.run(() => readIntegrations({ silent: true }));
      if (list === STALE) return;
      this.integrations = list;
      this.loaded = true;
      this.listError = '';
    } catch (err) {
      // The cards stay as last read, under the reason they may be behind.
      this.listError = `Couldn't read the integrations again: ${errorText(err)}`;
    }
  }

  async #readProviderAuth(since: number): Promise<void> {
    try {
      const auth = await this.#authReads.run(readProviderAuth);
      if (auth === STALE) return;
      const msgraph = auth.provider_auth?.msgraph;
      // A field typed while the read ran keeps what was typed.
      if (this.#edited.clientId <= since) this.#clientId = msgraph?.client_id ?? '';
      if (this.#edited.tenant <= since) this.#tenant = msgraph?.tenant || 'common';
    } catch {
      // the fields stay as they are; saving them still works
    }
  }

  #replace(i: Integration): void {
    const at = this.integrations.findIndex((x) => x.instance_id === i.instance_id);
    this.integrations =
      at < 0 ? [...this.integrations, i] : this.integrations.map((x, n) => (n === at ? i : x));
  }

  /**
   * Runs one card's operation (`kind`: "sync", "pause"…) as one intent under
   * the card's own busy mark (a second click while it runs sends nothing); a
   * failure lands in the error line until that operation on that card
   * succeeds. `work` may report a failure of its own by returning its text.
   * The list is read again afterwards, and the card stays busy until it is
   * (a quick second click on a Pause that became Resume would undo the first).
   */
  async #withBusy(
    kind: string,
    id: string,
    work: (act: Act) => Promise<string | void>,
  ): Promise<void> {
    const op = `${kind}:${id}`;
    await this.acts.run(
      `card:${id}`,
      async (act) => {
        try {
          return await this.#list.guard.change(() => work(act));
        } finally {
          await this.#readList().catch(() => {});
        }
      },
      {
        done: (failed) => (failed ? this.errors.fail(op, failed) : this.errors.ok(op)),
        failed: (err) => this.errors.fail(op, errorText(err)),
      },
    );
  }

  // ---- adding ----

  /** Whether Connect is on its way. */
  get connecting(): boolean {
    return this.acts.pending('connect');
  }

  openAdd(): void {
    const first = this.providers[0];
    if (!first) return;
    this.adding = {
      provider: first.provider,
      name: '',
      capabilities: [...(first.capabilities ?? [])],
    };
  }

  setAddProvider(id: string): void {
    if (!this.adding) return;
    this.adding.provider = id;
    this.adding.capabilities = [...(providerOf(this.providers, id)?.capabilities ?? [])];
  }

  closeAdd(): void {
    this.acts.cancel('connect');
    this.adding = null;
  }

  toggleAddCapability(c: string): void {
    if (this.adding) this.adding.capabilities = toggle(this.adding.capabilities, c);
  }

  async connect(): Promise<void> {
    const form = this.adding;
    if (!form || !form.provider) return;
    if (form.capabilities.length === 0) {
      this.errors.fail('connect', NO_CAPABILITY_TEXT);
      return;
    }
    const body = {
      provider: form.provider,
      display_name: form.name.trim() || form.provider,
      capabilities: [...form.capabilities],
    };
    await this.acts.run('connect', (act) => createIntegration(act, body), {
      touches: [this.#list],
      done: (created) => {
        this.#replace(created);
        this.adding = null;
        this.errors.ok('connect');
      },
      failed: (err) => this.errors.fail('connect', errorText(err)),
    });
  }

  // ---- card operations ----

  async syncNow(i: Integration): Promise<void> {
    const id = i.instance_id;
    await this.#withBusy('sync', id, async (act) => {
      const before = lastSync(i);
      await syncIntegration(act, id);
      try {
        await poll({
          read: () => readIntegration(id, true),
          check: (fresh) => {
            this.#replace(fresh);
            return lastSync(fresh) > before ? true : undefined;
          },
          intervalMs: WAIT_POLL_MS,
          deadlineMs: SYNC_WAIT_MS,
          maxFailures: 5,
          clock: this.clock,
        });
      } catch (err) {
        if (!(err instanceof PollError)) throw err;
        // A sync that never shows a newer time ends quietly.
        if (err.end !== 'deadline') return err.message;
      }
    });
  }

  async grantAccess(i: Integration): Promise<void> {
    const id = i.instance_id;
    await this.#withBusy('access', id, async (act) => {
      const answer = await authorizeIntegration(act, id);
      const url = answer.authorize_url ?? '';
      if (url) await openExternal(url);
      if (!answer.needs_user_action) {
        this.#replace(await readIntegration(id));
        return;
      }
      try {
        await poll({
          read: () => readIntegration(id, true),
          check: (fresh) => {
            this.#replace(fresh);
            return fresh.health?.status !== 'needs_auth' ? true : undefined;
          },
          intervalMs: WAIT_POLL_MS,
          deadlineMs: url ? AUTH_WAIT_MS : AUTH_WAIT_NO_URL_MS,
          maxFailures: 5,
          clock: this.clock,
        });
      } catch (err) {
        if (!(err instanceof PollError)) throw err;
        return err.end === 'deadline'
          ? url
            ? SIGN_IN_TIMEOUT_TEXT
            : STILL_WAITING_TEXT
          : err.message;
      }
    });
  }

  async togglePause(i: Integration): Promise<void> {
    await this.#withBusy('pause', i.instance_id, async (act) => {
      this.#replace(await pauseIntegration(act, i.instance_id, !i.paused));
    });
  }

  async remove(i: Integration): Promise<void> {
    const name = i.display_name || i.provider;
    await destructive(
      {
        title: `Remove “${name}”?`,
        body: 'Its synced items and settings are removed from this app. You can connect it again later.',
      },
      () =>
        this.#withBusy('remove', i.instance_id, async (act) => {
          await deleteIntegration(act, i.instance_id);
          this.integrations = this.integrations.filter((x) => x.instance_id !== i.instance_id);
          if (this.editingId === i.instance_id) this.closeEdit();
        }),
    );
  }

  // ---- settings of one integration ----

  async openEdit(i: Integration): Promise<void> {
    this.editingId = i.instance_id;
    this.editor = editorFrom(i);
    this.sources = null;
    this.sourcesError = '';
    // Only the read of the editor open now counts (not one of an editor opened before).
    const current = this.#sourceReads.begin();
    if (i.provider !== 'local_outlook') return;
    this.sourcesLoading = true;
    const op = `sources:${i.instance_id}`;
    try {
      const sources = await readSources(i.instance_id);
      if (!current()) return;
      this.sources = sources;
      this.errors.ok(op);
    } catch (err) {
      if (!current()) return;
      this.sourcesError = errorText(err);
      this.errors.fail(op, this.sourcesError);
    } finally {
      if (current()) this.sourcesLoading = false;
    }
  }

  closeEdit(): void {
    this.#sourceReads.drop();
    this.sourcesLoading = false;
    this.editingId = null;
    this.editor = null;
    this.sources = null;
    this.sourcesError = '';
  }

  async saveEdit(): Promise<void> {
    const id = this.editingId;
    const editor = this.editor;
    const i = this.integrations.find((x) => x.instance_id === id);
    if (!id || !editor || !i) return;
    if (editor.capabilities.length === 0) {
      this.errors.fail(`edit:${id}`, NO_CAPABILITY_TEXT);
      return;
    }
    await this.#withBusy('edit', id, async (act) => {
      this.#replace(await patchIntegration(act, id, buildPatch(i, editor)));
      // The editor closes only if it is still the one that was saved.
      if (this.editor === editor) this.closeEdit();
    });
  }

  // ---- Microsoft sign-in settings ----

  /** Whether a save of the sign-in settings is on its way. */
  get providerAuthSaving(): boolean {
    return this.acts.pending('provider-auth');
  }

  /** Saves the sign-in settings; saves clicked in a row are written in order, the last one winning. */
  async saveProviderAuth(): Promise<void> {
    const value = this.#authValue();
    await this.acts.write(
      'provider-auth',
      value,
      (act, a) => this.#authReads.change(() => writeProviderAuth(act, a.clientId, a.tenant)),
      {
        done: () => (this.#savedAuth = value),
        failed: () => {}, // shown beside its Save: `providerAuthError`
      },
    );
  }
}

export const integrations = new Integrations();
