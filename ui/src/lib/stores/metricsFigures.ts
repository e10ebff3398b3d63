// The metrics panel's figures, from the backend's report, the sessions and
// the task store. Plain functions: each "—" case and the sparkline's shape
// are tested without a page.
import type { Metrics, SessionMeta } from '../api/metrics';
import type { Task } from '../api/tasks';
import { formatBytes, formatDurationShort } from '../format';

export const MAX_SAMPLES = 120;
export const MIB = 1024 * 1024;
const WORDS_PER_MINUTE = 40;

const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);

export interface Activity {
  sessions: string;
  meetingTime: string;
  avgLength: string;
  words: string;
  tasksPerSession: string;
  tasksPerHour: string;
  timeSaved: string;
}

const UNKNOWN: Activity = {
  sessions: '—',
  meetingTime: '—',
  avgLength: '—',
  words: '—',
  tasksPerSession: '—',
  tasksPerHour: '—',
  timeSaved: '—',
};

/** The activity figures; "—" where one cannot be computed (all of them without the sessions). */
export function activity(sessions: readonly SessionMeta[] | null, taskCount: number): Activity {
  if (sessions === null) return UNKNOWN;
  let seconds = 0;
  let words = 0;
  let timed = 0;
  let counted = 0;
  for (const s of sessions) {
    const d = num(s.meta?.duration_seconds);
    const w = num(s.meta?.words_total);
    if (d !== null && d >= 0) {
      seconds += d;
      timed += 1;
    }
    if (w !== null && w >= 0) {
      words += w;
      counted += 1;
    }
  }
  const n = sessions.length;
  const hours = seconds / 3600;
  return {
    sessions: String(n),
    meetingTime: timed ? formatDurationShort(seconds) : '—',
    avgLength: timed ? formatDurationShort(seconds / timed) : '—',
    words: counted ? words.toLocaleString() : '—',
    tasksPerSession: n ? (taskCount / n).toFixed(1) : '—',
    tasksPerHour: hours > 0 ? (taskCount / hours).toFixed(1) : '—',
    timeSaved: counted ? formatDurationShort((words / WORDS_PER_MINUTE) * 60) : '—',
  };
}

export interface Pipeline {
  pending: number;
  approved: number;
  executed: number;
  rejected: number;
}

/** Counted as the board shows them: failed tasks are approved ones; rejected ones are in the Trash. */
export function pipeline(tasks: readonly Task[], trash: readonly Task[]): Pipeline {
  const out: Pipeline = { pending: 0, approved: 0, executed: 0, rejected: 0 };
  for (const t of tasks) {
    if (t.status === 'pending') out.pending += 1;
    else if (t.status === 'approved' || t.status === 'failed') out.approved += 1;
    else if (t.status === 'executed') out.executed += 1;
  }
  const inTrash = new Set(trash.map((t) => t.id));
  out.rejected =
    inTrash.size + tasks.filter((t) => t.status === 'rejected' && !inTrash.has(t.id)).length;
  return out;
}

/** The app's memory in MiB (backend + UI + engine), or null when not above 0. */
export function memorySample(m: Metrics): number | null {
  const b = num(m.memory?.backend?.total_bytes) ?? num(m.memory?.backend?.peak_rss_bytes) ?? 0;
  const ui = num(m.memory?.ui?.bytes) ?? 0;
  const engine = num(m.engine?.memory_bytes) ?? 0;
  const total = (b + ui + engine) / MIB;
  return total > 0 ? total : null;
}

export function addSample(samples: readonly number[], sample: number | null): number[] {
  if (sample === null) return samples as number[];
  return [...samples, sample].slice(-MAX_SAMPLES);
}

/**
 * The sparkline's points in a 320 × 48 box: x from 4 to 316, y from 44 (the
 * smallest sample) up to 4 (the largest). Equal samples draw a flat line in
 * the middle. Fewer than two samples draw nothing.
 */
export function sparkline(samples: readonly number[]): string {
  if (samples.length < 2) return '';
  const min = Math.min(...samples);
  const max = Math.max(...samples);
  const span = max - min;
  const step = 312 / (samples.length - 1);
  return samples
    .map((s, i) => {
      const x = 4 + i * step;
      const y = span > 0 ? 44 - ((s - min) / span) * 40 : 24;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}

export function appTotalKind(m: Metrics): string {
  const metric = (m.memory?.metric ?? '').toLowerCase();
  const source = (m.memory?.source ?? '').toLowerCase();
  if (metric.includes('footprint') || source.includes('footprint')) return 'footprint';
  if (metric.includes('peak') || source.includes('peak')) return 'peak RSS';
  return 'RSS';
}

export type BarTone = 'primary' | 'warning' | 'destructive';

export function barTone(percent: number): BarTone {
  return percent >= 90 ? 'destructive' : percent >= 75 ? 'warning' : 'primary';
}

export function clampPercent(p: unknown): number {
  const n = num(p);
  return n === null ? 0 : Math.min(100, Math.max(0, n));
}

/** "13 GB / 16 GB (81%)"; without a reported percentage, no made-up "(0%)". */
export function systemMemoryText(
  mem:
    | {
        system_used_bytes?: number | null;
        system_total_bytes?: number | null;
        system_percent?: number | null;
      }
    | null
    | undefined,
): string {
  if (mem?.system_used_bytes == null || mem?.system_total_bytes == null) return 'n/a';
  const used = `${formatBytes(mem.system_used_bytes)} / ${formatBytes(mem.system_total_bytes)}`;
  return mem.system_percent == null ? used : `${used} (${Math.round(mem.system_percent)}%)`;
}
