// The metrics panel: the backend's report and the sessions, read every 3 s
// while the panel is open, and the app's memory over the last 120 reads.
import { readMetrics, readSessionFigures, type Metrics, type SessionMeta } from '../api/metrics';
import { NewestWins, STALE } from '../api/newest';
import { addSample, memorySample } from './metricsFigures';
import { tasks } from './tasks.svelte';

export const METRICS_REFRESH_MS = 3000;

export class MetricsPanel {
  metrics = $state.raw<Metrics | null>(null);
  /** Null until `/sessions` answered while the panel is open: its figures are then "—". */
  sessions = $state.raw<SessionMeta[] | null>(null);
  samples = $state.raw<number[]>([]);
  #timer: ReturnType<typeof setInterval> | null = null;
  /** Reads overlap when an answer takes longer than the period: only the newest counts. */
  #metricsReads = new NewestWins();
  #sessionReads = new NewestWins();

  async load(): Promise<void> {
    await Promise.all([
      this.#metricsReads
        .run(readMetrics)
        .then((m) => {
          if (m === STALE) return;
          this.metrics = m;
          this.samples = addSample(this.samples, memorySample(m));
        })
        .catch(() => {}),
      this.#sessionReads
        .run(readSessionFigures)
        .then((s) => {
          if (s !== STALE) this.sessions = s;
        })
        .catch(() => {}),
    ]);
  }

  open(): void {
    this.close();
    this.samples = [];
    this.sessions = null;
    void this.load();
    // The pipeline counts the Trash too.
    void tasks.loadTrash().catch(() => {});
    this.#timer = setInterval(() => void this.load(), METRICS_REFRESH_MS);
  }

  close(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    this.#metricsReads.drop();
    this.#sessionReads.drop();
  }
}

export const metricsPanel = new MetricsPanel();
