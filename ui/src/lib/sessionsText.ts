// What the sessions screen computes from the backend's data: date groups,
// titles, tags, the statistics line, transcript parsing, speaker colours and
// the waveform's geometry. Plain functions, tested as tables.
import type { Session } from './api/sessions';
import { formatDuration } from './format';

export const GROUPS = [
  'Today',
  'Yesterday',
  'This week',
  'Last week',
  'This month',
  'Last month',
  'Older',
] as const;
export type GroupName = (typeof GROUPS)[number];

const DAY = 86_400_000;

/** The local time written at the start of an id ("20250102-030405…"), or null. */
export function idTime(id: string): Date | null {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/.exec(id);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  return date.getMonth() === mo - 1 && date.getDate() === d ? date : null;
}

export function startOf(session: Pick<Session, 'id' | 'started_at'>): Date | null {
  if (session.started_at) {
    const t = Date.parse(session.started_at);
    if (!Number.isNaN(t)) return new Date(t);
  }
  return idTime(session.id);
}

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function groupOf(start: Date | null, now: Date): GroupName {
  if (!start) return 'Older';
  const today = midnight(now);
  const t = start.getTime();
  if (t >= today) return 'Today';
  if (t >= today - DAY) return 'Yesterday';
  // Weeks begin on the most recent Sunday.
  const week = today - now.getDay() * DAY;
  if (t >= week) return 'This week';
  if (t >= week - 7 * DAY) return 'Last week';
  const month = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
  if (t >= month) return 'This month';
  if (t >= new Date(now.getFullYear(), now.getMonth() - 1, 1).getTime()) return 'Last month';
  return 'Older';
}

export function groupSessions<T extends Pick<Session, 'id' | 'started_at'>>(
  sessions: readonly T[],
  now: Date,
): Array<{ name: GroupName; sessions: T[] }> {
  const by = new Map<GroupName, T[]>();
  for (const s of sessions) {
    const g = groupOf(startOf(s), now);
    if (!by.has(g)) by.set(g, []);
    by.get(g)!.push(s);
  }
  return GROUPS.filter((g) => by.has(g)).map((name) => ({ name, sessions: by.get(name)! }));
}

export function sessionTitle(s: Pick<Session, 'id' | 'label' | 'meeting' | 'started_at'>): string {
  if (s.label) return s.label;
  if (s.meeting) return s.meeting;
  if (s.started_at) {
    const t = Date.parse(s.started_at);
    if (!Number.isNaN(t)) return new Date(t).toLocaleString();
  }
  return s.id;
}

export function sessionTags(s: Session): string {
  const tags: string[] = [];
  const turns = s.meta?.turns?.total;
  if (typeof turns === 'number' && turns > 0) tags.push(`${turns} turns`);
  if (s.transcript) tags.push('transcript');
  if (s.summary) tags.push('summary');
  if (s.audio && s.audio.length) tags.push('recording');
  if (s.combined_from) tags.push('combined');
  return tags.length ? tags.join(' · ') : 'empty';
}

export function statsLine(s: Session): string {
  const parts: string[] = [];
  const turns = s.meta?.turns;
  parts.push(`${typeof turns?.total === 'number' ? turns.total : 0} turns`);
  const by = turns?.by_speaker ?? {};
  const speakers = (['You', 'Others', 'unlabeled'] as const)
    .filter((k) => typeof by[k] === 'number')
    .map((k) => `${k} ${by[k] as number}`);
  if (speakers.length) parts.push(speakers.join(' · '));
  if (typeof s.meta?.duration_seconds === 'number')
    parts.push(formatDuration(s.meta.duration_seconds));
  if (typeof s.meta?.words_total === 'number') parts.push(`${s.meta.words_total} words`);
  return parts.join('   •   ');
}

export interface TranscriptRow {
  time: string | null;
  seconds: number | null;
  speaker: string | null;
  text: string;
}

