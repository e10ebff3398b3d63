// Diagnostics: the backend's diagnostics settings, the feed of recent events,
// the log bundle, the crash prompt and the feedback dialog.
import { insideShell, invoke, listen, toError } from '../shell';
import { request } from '../api/backend';
import { mailLink, openExternal } from '../external';

export type FeedbackKind = 'bug' | 'feedback';

export interface FeedEntry {
  ts?: string;
  level?: string;
  source?: string;
  event?: string;
  fields?: unknown;
}

export const TIME_LOCAL_KEY = 'diagnostics.logTimeLocal.v1';
export const FEED_LIMIT = 300;
export const FEED_REFRESH_MS = 2500;

export const ATTACH_LINE = 'Please attach the log bundle that was just revealed:';

function readTimeLocal(): boolean {
  try {
    return JSON.parse(localStorage.getItem(TIME_LOCAL_KEY) ?? 'false') === true;
  } catch {
    return false;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

class Diagnostics {
  usageStatsEnabled = $state(false);
  crashPromptEnabled = $state(true);
  verbose = $state(false);
  retentionDays = $state<number>(14);
  consentedAt = $state<string | null>(null);
  logsDir = $state('');
  loaded = $state(false);

  entries = $state<FeedEntry[]>([]);
  levelFilter = $state('');
  sourceFilter = $state('');
  search = $state('');
  feedError = $state('');
  timeLocal = $state(false);

  exportStatus = $state('');
  lastBundlePath = $state('');

  crashOpen = $state(false);
  crashKind = $state('');
  crashVerboseNextSession = $state(true);
  crashDontAskAgain = $state(false);
  crashBusy = $state(false);

  feedbackOpen = $state(false);
  feedbackKind = $state<FeedbackKind>('bug');
  feedbackIncludeLogs = $state(true);
  feedbackStatus = $state('');
  feedbackBusy = $state(false);

  #watching = false;
  #feedSeq = 0;

  constructor() {
    if (typeof localStorage !== 'undefined') this.timeLocal = readTimeLocal();
  }

  setTimeLocal(value: boolean): void {
    this.timeLocal = value;
    try {
      localStorage.setItem(TIME_LOCAL_KEY, JSON.stringify(value));
    } catch {
      // storage may be unavailable; the choice then lasts for this page
    }
  }

  async load(): Promise<void> {
    const cfg = await request<unknown>('/config/diagnostics');
    if (!isObject(cfg)) throw new Error('unexpected diagnostics configuration');
    this.usageStatsEnabled = cfg.usage_stats_enabled === true;
    this.crashPromptEnabled = cfg.crash_prompt_enabled !== false;
    this.verbose = cfg.verbose === true;
    this.retentionDays =
      typeof cfg.retention_days === 'number' && cfg.retention_days > 0 ? cfg.retention_days : 14;
    this.consentedAt = typeof cfg.consented_at === 'string' ? cfg.consented_at : null;
    this.logsDir = typeof cfg.logs_dir === 'string' ? cfg.logs_dir : '';
    this.loaded = true;
  }

  async save(): Promise<void> {
    const days = Number(this.retentionDays);
    const answer = await request<unknown>('/config/diagnostics', {
      method: 'PUT',
      body: {
        usage_stats_enabled: this.usageStatsEnabled,
        crash_prompt_enabled: this.crashPromptEnabled,
        verbose: this.verbose,
        retention_days: Number.isFinite(days) && days > 0 ? days : 14,
      },
    });
    if (isObject(answer) && 'consented_at' in answer) {
      this.consentedAt = typeof answer.consented_at === 'string' ? answer.consented_at : null;
    }
  }

  feedPath(): string {
    let path = `/diagnostics/logs?limit=${FEED_LIMIT}`;
    if (this.levelFilter) path += `&level=${encodeURIComponent(this.levelFilter)}`;
    if (this.sourceFilter) path += `&source=${encodeURIComponent(this.sourceFilter)}`;
    const q = this.search.trim();
    if (q) path += `&q=${encodeURIComponent(q)}`;
    return path;
  }

  /** A background read: silent, and only the newest answer counts. */
  async refreshFeed(): Promise<void> {
    const seq = ++this.#feedSeq;
    try {
      const answer = await request<unknown>(this.feedPath(), { silent: true });
      if (seq !== this.#feedSeq) return;
      const list = isObject(answer) ? answer.entries : undefined;
      if (!Array.isArray(list)) throw new Error('unexpected answer');
      this.entries = list.filter(isObject) as FeedEntry[];
      this.feedError = '';
    } catch (err) {
      if (seq !== this.#feedSeq) return;
      this.feedError = `Couldn't load logs: ${toError(err).message}`;
    }
  }

  async reveal(path: string): Promise<void> {
    if (!insideShell() || !path) return;
    try {
      await invoke('reveal_path', { path });
    } catch {
      // nothing to tell the user: the path is shown beside the button
    }
  }

  openLogsFolder(): Promise<void> {
    return this.logsDir ? this.reveal(this.logsDir) : Promise.resolve();
  }

  /** Builds the log bundle; yields its path, or null with the failure in `exportStatus`. */
  async exportBundle(): Promise<string | null> {
    this.exportStatus = 'Building bundle…';
    let path: string;
    try {
      const answer = await request<unknown>('/diagnostics/export', { method: 'POST' });
      const p = isObject(answer) ? answer.path : undefined;
      if (typeof p !== 'string' || p === '') throw new Error('the backend gave no bundle path');
      path = p;
    } catch {
      try {
        if (!insideShell()) throw new Error('no backend');
        const p = await invoke<unknown>('export_diagnostics_bundle');
        if (typeof p !== 'string' || p === '') throw new Error('the shell gave no bundle path');
        path = p;
      } catch (err) {
        this.exportStatus = `Export failed: ${toError(err).message}`;
        return null;
      }
    }
    this.lastBundlePath = path;
    this.exportStatus = `Saved to ${path}`;
    void this.reveal(path);
    return path;
  }

  async initCrashWatch(): Promise<void> {
    if (!insideShell() || this.#watching) return;
    this.#watching = true;
    try {
      await this.load();
    } catch {
      // the initial values stand: crash prompts stay enabled
    }
    try {
      const state = await invoke<unknown>('crash_state');
      if (isObject(state) && state.crashed === true && this.crashPromptEnabled) {
        this.crashKind = typeof state.last_kind === 'string' ? state.last_kind : '';
        this.crashOpen = true;
      }
    } catch {
      // no crash state, no prompt
    }
    try {
      await listen('sidecar-died', () => {
        if (!this.crashPromptEnabled) return;
        this.crashKind = 'sidecar_died';
        this.crashOpen = true;
      });
      await listen('backend-restored', () => {
        this.crashOpen = false;
      });
    } catch {
      // without events the prompt only shows the start-up state
    }
  }

  crashDismiss(): void {
    this.crashOpen = false;
    if (this.crashVerboseNextSession) {
      request('/diagnostics/verbose-session', { method: 'POST', body: { enabled: true } }).catch(
        () => {},
      );
    }
    if (this.crashDontAskAgain) {
      this.crashPromptEnabled = false;
      this.save().catch(() => {});
    }
    if (insideShell()) invoke('acknowledge_crash').catch(() => {});
  }

  /** Exports, opens the e-mail and dismisses; on a failure the prompt stays with its text. */
  async crashExportAndShare(): Promise<void> {
    if (this.crashBusy) return;
    this.crashBusy = true;
    try {
      const path = await this.exportBundle();
      if (!path) return;
      const kind = this.crashKind || 'unknown';
      const body =
        `The app crashed (${kind}).\n\n${ATTACH_LINE}\n${path}\n\n` +
        'What I was doing when it happened:\n';
      try {
        await openExternal(mailLink('Crash report', body));
      } catch (err) {
        this.exportStatus = `Saved to ${path}. Couldn't open your mail app: ${toError(err).message}`;
        return;
      }
      this.crashDismiss();
    } finally {
      this.crashBusy = false;
    }
  }

  openFeedback(kind: FeedbackKind = 'bug'): void {
    this.feedbackKind = kind;
    this.feedbackIncludeLogs = kind === 'bug';
    this.feedbackStatus = '';
    this.feedbackOpen = true;
  }

  async sendFeedback(text: string): Promise<void> {
    if (this.feedbackBusy || text.trim() === '') return;
    this.feedbackBusy = true;
    try {
      const bug = this.feedbackKind === 'bug';
      let attachment = '';
      if (bug && this.feedbackIncludeLogs) {
        this.feedbackStatus = 'Building log bundle…';
        const path = await this.exportBundle();
        if (!path) {
          // Say so and stay: the user asked for the logs to go with the report.
          this.feedbackStatus = `${this.exportStatus} — untick the log bundle to send without it.`;
          return;
        }
        attachment = `\n\n${ATTACH_LINE}\n${path}`;
      }
      const body = `${bug ? 'What happened / what I expected:' : 'Feedback:'}\n${text}${attachment}\n`;
      try {
        await openExternal(mailLink(bug ? 'Bug report' : 'Feedback', body));
      } catch (err) {
        this.feedbackStatus = `Couldn't open your mail app: ${toError(err).message}`;
        return;
      }
      this.feedbackStatus = '';
      this.feedbackOpen = false;
    } finally {
      this.feedbackBusy = false;
    }
  }
}

export const diagnostics = new Diagnostics();

/** Local time zone's short name, or "local". */
export function zoneName(now: Date = new Date()): string {
  try {
    const part = new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' })
      .formatToParts(now)
      .find((p) => p.type === 'timeZoneName');
    return part?.value || 'local';
  } catch {
    return 'local';
  }
}

const two = (n: number) => String(n).padStart(2, '0');

/** "HH:MM:SS.mmm" of an entry, in UTC or local time; "??" without a time. */
export function entryTime(ts: unknown, local: boolean): string {
  if (typeof ts !== 'string' || ts === '') return '??';
  if (!local) return ts.slice(11, 23);
  const t = new Date(ts);
  if (Number.isNaN(t.getTime())) return '??';
  return (
    `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.` +
    String(t.getMilliseconds()).padStart(3, '0')
  );
}

export const FIELDS_MAX = 160;

/** Compact JSON of the fields, cut to 160 characters plus "…". */
export function entryFields(fields: unknown): string {
  if (fields === undefined || fields === null) return '';
  if (isObject(fields) && Object.keys(fields).length === 0) return '';
  let text: string;
  try {
    text = JSON.stringify(fields) ?? '';
  } catch {
    text = String(fields);
  }
  return text.length > FIELDS_MAX ? `${text.slice(0, FIELDS_MAX)}…` : text;
}
