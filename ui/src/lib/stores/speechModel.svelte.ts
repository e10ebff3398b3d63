// The speech model's download: whether the active model is on this computer,
// fetching it, and the wait for it (which always ends).
import { errorText } from '../api/backend';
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

export class SpeechModel {
  state = $state<DownloadState>('unknown');
  error = $state('');
  mb = $state<number | null>(null);
  engines = $state<SpeechEngine[]>([]);
  #run = 0;

  constructor(private readonly active: () => { engine: string; model: string; known: boolean }) {}

  async loadEngines(): Promise<void> {
    try {
      this.engines = (await readSpeechEngines()).engines;
    } catch {
      this.engines = [];
    }
  }

  /** Stops the wait (leaving the settings); the download itself goes on. */
  stop(): void {
    this.#run++;
  }

  async check(): Promise<void> {
    const { engine, model, known } = this.active();
    const run = ++this.#run;
    if (!known) return;
    this.error = '';
    if (engine === 'openai') {
      this.state = 'idle';
      return;
    }
    let a: DownloadStatus;
    try {
      a = await readModelDownload(model, engine);
    } catch {
      if (run === this.#run) this.state = 'unknown';
      return;
    }
    if (run !== this.#run) return;
    if (typeof a.downloaded_mb === 'number') this.mb = a.downloaded_mb;
    const next = downloadState(a);
    this.state = next.state;
    this.error = next.error;
    if (next.state === 'downloading') void this.#wait(model, engine, run);
  }

  async download(): Promise<void> {
    const { engine, model } = this.active();
    const run = ++this.#run;
    this.state = 'downloading';
    this.error = '';
    this.mb = null;
    try {
      await startModelDownload(model, engine);
    } catch (err) {
      this.state = 'error';
      this.error = errorText(err);
      return;
    }
    await this.#wait(model, engine, run);
  }

  async #wait(model: string, engine: string, run: number): Promise<void> {
    try {
      // The wait ends once the status is no longer "downloading".
      const end = await waitForDownload(model, engine, {
        intervalMs: SPEECH_POLL_MS,
        onMb: (mb) => run === this.#run && (this.mb = mb),
        stopped: () => run !== this.#run,
        idleEnds: true,
      });
      if (run === this.#run) this.state = end;
    } catch (err) {
      if (run !== this.#run) return;
      this.state = 'error';
      this.error = errorText(err);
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
