// The local engine as the page sees it: its status, the automatic start when
// the AI settings ask for it, and restarts after it died (three per hour).
// A start or restart runs once at a time, and the status is read again when
// it ends (reads begun meanwhile may predate it).
import { insideShell, invoke, listen, toError } from '../shell';
import { errorText } from '../api/backend';
import { readEngineStatus } from '../api/engine';
import { Actions, FAILED, type Touch } from '../api/actions.svelte';
import { NewestWins, STALE } from '../api/newest';
import { readGroup } from '../api/settings';

export const RESTART_WINDOW_MS = 3_600_000;
export const RESTARTS_PER_WINDOW = 3;
export const START_POLLS = 60;
export const START_POLL_MS = 500;
export const START_TIMEOUT_TEXT = "the local engine didn't start in time";
/** The shell's answer when there is no engine to start: polling cannot help. */
export const ENGINE_MISSING_TEXT = 'the built-in AI engine binary was not found';

type Status = Record<string, unknown>;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

class Engine {
  status = $state<Status | null>(null);
  /** Why the last status read failed ('' once one answered): no status is no engine to show. */
  statusError = $state('');
  startError = $state('');
  died = $state(false);
  modelUnavailable = $state(false);
  modelUnavailableMsg = $state('');
  #windowStart = 0;
  #restarts = 0;
  #watching = false;
  #reads = new NewestWins();
  readonly acts = new Actions();
  #status: Touch = { guard: this.#reads, read: () => this.refreshStatus() };
  /** The start in flight: a second asker waits for it instead of starting again. */
  #start: Promise<boolean> | null = null;

  get starting(): boolean {
    return this.acts.pending('start');
  }

  get restarting(): boolean {
    return this.acts.pending('restart');
  }

  /** The status reads' order: a change of the engine's models makes older reads stale. */
  get statusReads(): NewestWins {
    return this.#reads;
  }

  get running(): boolean {
    return this.status?.running === true;
  }

  get installed(): boolean {
    return this.status?.installed === true;
  }

  async refreshStatus(): Promise<void> {
    try {
      const status = await this.#reads.run(readEngineStatus);
      if (status === STALE) return;
      this.status = status;
      this.statusError = '';
    } catch (err) {
      this.status = null;
      this.statusError = errorText(err);
    }
  }

  /**
   * Starts the engine unless it runs; true once it runs. While a start is
   * under way (the automatic one, another screen's) this waits for it and
   * sends nothing. A start dropped by `cancelStart` stops polling, shows
   * nothing and yields whether the engine runs.
   */
  ensureStarted(): Promise<boolean> {
    if (this.#start && this.starting) return this.#start;
    const run = this.#startOnce();
    this.#start = run;
    return run;
  }

  /** The screen that asked went away: the start's outcome is not shown. */
  cancelStart(): void {
    this.acts.cancel('start');
  }

  async #startOnce(): Promise<boolean> {
    const out = await this.acts.run(
      'start',
      async (stands) => {
        await this.refreshStatus();
        if (this.running || !stands()) return;
        this.startError = '';
        let error = '';
        if (insideShell()) {
          try {
            await invoke('start_engine');
          } catch (err) {
            error = errorText(err);
            // Without an engine executable nothing will ever start: 30 s of
            // polling would only delay the error.
            if (error === ENGINE_MISSING_TEXT) throw new Error(error);
            if (stands()) this.startError = error;
          }
        }
        for (let i = 0; i < START_POLLS && stands(); i++) {
          await this.refreshStatus();
          if (this.running) return;
          await sleep(START_POLL_MS);
        }
        if (stands()) throw new Error(error || START_TIMEOUT_TEXT);
      },
      { touches: [this.#status], failed: (err) => (this.startError = errorText(err)) },
    );
    return out !== FAILED && this.running;
  }

  async autoStartIfConfigured(): Promise<void> {
    try {
      const llm = await readGroup('llm');
      if (llm.provider === 'ollama' && llm.managed_local === true) {
        await this.ensureStarted();
        return;
      }
    } catch {
      // falls through to reading the status
    }
    await this.refreshStatus();
  }

  async initCrashWatch(): Promise<void> {
    if (!insideShell() || this.#watching) return;
    this.#watching = true;
    try {
      await listen('engine-died', () => this.onDied());
    } catch {
      // no events: nothing to watch
    }
  }

  /**
   * A fixed window: it starts at the first death after the previous one ran
   * out. A death makes a restart still on its way stale: its success would
   * hide this death.
   */
  onDied(now: number = Date.now()): void {
    this.died = true;
    if (now - this.#windowStart > RESTART_WINDOW_MS) {
      this.#windowStart = now;
      this.#restarts = 0;
    }
    if (this.#restarts < RESTARTS_PER_WINDOW) {
      this.#restarts += 1;
      void this.#restart(true);
    } else {
      this.acts.cancel('restart');
    }
  }

  /** The banner's Restart: nothing more is sent while a restart runs. */
  restart(): Promise<void> {
    return this.#restart(false);
  }

  async #restart(replace: boolean): Promise<void> {
    await this.acts.run(
      'restart',
      async () => {
        if (!insideShell()) return false;
        await invoke('restart_engine');
        return true;
      },
      {
        replace,
        touches: [this.#status],
        done: (restarted) => {
          if (restarted) this.died = false;
        },
        failed: () => {}, // the banner stays
      },
    );
  }

  dismissDied(): void {
    this.died = false;
  }

  /** A 503 from the model: shows the model banner instead of the caller's error. */
  noteLlmError(error: unknown): boolean {
    const m = /^503\b\s*([\s\S]*)$/.exec(toError(error).message);
    if (!m) return false;
    let msg = m[1];
    try {
      const parsed: unknown = JSON.parse(m[1]);
      const detail = (parsed as { detail?: unknown } | null)?.detail;
      if (typeof detail === 'string') msg = detail;
    } catch {
      // the rest as it is
    }
    this.modelUnavailableMsg = msg;
    this.modelUnavailable = true;
    return true;
  }

  dismissModelUnavailable(): void {
    this.modelUnavailable = false;
  }
}

export const engine = new Engine();
