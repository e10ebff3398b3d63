// The first-run setup: whether it is still needed, and the wizard that sets
// up a cloud provider or the built-in engine with a model. Every wait in it
// can be cancelled and ends on its own.
import { completeOnboarding, readOnboarding } from '../api/onboarding';
import { errorText } from '../api/backend';
import { Actions, BUSY, FAILED, STALE, type Act } from '../api/actions.svelte';
import { readRecommendation, warmEngine, type Recommendation } from '../api/engine';
import { testLlm } from '../api/provider';
import { engine } from './engine.svelte';
import { engineModels, withTag } from './engineModels.svelte';
import { settings } from './settings.svelte';
import { activeSpeechModel } from './settingsForms';
import { fetchSpeechModel } from './speechModel.svelte';

class Onboarding {
  needed = $state(false);
  loaded = $state(false);
  #acts = new Actions();

  async load(): Promise<void> {
    try {
      const answer = await readOnboarding();
      this.needed = answer.completed !== true;
    } catch {
      this.needed = false; // a failed read counts as completed
    }
    this.loaded = true;
  }

  /** Sent once however often it is asked for while it runs. */
  async complete(): Promise<void> {
    await this.#acts.run('complete', async (act) => {
      try {
        await completeOnboarding(act);
      } catch {
        // ignored: the setup is not shown again in this page's life
      }
      this.needed = false;
    });
  }

  skip(): Promise<void> {
    return this.complete();
  }
}

export const onboarding = new Onboarding();

export type Step =
  'welcome' | 'cloud' | 'model' | 'install' | 'download' | 'verify' | 'done' | 'error';

/** The wizard's own steps' key: one at a time, the wizard's buttons busy meanwhile. */
export const WIZARD = 'wizard';
export const DEFAULT_MODEL = 'llama3.2:3b';
export const SPEECH_MB = 466;
export const PREP_POLL_MS = 700;
export const INSTALL_ERROR = "couldn't set up the local AI engine";
export const START_ERROR = "the local AI engine didn't start";
export const PULL_ERROR =
  "the download didn't finish — check your internet connection and try again";
export const VERIFY_ERROR = "the model didn't respond to a test prompt";
export const NOT_SAVED_TEXT = "The AI provider wasn't saved";

/**
 * Saves the provider (`every`: every settings group); throws when it was not
 * written (its settings did not load, or a write failed), so the wizard never
 * reports a choice that was not stored.
 */
async function saveProvider({ every = false } = {}): Promise<void> {
  if (await (every ? settings.saveAll() : settings.llm.save())) return;
  const why = (every && settings.saveError) || settings.llm.loadError;
  throw new Error(why ? `${NOT_SAVED_TEXT}. ${why}` : `${NOT_SAVED_TEXT}.`);
}

/** Thrown when the user cancelled: not an error to show. */
class Cancelled extends Error {}

class Wizard {
  step = $state<Step>('welcome');
  recommendation = $state<Recommendation | null>(null);
  model = $state('');
  error = $state('');
  cloudError = $state('');
  ms = $state<number | null>(null);
  search = $state('');
  searchOpen = $state(false);
  prep = $state<'idle' | 'loading'>('idle');
  prepMb = $state<number | null>(null);
  prepError = $state('');
  #prepRun = 0;
  /** The speech model's download of "Load now": one per intent, dropped by `cancelPrep`. */
  readonly #downloads = new Actions();
  /** The setup's own steps: the wizard's busy is `acts.pending(WIZARD)`; the test prompt. */
  readonly acts = new Actions();
  /** The provider before a cloud choice, restored by Back. */
  #before: string | null = null;

  async chooseCloud(provider: 'codex' | 'claude_cli'): Promise<void> {
    await this.acts.run(WIZARD, async () => {
      await settings.load();
      this.#before ??= settings.llm.provider;
      settings.llm.onProviderChange(provider);
      this.cloudError = '';
      this.step = 'cloud';
    });
  }

  /** Back to the first choice; a provider switched for the cloud step is switched back. */
  back(): void {
    if (this.step === 'cloud' && this.#before !== null) {
      settings.llm.onProviderChange(this.#before);
    }
    this.#before = null;
    this.step = 'welcome';
  }

  async continueCloud(): Promise<void> {
    await this.acts.run(WIZARD, async () => {
      this.cloudError = '';
      try {
        await saveProvider();
        // The other settings' save the choice started ends here, where its failure shows.
        if (!(await settings.settle())) return;
        this.#before = null;
        await onboarding.complete();
      } catch (err) {
        this.cloudError = errorText(err);
      }
    });
  }

  async later(): Promise<void> {
    await this.acts.run(WIZARD, async () => {
      // A provider switched back is saved first: its failure shows here, and the setup stays.
      if (settings.loaded && !(await settings.settle())) return;
      await onboarding.skip();
    });
  }

  /** From the first choice: the recommendation presets the model (unless the user picked one meanwhile). */
  async enterModel(): Promise<void> {
    this.step = 'model';
    this.error = '';
    if (this.model === '') this.model = DEFAULT_MODEL;
    const before = this.model;
    try {
      this.recommendation = await readRecommendation();
      const r = this.recommendation.recommended;
      if (r && this.model === before) this.model = r;
    } catch {
      this.recommendation = null;
    }
  }

  /** "Try again" after a failed setup: back to the model choice, keeping the chosen model. */
  tryAgain(): void {
    this.error = '';
    this.step = 'model';
  }

  get ramGb(): number | null {
    const b = this.recommendation?.ram_bytes;
    return typeof b === 'number' && b > 0 ? Math.round(b / 1024 ** 3) : null;
  }

  #fail(text: string): void {
    this.error = text;
    this.step = 'error';
  }

