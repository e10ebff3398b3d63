// The local engine as the page sees it: its status, the automatic start when
// the AI settings ask for it, and restarts after it died (three per hour).
import { insideShell, invoke, listen, toError } from '../shell';
import { errorText } from '../api/backend';
import { readEngineStatus } from '../api/engine';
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
  starting = $state(false);
  startError = $state('');
  died = $state(false);
  restarting = $state(false);
  modelUnavailable = $state(false);
  modelUnavailableMsg = $state('');
  #windowStart = 0;
  #restarts = 0;
  #watching = false;
  #reads = new NewestWins();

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
      if (status !== STALE) this.status = status;
    } catch {
      this.status = null;
    }
  }

  async ensureStarted(): Promise<boolean> {
    await this.refreshStatus();
    if (this.running) return true;
    this.starting = true;
    this.startError = '';
    try {
      if (insideShell()) {
        try {
          await invoke('start_engine');
        } catch (err) {
          this.startError = errorText(err);
          // Without an engine executable nothing will ever start: 30 s of
          // polling would only delay the error.
          if (this.startError === ENGINE_MISSING_TEXT) return false;
        }
      }
      for (let i = 0; i < START_POLLS; i++) {
        await this.refreshStatus();
        if (this.running) return true;
        await sleep(START_POLL_MS);
      }
      if (!this.startError) this.startError = START_TIMEOUT_TEXT;
      return false;
    } finally {
      this.starting = false;
    }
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

  /** A fixed window: it starts at the first death after the previous one ran out. */
  onDied(now: number = Date.now()): void {
    this.died = true;
    if (now - this.#windowStart > RESTART_WINDOW_MS) {
      this.#windowStart = now;
      this.#restarts = 0;
    }
    if (this.#restarts < RESTARTS_PER_WINDOW) {
      this.#restarts += 1;
      void this.restart();
    }
  }

  async restart(): Promise<void> {
    this.restarting = true;
    try {
      if (insideShell()) {
        await invoke('restart_engine');
        this.died = false;
      }
    } catch {
      // the banner stays
    } finally {
      this.restarting = false;
      void this.refreshStatus();
    }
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
