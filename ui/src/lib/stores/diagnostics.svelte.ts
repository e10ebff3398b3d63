// Diagnostics: the backend's diagnostics settings, the feed of recent events,
// the log bundle, the crash prompt and the feedback dialog.
import { insideShell, invoke, listen } from '../shell';
import {
  exportBundle as backendBundle,
  readDiagnosticsConfig,
  readFeed,
  setVerboseSession,
  writeDiagnosticsConfig,
  type FeedEntry,
} from '../api/diagnostics';
import { NewestWins } from '../api/newest';
import { Actions, type Act } from '../api/actions.svelte';
import { errorText } from '../api/backend';
import { SettingsGroup } from './settingsGroup.svelte';
import type { DiagnosticsWrite } from '../api/diagnostics';
import { mailLink, openExternal } from '../external';

export type FeedbackKind = 'bug' | 'feedback';

/** Where a bundle export was asked for: its status is shown there only. */
export type ExportPlace = 'settings' | 'recovery' | 'crash' | 'feedback';

export type { FeedEntry };

export const TIME_LOCAL_KEY = 'diagnostics.logTimeLocal.v1';
export const FEED_LIMIT = 300;
export const FEED_REFRESH_MS = 2500;

export const ATTACH_LINE = 'Please attach the log bundle that was just revealed:';
export const NOT_LOADED_TEXT = 'the diagnostics settings did not load';
export const dontAskFailedText = (reason: string) =>
  `Couldn't save “Don't ask again”: ${reason}. Untick it to close, or try again.`;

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

interface DiagnosticsForm {
  usageStatsEnabled: boolean;
  crashPromptEnabled: boolean;
  verbose: boolean;
  retentionDays: number;
}

/**
 * The diagnostics settings as a settings group: its own edit clock (a switch
 * flipped while the settings are read keeps its flip), its writes in order
 * (the last flip wins), and nothing written before a read succeeded (the
 * values held then are defaults: writing them would wipe the user's consent,
 * verbose logging and retention).
 */
class DiagnosticsSettings extends SettingsGroup<DiagnosticsWrite> {
  form = $state<DiagnosticsForm>({
    usageStatsEnabled: false,
    crashPromptEnabled: true,
    verbose: false,
    retentionDays: 14,
  });
  consentedAt = $state<string | null>(null);
  logsDir = $state('');
  /** Why the last read failed, as it came. */
  failure: unknown = null;

  protected get writeKey(): string {
    return 'diagnostics.config';
  }

  protected async read(): Promise<(keep: ReadonlySet<string>) => void> {
    let cfg;
    try {
      cfg = await readDiagnosticsConfig();
    } catch (err) {
      this.failure = err;
      throw err;
    }
    return (keep) => {
      const next: DiagnosticsForm = {
        usageStatsEnabled: cfg.usage_stats_enabled,
        crashPromptEnabled: cfg.crash_prompt_enabled,
        verbose: cfg.verbose,
        retentionDays: cfg.retention_days > 0 ? cfg.retention_days : 14,
      };
      for (const name of keep) {
        const k = name as keyof DiagnosticsForm;
        (next as unknown as Record<string, unknown>)[k] = this.form[k];
      }
      this.form = next;
      this.consentedAt = cfg.consented_at;
      this.logsDir = cfg.logs_dir;
    };
  }

  protected fields(): Record<string, unknown> {
    return { ...this.form };
  }

  protected outgoing(): DiagnosticsWrite {
    const days = Number(this.form.retentionDays);
    return {
      usage_stats_enabled: this.form.usageStatsEnabled,
      crash_prompt_enabled: this.form.crashPromptEnabled,
      verbose: this.form.verbose,
      retention_days: Number.isFinite(days) && days > 0 ? days : 14,
    };
  }

  protected async send(act: Act, body: DiagnosticsWrite): Promise<unknown> {
    const answer = await writeDiagnosticsConfig(act, body);
    // The consent's date follows the last write only.
    if (act() && 'consented_at' in answer) this.consentedAt = answer.consented_at ?? null;
    return answer;
  }
}

class Diagnostics {
  readonly config = new DiagnosticsSettings();

