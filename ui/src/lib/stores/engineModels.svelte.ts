// The engine store's model part: installing the built-in engine, pulling,
// choosing, searching and deleting its models. Kept beside engine.svelte.ts
// (start and death watch), which it uses for the status and the start.
import { errorText } from '../api/backend';
import {
  cancelPullRequest,
  deleteEngineModel,
  readInstallStatus,
  readPullStatus,
  searchModels,
  selectEngineModel,
  startInstall,
  startPullRequest,
  type EngineProgress,
  type SearchResult,
} from '../api/engine';
import { NewestWins, STALE } from '../api/newest';
import { Actions } from '../api/actions.svelte';
import { poll } from '../api/poll';
import { destructive } from './confirm.svelte';
import { engine } from './engine.svelte';
import { LOST_DOWNLOAD_TEXT } from './speechModel.svelte';

export const INSTALL_POLL_MS = 700;
export const PULL_POLL_MS = 600;
export const WAIT_DEADLINE_MS = 3 * 3_600_000;
export const WAIT_MAX_FAILURES = 15;
export const NOT_RUNNING_TEXT = "the local engine isn't running";
export const PULL_FAILED_TEXT = 'the download failed';
export const INSTALL_FAILED_TEXT = "couldn't set up the local AI engine";

/** A refused pull that means "one is already running": join it. */
export function joinsRunningPull(message: string): boolean {
  return message.startsWith('409 ') || /already in progress/i.test(message);
}

/** "llama3.2" and "llama3.2:latest" are the same model. */
export const withTag = (model: string) => (model.includes(':') ? model : `${model}:latest`);

const percentOf = (a: EngineProgress) =>
  typeof a.percent === 'number' && Number.isFinite(a.percent) ? a.percent : null;

const waitOptions = {
  deadlineMs: WAIT_DEADLINE_MS,
  maxFailures: WAIT_MAX_FAILURES,
  deadlineText: LOST_DOWNLOAD_TEXT,
  failuresText: () => LOST_DOWNLOAD_TEXT,
};

class EngineModels {
  installing = $state(false);
  installPercent = $state<number | null>(null);
  installError = $state('');
  pulling = $state(false);
  pullModel = $state('');
  pullPercent = $state<number | null>(null);
  pullStatusText = $state('');
  pullError = $state('');
  pullCancelled = $state(false);
  searchResults = $state<SearchResult[]>([]);
  searching = $state(false);
  searchError = $state('');
  #install = 0;
  #pull = 0;
  /** The pull's own request while it is on its way (a Cancel waits for it). */
  #pullSent: Promise<unknown> | null = null;
  #search = new NewestWins();
  #acts = new Actions();

