// The speech model's download: whether the active model is on this computer,
// fetching it, and the wait for it (which always ends).
import { errorText } from '../api/backend';
import { Actions, type Outcome, type Touch } from '../api/actions.svelte';
import { NewestWins } from '../api/newest';
import { poll } from '../api/poll';
import {
  readModelDownload,
  readSpeechEngines,
  startModelDownload,
  type DownloadStatus,
  type SpeechEngine,
} from '../api/settings';

export const SPEECH_POLL_MS = 1500;
export const DOWNLOAD_DEADLINE_MS = 2 * 3_600_000;
export const DOWNLOAD_MAX_FAILURES = 10;
export const LOST_DOWNLOAD_TEXT = 'lost track of the download — try again';
export const DOWNLOAD_FAILED_TEXT = 'the download failed';

export type DownloadState = 'unknown' | 'idle' | 'downloading' | 'downloaded' | 'error';

/** What one status answer means; "error" without a text is still a failure. */
export function downloadState(a: DownloadStatus): { state: DownloadState; error: string } {
  if (a.status === 'error') return { state: 'error', error: a.error || DOWNLOAD_FAILED_TEXT };
  if (a.status === 'downloading') return { state: 'downloading', error: '' };
  if (a.cached === true || a.status === 'done') return { state: 'downloaded', error: '' };
  return { state: 'idle', error: '' };
}

/**
 * Polls the download of `model` until it is on disk (or, with `idleEnds`,
 * until the status is no longer "downloading"), resolving with the state it
 * ended in; rejects with its error, or with LOST_DOWNLOAD_TEXT at the
 * deadline or after a run of failed reads.
 */
export function waitForDownload(
  model: string,
  engine: string,
  o: {
    intervalMs: number;
    onMb?: (mb: number) => void;
    stopped?: () => boolean;
    idleEnds?: boolean;
  },
): Promise<DownloadState> {
  return poll({
    read: () => readModelDownload(model, engine),
    check: (a) => {
      if (typeof a.downloaded_mb === 'number') o.onMb?.(a.downloaded_mb);
      const { state, error } = downloadState(a);
      if (state === 'error') throw new Error(error);
      if (state === 'downloaded' || (state === 'idle' && o.idleEnds)) return state;
      // Without `idleEnds`, "idle" after a start means the backend forgot it: keep asking.
      return undefined;
    },
    intervalMs: o.intervalMs,
    deadlineMs: DOWNLOAD_DEADLINE_MS,
    maxFailures: DOWNLOAD_MAX_FAILURES,
    deadlineText: LOST_DOWNLOAD_TEXT,
    failuresText: () => LOST_DOWNLOAD_TEXT,
    stopped: o.stopped,
  });
}

const keyOf = (engine: string, model: string) => `speech-download:${engine}:${model}`;

export interface FetchOptions {
  intervalMs: number;
  /** Each figure of the download's progress, while the intent stands. */
  onMb?: (mb: number) => void;
  idleEnds?: boolean;
  touches?: readonly Touch[];
  done?: (end: DownloadState) => void;
  failed?: (err: unknown) => void;
}

/**
 * Starts the download of `model` and waits for it, as one intent of `acts`
 * keyed by the model: a second ask while it runs sends nothing (BUSY), and
 * once the intent is dropped (`acts.cancel`) its answer is not applied and
 * its wait stops.
 */
export function fetchSpeechModel(
  acts: Actions,
  model: string,
  engine: string,
  o: FetchOptions,
): Promise<Outcome<DownloadState>> {
  return acts.run(
    keyOf(engine, model),
    async (act) => {
      await startModelDownload(act, model, engine);
      return waitForDownload(model, engine, {
        intervalMs: o.intervalMs,
        onMb: (mb) => act() && o.onMb?.(mb),
        stopped: () => !act(),
        idleEnds: o.idleEnds,
      });
    },
    { touches: o.touches, done: o.done, failed: o.failed },
  );
}