  get usageStatsEnabled(): boolean {
    return this.config.form.usageStatsEnabled;
  }
  set usageStatsEnabled(on: boolean) {
    this.config.form.usageStatsEnabled = on;
  }
  get crashPromptEnabled(): boolean {
    return this.config.form.crashPromptEnabled;
  }
  set crashPromptEnabled(on: boolean) {
    this.config.form.crashPromptEnabled = on;
  }
  get verbose(): boolean {
    return this.config.form.verbose;
  }
  set verbose(on: boolean) {
    this.config.form.verbose = on;
  }
  get retentionDays(): number {
    return this.config.form.retentionDays;
  }
  set retentionDays(days: number) {
    this.config.form.retentionDays = days;
  }
  get consentedAt(): string | null {
    return this.config.consentedAt;
  }
  get logsDir(): string {
    return this.config.logsDir;
  }
  get loaded(): boolean {
    return this.config.loaded;
  }
  /** Why the last save of the settings failed (until the next save). */
  get saveError(): string {
    const text = this.config.writeError;
    return text ? `Couldn't save these settings: ${text}` : '';
  }
  /** Why the settings are not loaded; while set, nothing here is written. */
  get loadError(): string {
    return this.config.loadError;
  }

  entries = $state<FeedEntry[]>([]);
  levelFilter = $state('');
  sourceFilter = $state('');
  search = $state('');
  feedError = $state('');
  timeLocal = $state(false);

  /** Per place that asked: its export's progress, path or failure. */
  exportStatus = $state<Record<ExportPlace, string>>({
    settings: '',
    recovery: '',
    crash: '',
    feedback: '',
  });
  lastBundlePath = $state('');

  crashOpen = $state(false);
  crashKind = $state('');
  crashVerboseNextSession = $state(true);
  crashDontAskAgain = $state(false);

  feedbackOpen = $state(false);
  feedbackKind = $state<FeedbackKind>('bug');
  feedbackIncludeLogs = $state(true);
  feedbackStatus = $state('');

  /** Exports per place, the crash prompt's "Export & email…", the feedback's send. */
  readonly acts = new Actions();

  crashSaveError = $state('');

  #watching = false;
  #feedGuard = new NewestWins();

  get crashBusy(): boolean {
    return this.acts.pending('crash-share');
  }

  get feedbackBusy(): boolean {
    return this.acts.pending('feedback-send');
  }

  /** True while the export asked for at `place` runs. */
  exporting(place: ExportPlace): boolean {
    return this.acts.pending(`export:${place}`);
  }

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

  /** Rejects with the read's failure when the settings did not load. */
  async load(): Promise<void> {
    this.config.failure = null;
    await this.config.load();
    if (!this.config.loaded) throw this.config.failure ?? new Error(NOT_LOADED_TEXT);
  }

  /**
   * Writes every key (behind a write on its way; a value overtaken by a newer
   * one is never sent), so it refuses until a load succeeded.
   */
  async save(): Promise<void> {
    if (!this.loaded) throw new Error(NOT_LOADED_TEXT);
    await this.config.save();
  }

  /** A background read: silent, and only the newest answer counts. */
  async refreshFeed(): Promise<void> {
    const current = this.#feedGuard.begin();
    try {
      const entries = await readFeed({
        limit: FEED_LIMIT,
        level: this.levelFilter,
        source: this.sourceFilter,
        q: this.search.trim(),
      });
      if (!current()) return;
      this.entries = entries;
      this.feedError = '';
    } catch (err) {
      if (!current()) return;
      this.feedError = `Couldn't load logs: ${errorText(err)}`;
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

  /**
   * Builds the log bundle for `place`; yields its path, or null: the failure
   * is in `exportStatus[place]`, or the export there was already running, or
   * the place went away meanwhile (`leave`).
   */
  async exportBundle(place: ExportPlace): Promise<string | null> {
    const key = `export:${place}`;
    if (this.acts.pending(key)) return null;
    this.exportStatus[place] = 'Building bundle…';
    const out = await this.acts.run(key, (act) => this.#buildBundle(act), {
      done: (path) => {
        this.lastBundlePath = path;
        this.exportStatus[place] = `Saved to ${path}`;
        void this.reveal(path);
      },
      failed: (err) => (this.exportStatus[place] = `Export failed: ${errorText(err)}`),
    });
    return typeof out === 'string' ? out : null;
  }

  /** The screen or dialog at `place` went away: a late export answer is not shown there. */
  leave(place: ExportPlace): void {
    this.acts.cancel(`export:${place}`);
    this.exportStatus[place] = '';
  }

  async #buildBundle(act: Act): Promise<string> {
    try {
      return await backendBundle(act);
    } catch {
      if (!insideShell()) throw new Error('no backend');
      const p = await invoke<unknown>('export_diagnostics_bundle');
      if (typeof p !== 'string' || p === '') throw new Error('the shell gave no bundle path');
      return p;
    }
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
      await listen('backend-restored', () => this.#closeCrash());
    } catch {
      // without events the prompt only shows the start-up state
    }
  }