  /** Install, start, pull (before selecting: a model must exist to be chosen), select, verify. */
  async setup(): Promise<void> {
    const model = this.model.trim();
    if (model === '') return;
    await this.acts.run(WIZARD, (act) => this.#setup(act, model));
  }

  async #setup(act: Act, model: string): Promise<void> {
    const live = () => {
      if (!act()) throw new Cancelled();
    };
    this.error = '';
    this.ms = null;
    try {
      await engine.refreshStatus();
      live();
      if (!engine.installed) {
        this.step = 'install';
        const ok = await engineModels.ensureInstalled();
        live();
        if (!ok) return this.#fail(engineModels.installError || INSTALL_ERROR);
      }
      if (!(await engine.ensureStarted())) {
        live();
        return this.#fail(engine.startError || START_ERROR);
      }
      live();
      const installed = (engine.status?.models as string[] | undefined) ?? [];
      if (!installed.map(withTag).includes(withTag(model))) {
        this.step = 'download';
        const ok = await engineModels.startPull(model);
        live();
        if (engineModels.pullCancelled) {
          this.step = 'model';
          return;
        }
        if (!ok) return this.#fail(engineModels.pullError || PULL_ERROR);
      }
      if (!(await engineModels.selectModel(model))) {
        live();
        return this.#fail(engineModels.actionError);
      }
      live();
      this.step = 'verify';
      await settings.load();
      settings.llm.onProviderChange('local');
      settings.llm.model = model;
      // Every group in one save, the one the provider switch queued with it:
      // left waiting it would write them all again after this, and fail
      // where the wizard shows nothing.
      await saveProvider({ every: true });
      live();
      const answer = await this.acts.run('verify', (act) => testLlm(act), { replace: true });
      live();
      if (typeof answer !== 'object') return;
      if (!answer.ok) return this.#fail(answer.error || VERIFY_ERROR);
      this.ms = answer.ms ?? null;
      this.step = 'done';
    } catch (err) {
      if (err instanceof Cancelled) return;
      this.#fail(errorText(err));
    }
  }

  /** Stops the waiting step and returns to the model choice. */
  async cancel(): Promise<void> {
    const step = this.step;
    this.acts.cancel(WIZARD);
    this.step = 'model';
    if (step === 'install') engineModels.stopInstallWait();
    if (step === 'download') {
      engineModels.stopPullWait();
      await engineModels.cancelPull();
    }
  }

  /** "Load now": the stored speech model fetched and the AI kept loaded. */
  async loadNow(): Promise<void> {
    if (this.prep === 'loading') return;
    const run = ++this.#prepRun;
    this.prep = 'loading';
    this.prepMb = null;
    this.prepError = '';
    void this.#downloads.run('warm', (act) => warmEngine(act)).catch(() => {});
    try {
      await settings.load();
      const form = settings.storage.form;
      const engineId = form.sttEngine;
      if (engineId !== 'openai' && run === this.#prepRun) {
        const end = await fetchSpeechModel(this.#downloads, activeSpeechModel(form), engineId, {
          intervalMs: PREP_POLL_MS,
          onMb: (mb) => (this.prepMb = mb),
          failed: (err) => (this.prepError = errorText(err)),
        });
        // Cancelled, or failed with its text shown.
        if (end === STALE || end === FAILED || end === BUSY) return;
      }
      if (run !== this.#prepRun) return;
      await settings.load();
      await onboarding.complete();
    } catch (err) {
      if (run !== this.#prepRun) return;
      this.prepError = errorText(err);
    } finally {
      if (run === this.#prepRun) this.prep = 'idle';
    }
  }

  cancelPrep(): void {
    this.#prepRun++;
    this.#downloads.cancel(() => true);
    this.prep = 'idle';
  }

  async skipPrep(): Promise<void> {
    if (this.prep === 'loading') return;
    await settings.load();
    await onboarding.complete();
  }

  get prepPercent(): number | null {
    return this.prepMb === null ? null : Math.min(99, Math.round((this.prepMb / SPEECH_MB) * 100));
  }
}

export const wizard = new Wizard();
