// The page's own log: entries are buffered and sent to the backend in batches;
// when the backend cannot take them, each goes to the shell's fallback file.
// The request module logs its failures here, so this module does not import
// it: the request module hands over its sender (`setSender`) when it loads.
import { insideShell, invoke } from '../shell';

export type Level = 'info' | 'warn' | 'error';
export type Fields = Record<string, unknown>;

export interface LogEntry {
  event: string;
  level: Level;
  fields: Fields;
}

/** Sends one batch to the backend (POST "/diagnostics/log"). */
export type Sender = (entries: LogEntry[]) => Promise<unknown>;

export const FLUSH_AT = 50;
export const FLUSH_AFTER_MS = 3000;
export const FIELD_TEXT_MAX = 2000;

let buffer: LogEntry[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let installed = false;
let sender: Sender | null = null;

export function setSender(send: Sender): void {
  sender = send;
}

function cutText(text: string): string {
  if (text.length <= FIELD_TEXT_MAX) return text;
  const points = Array.from(text);
  return points.length <= FIELD_TEXT_MAX ? text : points.slice(0, FIELD_TEXT_MAX).join('') + '…';
}

/** Top-level texts are cut; anything that cannot become JSON becomes its text form. */
export function prepareFields(fields: Fields | null | undefined): Fields {
  const out: Fields = {};
  if (!fields || typeof fields !== 'object') return out;
  for (const [key, value] of Object.entries(fields)) {
    if (typeof value === 'string') {
      out[key] = cutText(value);
      continue;
    }
    try {
      JSON.stringify(value);
      out[key] = value;
    } catch {
      out[key] = cutText(String(value));
    }
  }
  return out;
}

export function log(event: string, fields: Fields = {}, level: Level = 'info'): void {
  buffer.push({ event, level, fields: prepareFields(fields) });
  if (buffer.length >= FLUSH_AT) {
    void flush();
  } else if (timer === null) {
    timer = setTimeout(() => {
      timer = null;
      void flush();
    }, FLUSH_AFTER_MS);
  }
}

export function logError(event: string, fields: Fields = {}): void {
  log(event, fields, 'error');
}

/** One line of the shell's front-end fallback file. */
export function fallbackLine(entry: LogEntry, now: Date = new Date()): string {
  return JSON.stringify({
    ts: now.toISOString(),
    level: entry.level,
    source: 'frontend',
    event: entry.event,
    fields: entry.fields,
  });
}

export async function flush(): Promise<void> {
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (buffer.length === 0) return;
  const entries = buffer;
  buffer = [];
  try {
    if (!sender) throw new Error('no backend sender');
    await sender(entries);
  } catch {
    if (!insideShell()) return;
    for (const entry of entries) {
      try {
        await invoke('append_frontend_log', { line: fallbackLine(entry) });
      } catch {
        return; // this entry and all that follow are dropped
      }
    }
  }
}

/** Entries not yet sent (tests). */
export function pendingEntries(): readonly LogEntry[] {
  return buffer;
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function installGlobalErrorHandlers(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener('error', (ev: ErrorEvent) => {
    const fields: Fields = { error: ev.message ? String(ev.message) : 'unknown' };
    if (ev.filename) fields.file = `${ev.filename}:${ev.lineno}:${ev.colno}`;
    if (ev.error instanceof Error && ev.error.stack) fields.stack = ev.error.stack;
    logError('window_error', fields);
  });
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    const reason: unknown = ev.reason;
    const fields: Fields =
      reason instanceof Error
        ? { error: reason.message, stack: reason.stack }
        : { error: textOf(reason) };
    logError('unhandled_rejection', fields);
  });
  target.document.addEventListener('visibilitychange', () => {
    if (target.document.visibilityState === 'hidden') void flush();
  });
}

/** Forgets the buffer, the timer and the installation (tests only). */
export function resetForTests(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  buffer = [];
  installed = false;
}
