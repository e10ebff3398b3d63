// The settings store: one group per area of the backend's configuration, each
// with its own loaded mark, and one debounced save of them all, 500 ms after
// the last edit. A group that did not load is never written back: its form
// holds defaults, and saving those would wipe what the user has. All groups
// share one edit clock (see settingsGroup.svelte.ts) and write through one
// action helper, so writes of a group run in order and the last one wins.
//
// Adding a group: a `ConfigGroup` (or a subclass) as a field below, listed in
// `#loadOrder` and, when the save writes it, in `#saveOrder`.
import { errorText, toError } from '../api/backend';
import { Actions, type Touch } from '../api/actions.svelte';
import { planted } from '../api/faults';
import { beforePageEnds } from '../shell';
import { downloadSpeakerModels, GroupShapes, writeGroup, type GroupName } from '../api/settings';
import { ConfigGroup, EditClock, type SettingsGroup } from './settingsGroup.svelte';
import {
  activeSpeechModel,
  mcpDefaults,
  mcpFromConfig,
  mcpToConfig,
  promptsFromConfig,
  promptsToConfig,
  storageDefaults,
  storageFromConfig,
  storageToConfig,
  tagsDefaults,
  tagsFromConfig,
  tagsToConfig,
  triggersDefaults,
  triggersFromConfig,
  triggersToConfig,
  type Prompt,
} from './settingsForms';
import { ProviderSettings } from './provider.svelte';
import { SpeechModel } from './speechModel.svelte';
import { mcpSignIns } from './mcpSignIn.svelte';
import { panels } from './panels.svelte';

/** The settings screen's sections; their titles and components are in components/settings/sections.ts. */
export type SectionId =
  | 'provider'
  | 'storage'
  | 'people'
  | 'triggers'
  | 'shortcuts'
  | 'tasks'
  | 'mcp'
  | 'integrations'
  | 'updates'
  | 'backup'
  | 'prompts'
  | 'diagnostics';

export const SAVE_DELAY_MS = 500;
const SPEAKER_MODELS = 'speaker-models';
/** An edit to settings that did not load: it stays on screen only. */
export const NOT_SAVED_TEXT = 'Not saved: some of these settings did not load';
export type { GroupName };
class Settings {
  category = $state<SectionId>('provider');
  saveStatus = $state('');
  saveFailed = $state(false);
  /** Why the last save failed (the backend's text), beside "Save failed". */
  saveError = $state('');
  /** Set after the first complete load; edits before it save nothing. */
  loaded = $state(false);
  #timer: ReturnType<typeof setTimeout> | null = null;
  #loading: Promise<void> | null = null;
  /** The save being written; saves run one at a time. */
  #saving: Promise<boolean> | null = null;
  #watching = false;
  readonly #clock = new EditClock();
  #elsewhere = new Set<Promise<void>>();
  readonly actions = new Actions();

  readonly llm = new ProviderSettings({
    scheduleSave: () => this.scheduleSave(),
    saveAll: () => this.saveAll(),
    responseLimits: () => ({
      summary: this.storage.form.summaryMaxTokens,
      ask: this.storage.form.askMaxTokens,
    }),
  });
  readonly storage = new ConfigGroup(
    'storage',
    storageDefaults,
    storageFromConfig,
    storageToConfig,
  );
  readonly triggers = new ConfigGroup(
    'triggers',
    triggersDefaults,
    triggersFromConfig,
    triggersToConfig,
    GroupShapes.triggers,
  );
  readonly mcp = new ConfigGroup('mcp', mcpDefaults, mcpFromConfig, mcpToConfig, GroupShapes.mcp);
  readonly prompts = new ConfigGroup<Prompt[]>(
    'prompts',
    () => [],
    promptsFromConfig,
    promptsToConfig,
    GroupShapes.prompts,
  );
  readonly tags = new ConfigGroup(
    'tags',
    tagsDefaults,
    tagsFromConfig,
    tagsToConfig,
    GroupShapes.tags,
  );
  readonly execution = new ConfigGroup(
    'execution',
    () => ({ dryRun: false }),
    (c) => ({ dryRun: c.dry_run === true }),
    null,
  );
  /** The standing "record others" consent; written at once by its switch, not by the save. */
  readonly consent = new ConfigGroup(
    'consent',
    () => ({ othersDontAsk: false }),
    (c) => ({ othersDontAsk: c.others_dont_ask === true }),
    (f) => ({ others_dont_ask: f.othersDontAsk }),
  );
  readonly speech = new SpeechModel(() => ({
    engine: this.storage.form.sttEngine,
    model: activeSpeechModel(this.storage.form),
    known: this.storage.loaded,
  }));

