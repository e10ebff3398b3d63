// Formatting shared by every screen.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(value: number | null | undefined): string {
  // A size below zero or past exact integers (8 PiB) is no size this app has: unknown.
  if (value === null || value === undefined || !Number.isFinite(value)) return '—';
  if (value < 0 || value > Number.MAX_SAFE_INTEGER) return '—';
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const text = n < 10 && unit > 0 ? n.toFixed(1) : Math.round(n).toString();
  return `${text} ${UNITS[unit]}`;
}

/** Minutes:seconds; minutes are not limited to 59. */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

/** "42s", "5m", "1h 3m". */
export function formatDurationShort(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, seconds) : 0;
  if (s < 60) return `${Math.round(s)}s`;
  const minutes = Math.round(s / 60);
  const h = Math.floor(minutes / 60);
  return h >= 1 ? `${h}h ${minutes % 60}m` : `${minutes}m`;
}

export function formatDate(text: string | null | undefined, fallback = ''): string {
  if (typeof text !== 'string' || text === '') return fallback;
  const t = Date.parse(text);
  return Number.isNaN(t) ? fallback : new Date(t).toLocaleString();
}

export interface Piece {
  text: string;
  marked: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

/** Cuts `text` into marked and unmarked pieces; white space in a phrase matches any run. */
export function markPhrases(text: string, phrases: readonly string[]): Piece[] {
  const parts = phrases
    .map((p) => (typeof p === 'string' ? p.trim() : ''))
    .filter((p) => p !== '')
    .map((p) => p.split(/\s+/).map(escapeRegExp).join('\\s+'));
  if (parts.length === 0 || text === '') return text === '' ? [] : [{ text, marked: false }];
  const re = new RegExp(parts.join('|'), 'giu');
  const pieces: Piece[] = [];
  let last = 0;
  for (const m of text.matchAll(re)) {
    const start = m.index ?? 0;
    if (m[0] === '') continue;
    if (start > last) pieces.push({ text: text.slice(last, start), marked: false });
    pieces.push({ text: m[0], marked: true });
    last = start + m[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), marked: false });
  return pieces;
}