  async ensureInstalled(): Promise<boolean> {
    await engine.refreshStatus();
    if (engine.installed) return true;
    const run = ++this.#install;
    this.installing = true;
    this.installPercent = null;
    this.installError = '';
    try {
      try {
        await this.#acts.run('install', (act) => startInstall(act), { replace: true });
      } catch (err) {
        this.installError = errorText(err);
        return false;
      }
      await poll({
        read: readInstallStatus,
        check: (a) => {
          this.installPercent = percentOf(a) ?? this.installPercent;
          if (a.error) this.installError = a.error;
          return a.done || a.installed || a.error ? true : undefined;
        },
        intervalMs: INSTALL_POLL_MS,
        stopped: () => run !== this.#install,
        ...waitOptions,
      });
      await engine.refreshStatus();
      if (!engine.installed && !this.installError) this.installError = INSTALL_FAILED_TEXT;
      return engine.installed && !this.installError;
    } catch (err) {
      if (run === this.#install) this.installError = errorText(err);
      return false;
    } finally {
      if (run === this.#install) this.installing = false;
    }
  }

  /** Stops waiting for the install (the wizard's Cancel). */
  stopInstallWait(): void {
    this.#install++;
    this.installing = false;
  }

  async startPull(model: string): Promise<boolean> {
    const run = ++this.#pull;
    this.pulling = true;
    this.pullModel = model;
    this.pullPercent = null;
    this.pullStatusText = 'starting…';
    this.pullError = '';
    this.pullCancelled = false;
    try {
      const sent = this.#acts.run('pull', (act) => startPullRequest(act, model), {
        replace: true,
      });
      this.#pullSent = sent.catch(() => {});
      try {
        await sent;
      } catch (err) {
        const text = errorText(err);
        const message = err instanceof Error ? err.message : String(err);
        if (!joinsRunningPull(message)) throw new Error(text);
      }
      const end = await poll({
        read: readPullStatus,
        check: (a) => {
          this.pullPercent = percentOf(a) ?? this.pullPercent;
          if (a.status) this.pullStatusText = a.status;
          if (a.status === 'error' || a.error) return { error: a.error || PULL_FAILED_TEXT };
          return a.done ? { error: '', cancelled: a.cancelled === true } : undefined;
        },
        intervalMs: PULL_POLL_MS,
        stopped: () => run !== this.#pull,
        ...waitOptions,
      });
      if (run !== this.#pull) return false;
      this.pulling = false;
      this.pullCancelled = 'cancelled' in end && end.cancelled === true;
      this.pullError = end.error;
      await engine.refreshStatus();
      return !end.error && !this.pullCancelled;
    } catch (err) {
      if (run === this.#pull) {
        this.pulling = false;
        this.pullError = errorText(err);
      }
      return false;
    }
  }

  /** Stops following the pull (the wizard's Cancel), counted as cancelled. */
  stopPullWait(): void {
    this.#pull++;
    this.pulling = false;
    this.pullCancelled = true;
  }

  /**
   * A download asked for on the settings screen: the engine started first.
   * One at a time: a second ask while one starts or runs sends nothing (the
   * start's status read leaves a window before the pull itself is busy).
   */
  async ensureAndPull(model: string): Promise<boolean> {
    if (this.pulling) return false;
    const run = ++this.#pull;
    this.#pullSent = null;
    this.pulling = true;
    this.pullModel = model;
    this.pullPercent = null;
    this.pullStatusText = 'starting…';
    this.pullError = '';
    this.pullCancelled = false;
    const started = await engine.ensureStarted();
    if (run !== this.#pull) return false;
    if (!started) {
      this.pulling = false;
      this.pullError = engine.startError || NOT_RUNNING_TEXT;
      return false;
    }
    return this.startPull(model);
  }

  /**
   * Cancel: before the pull was asked for (the engine still starting) it is
   * simply not asked; otherwise the cancel waits for the pull's own request,
   * or it could reach the engine first and stop nothing.
   */
  async cancelPull(): Promise<void> {
    if (this.pulling && !this.#acts.pending('pull') && this.#pullSent === null) {
      this.stopPullWait();
      return;
    }
    await this.#pullSent;
    try {
      await this.#acts.run('pull-cancel', (act) => cancelPullRequest(act));
    } catch {
      // the next status read tells
    }
  }

  async search(text: string): Promise<void> {
    const q = text.trim();
    if (q === '') {
      this.#search.drop();
      this.searchResults = [];
      this.searchError = '';
      return;
    }
    this.searching = true;
    try {
      const a = await this.#search.run(() => searchModels(q));
      if (a === STALE) return;
      this.searchResults = a.ok ? a.results : [];
      this.searchError = a.ok ? '' : a.error || 'search failed';
    } catch (err) {
      this.searchResults = [];
      this.searchError = errorText(err);
    } finally {
      this.searching = false;
    }
  }

  /** A choice of model ("Use") is on its way: every "Use" shows busy. */
  get selecting(): boolean {
    return this.#acts.pending('select');
  }

  /** Why the last choice of model failed. */
  get actionError(): string {
    return this.#acts.error('select') ?? '';
  }

  /** The delete of `model` is on its way. */
  deleting(model: string): boolean {
    return this.#acts.pending(`delete:${model}`);
  }

  /** Why the last delete of `model` failed. */
  deleteError(model: string): string {
    return this.#acts.error(`delete:${model}`) ?? '';
  }

  /** "Use": one choice at a time; a second click while one runs sends nothing. */
  async selectModel(model: string): Promise<boolean> {
    const outcome = await this.#acts.run(
      'select',
      async (act) => {
        await selectEngineModel(act, model);
        return true;
      },
      {
        // The row shows the model in use at once: a quick second "Use" before
        // the status is read again would send the same choice again.
        done: () => {
          if (engine.status) engine.status = { ...engine.status, active_model: model };
        },
        touches: [{ guard: engine.statusReads, read: () => engine.refreshStatus() }],
        failed: () => {}, // shown from the helper
      },
    );
    return outcome === true;
  }

  /** Asks first; deleting the model in use says so. */
  async deleteModel(model: string): Promise<void> {
    if (this.deleting(model)) return;
    this.#acts.dismiss(`delete:${model}`);
    const active = engine.status?.active_model === model;
    await destructive(
      {
        title: `Delete ${model}?`,
        body: active
          ? 'This is the model your local AI uses now. Until you choose or download another, summaries and to-dos will not work.'
          : 'The model is removed from this computer; you can download it again later.',
        confirmLabel: 'Delete',
      },
      async () => {
        await this.#acts.run(`delete:${model}`, (act) => deleteEngineModel(act, model), {
          touches: [{ guard: engine.statusReads, read: () => engine.refreshStatus() }],
          failed: () => {}, // shown on the model's row
        });
      },
    );
  }
}

export const engineModels = new EngineModels();
