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

/**
 * A count, a size or a time as a report may hold it: from 0 to the last
 * exact integer. Anything else is out of range and counts as unknown, so a
 * figure is never drawn negative or in exponent notation.
 */
export const amount = (x: unknown): number | null => {
  const n = num(x);
  return n !== null && n >= 0 && n <= Number.MAX_SAFE_INTEGER ? n : null;
};

/** A ratio with one decimal, or "—" past what reads as a number. */
const ratio = (x: number): string => (amount(x) === null ? '—' : x.toFixed(1));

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
    const d = amount(s.meta?.duration_seconds);
    const w = amount(s.meta?.words_total);
    if (d !== null) {
      seconds += d;
      timed += 1;
    }
    if (w !== null) {
      words += w;
      counted += 1;
    }
  }
  const n = sessions.length;
  const hours = seconds / 3600;
  // Sums past the range of exact integers are as unknown as their parts would be.
  const timeKnown = timed > 0 && amount(seconds) !== null;
  const wordsKnown = counted > 0 && amount(words) !== null;
  return {
    sessions: String(n),
    meetingTime: timeKnown ? formatDurationShort(seconds) : '—',
    avgLength: timeKnown ? formatDurationShort(seconds / timed) : '—',
    words: wordsKnown ? words.toLocaleString() : '—',
    tasksPerSession: n ? ratio(taskCount / n) : '—',
    tasksPerHour: timeKnown && hours > 0 ? ratio(taskCount / hours) : '—',
    timeSaved: wordsKnown ? formatDurationShort((words / WORDS_PER_MINUTE) * 60) : '—',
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
  const b =
    amount(m.memory?.backend?.total_bytes) ?? amount(m.memory?.backend?.peak_rss_bytes) ?? 0;
  const ui = amount(m.memory?.ui?.bytes) ?? 0;
  const engine = amount(m.engine?.memory_bytes) ?? 0;
  const total = (b + ui + engine) / MIB;
  return total > 0 ? total : null;
}

/**
 * The sum of the sizes given (absent ones count as 0); null when none is
 * given, or when one is given but out of range: a sum without it would
 * understate.
 */
export function sumOf(...parts: unknown[]): number | null {
  let total = 0;
  let given = 0;
  for (const p of parts) {
    if (p === null || p === undefined) continue;
    const n = amount(p);
    if (n === null) return null;
    total += n;
    given += 1;
  }
  return given ? total : null;
}

/** The backend's own memory: its total, else its peak RSS. */
export function backendBytes(m: Metrics | null | undefined): number | null | undefined {
  return m?.memory?.backend?.total_bytes ?? m?.memory?.backend?.peak_rss_bytes;
}

/** "App total": backend, UI process and engine. */
export function appTotalBytes(m: Metrics | null | undefined): number | null {
  const total = sumOf(backendBytes(m), m?.memory?.ui?.bytes, m?.engine?.memory_bytes);
  return total || null;
}

/** "App footprint": the app's saved data and install, plus the downloaded AI models. */
export function footprintBytes(m: Metrics | null | undefined): number | null {
  if (m?.disk?.app_total_bytes == null) return null;
  return sumOf(m.disk.app_total_bytes, m.engine?.models_bytes);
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

/** A percentage from 0 to 100, or null (unknown, or out of range). */
export function percentOf(p: unknown): number | null {
  const n = num(p);
  return n !== null && n >= 0 && n <= 100 ? n : null;
}

/**
 * "13 GB / 16 GB (81%)"; without a reported percentage, no made-up "(0%)";
 * one that could not be read (`percentUnread`) or is out of range: "(—)".
 */
export function systemMemoryText(
  mem:
    | {
        system_used_bytes?: number | null;
        system_total_bytes?: number | null;
        system_percent?: number | null;
      }
    | null
    | undefined,
  percentUnread = false,
): string {
  if (mem?.system_used_bytes == null || mem?.system_total_bytes == null) return 'n/a';
  const used = `${formatBytes(mem.system_used_bytes)} / ${formatBytes(mem.system_total_bytes)}`;
  if (mem.system_percent == null) return percentUnread ? `${used} (—)` : used;
  const p = percentOf(mem.system_percent);
  return p === null ? `${used} (—)` : `${used} (${Math.round(p)}%)`;
}