  constructor() {
    for (const g of this.#groups) g.join(this.#clock, this.actions);
  }

  get #groups(): SettingsGroup[] {
    return [
      this.llm,
      this.storage,
      this.triggers,
      this.mcp,
      this.prompts,
      this.tags,
      this.execution,
      this.consent,
    ];
  }

  /** Written by the save, in this order; the first failure stops the rest. */
  get #saveOrder(): SettingsGroup[] {
    return [this.llm, this.storage, this.prompts, this.triggers, this.mcp, this.tags];
  }

  /** The provider first, then every other group at once; one load at a time. */
  load(): Promise<void> {
    this.#watchPageEnd();
    this.#loading ??= this.#load().finally(() => (this.#loading = null));
    return this.#loading;
  }

  async #load(): Promise<void> {
    // One time for every group's answer: an edit made after this, while any
    // read runs (the provider's comes first), wins over the answer.
    for (const g of this.#groups) g.noticeEdits();
    const since = this.#clock.tick();
    // Edits the page before this one could not send go first of all.
    await this.#takeOver();
    // Edits waiting for their save, and a save being written, go first: a
    // re-read started before they reach the backend would bring back the
    // old values, and the next save would write those back. Edits a failed
    // save left unwritten are tried again for the same reason.
    if (this.saveStatus === 'Save failed' && this.#timer === null) await this.saveAll();
    await this.#settled();
    // Still failing: what the user set stays shown, beside "Save failed".
    const kept = this.saveStatus === 'Save failed';
    await this.llm.load(since, kept);
    await Promise.all([
      this.llm.loaded ? this.llm.refreshModels(false) : Promise.resolve(),
      this.storage.load(since, kept).then(() => this.#afterStorage()),
      this.triggers.load(since, kept),
      this.tags.load(since, kept),
      this.mcp.load(since, kept),
      this.prompts.load(since, kept),
      this.execution.load(since, kept),
      this.consent.load(since, kept),
    ]);
    this.loaded = true;
  }

  #tookOver = false;

  /** Writes, once per page, what the page before in this tab handed over. */
  async #takeOver(): Promise<void> {
    if (this.#tookOver) return;
    this.#tookOver = true;
    const bodies = handOver.takeAll();
    await Promise.all(
      this.#groups.map(async (g) => {
        const body = bodies[g.handoverKey];
        if (body === undefined) return;
        try {
          await g.resend(body as never);
        } catch (err) {
          console.warn('settings handed over not written:', toError(err).message);
        }
      }),
    );
  }

  async #afterStorage(): Promise<void> {
    if (!this.storage.loaded) return;
    await Promise.all([this.speech.loadEngines(), this.speech.check()]);
  }

  /** Why the speaker models' last download failed (kept by the action helper). */
  get speakerModelsError(): string {
    return this.actions.error(SPEAKER_MODELS) ?? '';
  }

  /** The speaker models' download: one at a time, and it outlives a switch of section. */
  get speakerModelsBusy(): boolean {
    return this.actions.pending(SPEAKER_MODELS);
  }

  async downloadSpeakerModels(): Promise<void> {
    await this.actions.run(
      SPEAKER_MODELS,
      async (act) => {
        await downloadSpeakerModels(act);
      },
      {
        done: () => {
          const raw = this.storage.raw;
          const available = (raw.diarization_available ?? {}) as Record<string, unknown>;
          this.storage.raw = {
            ...raw,
            diarization_available: { ...available, models_ready: true },
          };
        },
        failed: () => {}, // shown from the helper
      },
    );
  }

  /** Opens the Settings panel at `section` (buttons elsewhere that lead to a setting). */
  showSection(section: SectionId): void {
    this.category = section;
    panels.show('settings');
  }

  /** Retries one group that failed to load. */
  async retry(group: SettingsGroup): Promise<void> {
    await group.load();
    if (group === this.storage) await this.#afterStorage();
  }

  /**
   * A group as a read that a change made elsewhere touched (a sign-in): the
   * edits waiting for their save are written first, so the read brings back
   * nothing older than them.
   */
  touched(group: SettingsGroup): Touch {
    return {
      guard: group.reads,
      read: async () => {
        await this.#settled();
        await group.load();
      },
    };
  }

  /** Edits before the first complete load save nothing. */
  scheduleSave(): void {
    for (const g of this.#groups) g.noticeEdits();
    if (!this.loaded) return;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.saveAll();
    }, SAVE_DELAY_MS);
  }

  /**
   * The edits made so far are written (a waiting save now, a failed one
   * again) and the saves end; false when the last one failed. A screen that
   * is about to go uses it so that a failure shows while it is still there.
   */
  async settle(): Promise<boolean> {
    if (this.saveFailed && this.#timer === null && this.#saving === null) await this.saveAll();
    await this.#settled();
    return !this.saveFailed;
  }

  get savePending(): boolean {
    return this.#timer !== null;
  }

  /**
   * A write of a settings field made elsewhere (the board's live-execution
   * switch): a load begun while it runs waits for it, or its read could
   * bring back the value from before.
   */
  writing(work: Promise<unknown>): void {
    const done = work.then(
      () => {},
      () => {},
    );
    this.#elsewhere.add(done);
    void done.then(() => this.#elsewhere.delete(done));
  }

  /** Until no save is waiting or being written, here or elsewhere. */
  async #settled(): Promise<void> {
    while (this.#timer !== null || this.#saving !== null || this.#elsewhere.size > 0) {
      if (this.#timer !== null) await this.saveAll();
      else if (this.#saving !== null) await this.#saving;
      else await Promise.all(this.#elsewhere);
    }
  }

  async saveAll(): Promise<boolean> {
    if (this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
    // One save at a time: a second one waits, then writes the values of then.
    while (this.#saving !== null) await this.#saving;
    const run = this.#save();
    this.#saving = run;
    try {
      return await run;
    } finally {
      if (this.#saving === run) this.#saving = null;
    }
  }

  async #save(): Promise<boolean> {
    this.saveStatus = 'Saving…';
    this.saveError = '';
    try {
      let wrote = false;
      let unsaved: SettingsGroup | null = null;
      for (const group of this.#saveOrder) {
        if (await group.save()) wrote = true;
        else if (group.unsaved) unsaved ??= group;
      }
      // "Saved ✓" only for a write that happened, and never over edits left unwritten.
      this.saveStatus = unsaved
        ? `${NOT_SAVED_TEXT}${unsaved.loadError ? ` (${unsaved.loadError})` : ''}`
        : wrote
          ? 'Saved ✓'
          : '';
      this.saveFailed = unsaved !== null;
      return unsaved === null;
    } catch (err) {
      console.warn('settings save failed:', toError(err).message);
      this.saveStatus = 'Save failed';
      this.saveError = errorText(err);
      this.saveFailed = true;
      return false;
    }
  }

  /**
   * The page is about to go (reload, close, the shell's quit) or be hidden:
   * every edit no write carries yet is written now, whether a save waits for
   * it or not (a field still being typed in included), every group at once,
   * since a page that ends runs no code after its last event and a save waits
   * for one group after another. A group's write on its way is not
   * overtaken: the group's next one follows its answer (a quit waits for
   * that; a page that only hides goes on anyway).
   */
  flushNow({ ending = false } = {}): void {
    if (__VELMAR_FAULTS__ && planted('no-flush')) return;
    if (!this.loaded) return;
    if (ending) commitFocusedField();
    for (const g of this.#groups) g.noticeEdits();
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    const flushed = this.#saveOrder.map((g) => [g, g.flush()] as const);
    const writes = flushed.flatMap(([, f]) => (f ? [f.done] : []));
    if (writes.length === 0) return;
    if (ending) {
      for (const [g, f] of flushed) {
        if (!f?.behind) continue;
        handOver.put(g.handoverKey, f.behind);
        // Written here after all (a quit lets the page run): nothing to hand over.
        void f.done.then(
          () => handOver.drop(g.handoverKey, f.behind),
          () => {},
        );
      }
    }
    // A load waits for these as for any save in flight.
    const before = this.#saving;
    const run = Promise.allSettled([before, ...writes]).then(() => true);
    this.#saving = run;
    void run.finally(() => {
      if (this.#saving === run) this.#saving = null;
    });
  }

  /** Pending edits are written before the page hides or ends, and before the shell restarts it. */
  #watchPageEnd(): void {
    if (this.#watching || typeof window === 'undefined') return;
    this.#watching = true;
    // beforeunload comes first, while the page can still reach the shell for
    // sure (the shell's quit asks through it); pagehide also covers a page
    // put away without unloading.
    window.addEventListener('beforeunload', () => this.flushNow({ ending: true }));
    window.addEventListener('pagehide', () => this.flushNow({ ending: true }));
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.flushNow();
    });
    // Quitting from the tray menu takes the focus from the window first; the
    // shell stops the backend before the page would hear of the quit.
    window.addEventListener('blur', () => {
      if (this.#timer !== null) void this.saveAll();
    });
    beforePageEnds(() => {
      this.flushNow({ ending: true });
      return this.#settled();
    });
  }

  /** Leaving the settings: a pending save runs now instead of being dropped; waits stop. */
  async leave(): Promise<void> {
    this.speech.stop();
    mcpSignIns.cancel('settings');
    if (this.#timer === null) return;
    await this.saveAll();
  }

  /**
   * Turning the confirmation off stores the standing consent; on withdraws it.
   * Quick toggles are written in order, the last one winning; a failure
   * shows what the backend holds.
   */
  async setConsentAsk(ask: boolean): Promise<string> {
    if (!this.consent.loaded) return 'Consent settings did not load; nothing was changed.';
    const before = this.consent.form.othersDontAsk;
    this.consent.form.othersDontAsk = !ask;
    let error = '';
    await this.actions.write(
      'settings.consent',
      { others_dont_ask: !ask },
      (act, body) => writeGroup(act, 'consent', body),
      {
        failed: (err, held) => {
          this.consent.form.othersDontAsk = held ? held.value.others_dont_ask : before;
          error = errorText(err);
        },
      },
    );
    return error;
  }
}

export const settings = new Settings();

/**
 * Group bodies a page that ended could not send (a write of the group was on
 * its way, and a page that unloads runs nothing after its last event): the
 * next page of the tab writes them before it reads anything.
 */
const handOver = {
  KEY: 'velmar.settings.unsent.v1',
  read(): Record<string, unknown> {
    try {
      const v: unknown = JSON.parse(sessionStorage.getItem(this.KEY) ?? '{}');
      return typeof v === 'object' && v !== null && !Array.isArray(v)
        ? (v as Record<string, unknown>)
        : {};
    } catch {
      return {};
    }
  },
  write(all: Record<string, unknown>): void {
    try {
      if (Object.keys(all).length === 0) sessionStorage.removeItem(this.KEY);
      else sessionStorage.setItem(this.KEY, JSON.stringify(all));
    } catch {
      // no storage: what could not be sent is lost with the page, as before
    }
  },
  put(key: string, body: unknown): void {
    this.write({ ...this.read(), [key]: $state.snapshot(body) });
  },
  /** Forgets `body` under `key` unless a newer one replaced it. */
  drop(key: string, body: unknown): void {
    const all = this.read();
    if (JSON.stringify(all[key]) !== JSON.stringify($state.snapshot(body))) return;
    delete all[key];
    this.write(all);
  },
  takeAll(): Record<string, unknown> {
    const all = this.read();
    this.write({});
    return all;
  },
};

/**
 * A field that takes its value when it changes (a number, a name list) gives
 * it up now: the page that ends would otherwise drop what is typed in it.
 */
function commitFocusedField(): void {
  const el = typeof document === 'undefined' ? null : document.activeElement;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.blur();
}