/** The active speech model's download state, as the Recording & Storage section shows it. */
export class SpeechModel {
  state = $state<DownloadState>('unknown');
  /** What the status (or the wait it started) says went wrong. */
  #statusError = $state('');
  mb = $state<number | null>(null);
  engines = $state<SpeechEngine[]>([]);
  readonly #acts = new Actions();
  /** The status reads (and the wait a "downloading" answer starts). */
  #status = new NewestWins();
  #stopped = false;
  /** After a download: the status read again, unless the settings were left. */
  #reread: Touch = { guard: this.#status, read: () => (this.#stopped ? null : this.check()) };

  constructor(private readonly active: () => { engine: string; model: string; known: boolean }) {}

  async loadEngines(): Promise<void> {
    try {
      this.engines = (await readSpeechEngines()).engines;
    } catch {
      this.engines = [];
    }
  }

  /**
   * Why the active model cannot be had: the status's error, else the failure
   * of the download asked for here (kept by the action helper, so the status
   * read again after it does not wipe it), unless the model is there or coming.
   */
  get error(): string {
    if (this.#statusError) return this.#statusError;
    if (this.state === 'downloaded' || this.state === 'downloading') return '';
    const { engine, model } = this.active();
    return this.#acts.error(keyOf(engine, model)) ?? '';
  }

  /** Whether the active model's download, asked for here, is on its way (reactive). */
  get fetching(): boolean {
    const { engine, model } = this.active();
    return this.#acts.pending(keyOf(engine, model));
  }

  /** Stops the waits (leaving the settings); the download itself goes on. */
  stop(): void {
    this.#stopped = true;
    this.#status.drop();
    this.#acts.cancel(() => true);
  }

  /** Reads the active model's status; a download of another model is no longer shown. */
  async check(): Promise<void> {
    const { engine, model, known } = this.active();
    this.#stopped = false;
    this.#acts.cancel((k) => k !== keyOf(engine, model));
    const current = this.#status.begin();
    if (!known) return;
    // Its own wait shows the download asked for here.
    if (this.#acts.pending(keyOf(engine, model))) return;
    this.#statusError = '';
    if (engine === 'openai') {
      this.state = 'idle';
      return;
    }
    let a: DownloadStatus;
    try {
      a = await readModelDownload(model, engine);
    } catch {
      if (current()) this.state = 'unknown';
      return;
    }
    if (!current()) return;
    if (typeof a.downloaded_mb === 'number') this.mb = a.downloaded_mb;
    const next = downloadState(a);
    this.state = next.state;
    this.#statusError = next.error;
    if (next.state === 'downloading') void this.#wait(model, engine, current);
  }

  /** Fetches the active model: once per intent; the answer only while it is still the active one. */
  async download(): Promise<void> {
    const { engine, model } = this.active();
    if (this.#acts.pending(keyOf(engine, model))) return;
    this.state = 'downloading';
    this.#statusError = '';
    this.mb = null;
    await fetchSpeechModel(this.#acts, model, engine, {
      intervalMs: SPEECH_POLL_MS,
      // The wait ends once the status is no longer "downloading".
      idleEnds: true,
      onMb: (mb) => (this.mb = mb),
      touches: [this.#reread],
      done: (end) => (this.state = end),
      failed: () => (this.state = 'error'), // its text: `error`
    });
  }

  async #wait(model: string, engine: string, current: () => boolean): Promise<void> {
    try {
      const end = await waitForDownload(model, engine, {
        intervalMs: SPEECH_POLL_MS,
        onMb: (mb) => current() && (this.mb = mb),
        stopped: () => !current(),
        idleEnds: true,
      });
      if (current()) this.state = end;
    } catch (err) {
      if (!current()) return;
      this.state = 'error';
      this.#statusError = errorText(err);
    }
  }

  /** The download button's text. */
  get buttonText(): string {
    if (this.state === 'downloaded') return 'Downloaded ✓';
    if (this.state === 'downloading') {
      return this.mb !== null ? `Downloading… ${Math.round(this.mb)} MB` : 'Downloading…';
    }
    return this.state === 'error' ? 'Retry download' : 'Download now';
  }
}