  /**
   * "Don't ask again" is saved first, after loading the settings when they
   * have not loaded yet; when either fails the prompt stays open and says so.
   * Then the prompt closes, the verbose session is asked for and the crash
   * acknowledged (failures of those are ignored).
   */
  async crashDismiss(): Promise<void> {
    if (this.crashDontAskAgain && this.crashPromptEnabled) {
      this.crashSaveError = '';
      try {
        if (!this.loaded) await this.load();
        this.crashPromptEnabled = false;
        await this.save();
      } catch (err) {
        if (this.loaded) this.crashPromptEnabled = true;
        const message = errorText(err);
        const reason = this.loaded ? message : `${NOT_LOADED_TEXT} (${message})`;
        this.crashSaveError = dontAskFailedText(reason);
        return;
      }
    }
    this.crashSaveError = '';
    this.#closeCrash();
    if (this.crashVerboseNextSession) {
      this.acts.run('verbose-session', (act) => setVerboseSession(act, true)).catch(() => {});
    }
    if (insideShell()) invoke('acknowledge_crash').catch(() => {});
  }

  /** The prompt closed: an export or e-mail it asked for is dropped. */
  #closeCrash(): void {
    this.crashOpen = false;
    this.acts.cancel('crash-share');
    this.leave('crash');
  }

  /** Exports, opens the e-mail and dismisses; on a failure the prompt stays with its text. */
  async crashExportAndShare(): Promise<void> {
    await this.acts.run('crash-share', async (stands) => {
      const path = await this.exportBundle('crash');
      if (!path || !stands()) return;
      const kind = this.crashKind || 'unknown';
      const body =
        `The app crashed (${kind}).\n\n${ATTACH_LINE}\n${path}\n\n` +
        'What I was doing when it happened:\n';
      try {
        await openExternal(mailLink('Crash report', body));
      } catch (err) {
        if (stands()) {
          this.exportStatus.crash = `Saved to ${path}. Couldn't open your mail app: ${errorText(err)}`;
        }
        return;
      }
      if (stands()) await this.crashDismiss();
    });
  }

  openFeedback(kind: FeedbackKind = 'bug'): void {
    this.feedbackKind = kind;
    this.feedbackIncludeLogs = kind === 'bug';
    this.feedbackStatus = '';
    this.feedbackOpen = true;
  }

  /** The dialog closed: a bundle or e-mail it asked for is dropped. */
  closeFeedback(): void {
    this.feedbackOpen = false;
    this.acts.cancel('feedback-send');
    this.leave('feedback');
  }

  async sendFeedback(text: string): Promise<void> {
    if (text.trim() === '') return;
    await this.acts.run('feedback-send', async (stands) => {
      const bug = this.feedbackKind === 'bug';
      let attachment = '';
      if (bug && this.feedbackIncludeLogs) {
        this.feedbackStatus = 'Building log bundle…';
        const path = await this.exportBundle('feedback');
        if (!stands()) return;
        if (!path) {
          // Say so and stay: the user asked for the logs to go with the report.
          this.feedbackStatus = `${this.exportStatus.feedback} — untick the log bundle to send without it.`;
          return;
        }
        attachment = `\n\n${ATTACH_LINE}\n${path}`;
      }
      const body = `${bug ? 'What happened / what I expected:' : 'Feedback:'}\n${text}${attachment}\n`;
      try {
        await openExternal(mailLink(bug ? 'Bug report' : 'Feedback', body));
      } catch (err) {
        if (stands()) this.feedbackStatus = `Couldn't open your mail app: ${errorText(err)}`;
        return;
      }
      if (!stands()) return;
      this.feedbackStatus = '';
      this.closeFeedback();
    });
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