const ROW = /^\[(\d{2}):(\d{2}):(\d{2})\]\s+(?:(You|Others|Speaker \d+):\s+)?(.*)$/;

export function parseTranscript(text: string): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  for (const raw of text.split(/\r?\n/)) {
    if (raw.trim() === '') continue;
    const m = ROW.exec(raw);
    if (!m) {
      rows.push({ time: null, seconds: null, speaker: null, text: raw });
      continue;
    }
    const [h, mi, s] = [m[1], m[2], m[3]].map(Number);
    rows.push({
      time: `${m[1]}:${m[2]}:${m[3]}`,
      seconds: h * 3600 + mi * 60 + s,
      speaker: m[4] ?? null,
      text: m[5],
    });
  }
  return rows;
}

export const HUES = [38, 150, 275, 0, 190, 330, 95, 255, 60, 215];

export function hueAt(position: number): number {
  return position < HUES.length ? HUES[position] : (position * 137.508) % 360;
}

/** "You" in the primary colour; the others a hue each, by first appearance. */
export function speakerColors(rows: readonly TranscriptRow[]): Map<string, string> {
  const out = new Map<string, string>();
  let n = 0;
  for (const r of rows) {
    if (!r.speaker || out.has(r.speaker)) continue;
    if (r.speaker === 'You') out.set('You', 'var(--color-primary)');
    else out.set(r.speaker, `hsl(${hueAt(n++)} 70% 62%)`);
  }
  return out;
}

/** The speaker column's width in characters: the longest name, 3 to 16, plus one. */
export function speakerWidth(names: readonly string[]): number {
  const longest = names.reduce((m, n) => Math.max(m, [...n].length), 0);
  return Math.min(16, Math.max(3, longest)) + 1;
}

export function speakerLabels(rows: readonly TranscriptRow[]): string[] {
  const seen = new Set<string>();
  for (const r of rows) if (r.speaker && /^Speaker \d+$/.test(r.speaker)) seen.add(r.speaker);
  return [...seen];
}

/** The lane colour of a waveform lane. */
export function laneColor(lane: { id?: string | number; speaker?: string | null }): string {
  if (String(lane.id ?? '').toLowerCase() === 'you') return '#60a5fa';
  const m = /^Speaker (\d+)$/.exec(lane.speaker ?? '');
  if (m) return `hsl(${HUES[Math.max(0, Number(m[1]) - 1) % 10]} 70% 62%)`;
  return `hsl(${HUES[0]} 70% 62%)`;
}

export const LANE_W = 1200;
export const LANE_H = 48;

/** One vertical stroke per peak, as an SVG path. */
export function lanePath(peaks: readonly number[]): string {
  const n = peaks.length;
  if (!n) return '';
  const parts: string[] = [];
  peaks.forEach((p, i) => {
    const r = 21 * Math.sqrt(Math.min(1, Math.max(0, p)));
    const x = ((i + 0.5) * LANE_W) / n;
    parts.push(`M${x.toFixed(2)} ${(24 - r).toFixed(2)}V${(24 + r).toFixed(2)}`);
  });
  return parts.join('');
}

export const TIMING_CAPTIONS: Record<string, string> = {
  transcript:
    'Approximate speaker timing from transcript timestamps. Separate speakers with “Also re-transcribe” to save detailed activity ranges.',
  diarization: 'Speaker activity from diarization. Overlapping voices share the recorded audio.',
};
export const TIMING_OTHER = 'Source-track waveforms, not individual speaker identification.';

/** The seek target for a key, or null when the key does not seek. */
export function seekFor(
  key: string,
  shift: boolean,
  current: number,
  duration: number,
): number | null {
  const step = shift ? 30 : 5;
  let t: number;
  if (key === 'ArrowRight') t = current + step;
  else if (key === 'ArrowLeft') t = current - step;
  else if (key === 'Home') t = 0;
  else if (key === 'End') t = duration;
  else return null;
  return Math.min(Math.max(0, t), Number.isFinite(duration) ? duration : t);
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}
