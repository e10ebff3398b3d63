// The sessions screen: the list (kept between visits), the session shown,
// its transcript, renaming, trash, combine and split, speaker names, merged
// audio, the re-transcribe and speaker jobs (tracked per session for the
// page's life), the summary and the question thread.
import { Actions, type Touch } from '../api/actions.svelte';
import { errorText, JOB_TIMEOUT_TEXT } from '../api/backend';
import { NewestWins } from '../api/newest';
import {
  cancelAsk,
  clearThread,
  combineSessions,
  mergeAudio,
  readEngines,
  readSessions,
  readTranscript,
  renameSession,
  saveSpeakers,
  sessionJob,
  splitSession,
  trashSession,
  type AskEntry,
  type Engine,
  type Session,
  type Summary,
} from '../api/sessions';
import { parseTranscript, sessionTitle, speakerLabels, type TranscriptRow } from '../sessionsText';
import { confirmDialog } from './confirm.svelte';
import { ErrorLine } from './errorLine.svelte';
import { engine as llmEngine } from './engine.svelte';
import { player } from './player.svelte';

export const LONG_JOB_MS = 3_600_000;

export type JobKind = 'retranscribe' | 'diarize';
export interface JobRecord {
  kind: JobKind;
  status: 'running' | 'done' | 'error';
  progress: number;
  message: string;
  result?: Record<string, unknown>;
  error?: string;
}

/** A session's summary state: its last attempt failed, and how. */
export interface SummaryState {
  failed: boolean;
  error: string;
}

export interface PendingAsk {
  requestId: string;
  sessionId: string;
  question: string;
  all: boolean;
}

/** A job error as the user reads it: a time-out says the job may go on. */
export function jobFailureText(err: unknown): string {
  const text = errorText(err);
  return text === JOB_TIMEOUT_TEXT
    ? `${text} — it may still be running on the backend; check again later.`
    : text;
}

export function newRequestId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `ask-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

/** The message shown once a finished job's session is shown. */
export function jobDoneText(rec: JobRecord): string {
  if (rec.status === 'error') {
    return `${rec.kind === 'retranscribe' ? "Couldn't re-transcribe: " : "Couldn't separate speakers: "}${rec.error ?? ''}`;
  }
  const r = rec.result ?? {};
  if (rec.kind === 'retranscribe') {
    return `Re-transcribed — ${typeof r.turns === 'number' ? r.turns : 0} turns. Summary cleared; re-summarize if you want one.`;
  }
  const n = typeof r.speakers === 'number' ? r.speakers : 0;
  let text = `Found ${n} speaker${n === 1 ? '' : 's'}`;
  const sugg = r.suggestions;
  const k = sugg && typeof sugg === 'object' ? Object.keys(sugg).length : 0;
  if (k > 0) text += `, recognized ${k} from past sessions`;
  text += '. ';
  if (r.method === 'retranscribe') text += 'Transcript regenerated; ';
  return `${text}re-summarize if you want an updated summary.`;
}

class Sessions {
  // Replaced whole, never changed in place: no deep proxy over thousands of rows.
  list = $state.raw<Session[]>([]);
  /** The list was read at least once: only then is an empty one "no sessions". */
  listed = $state(false);
  storage = $state<{ total_bytes?: number | null; audio_bytes?: number | null } | null>(null);
  engines = $state<Engine[]>([]);
  enginesError = $state('');
  selected = $state<string[]>([]);
  mergeAudioOnCombine = $state(true);
  combining = $state(false);

  currentId = $state<string | null>(null);
  rows = $state<TranscriptRow[]>([]);
  transcriptNote = $state('');
  message = $state('');
  /** The screen's error line; an action's next success clears its own failure. */
  readonly errors = new ErrorLine();

  get error(): string {
    return this.errors.text;
  }

  set error(text: string) {
    this.errors.set(text);
  }
  names = $state<Record<string, string>>({});
  savingNames = $state(false);
  mergingAudio = $state(false);

  engineId = $state('');
  model = $state('');
  alsoRetranscribe = $state(false);
  diarizeYou = $state(false);
  numSpeakers = $state(0);
  jobs = $state<Record<string, JobRecord>>({});

  /** Per session: a summary's failure belongs to the session it was asked for. */
  summaries = $state<Record<string, SummaryState>>({});
  question = $state('');
  askAll = $state(false);
  pending = $state<PendingAsk | null>(null);
  askError = $state('');

  #enginesLoaded = false;
  #opening = new NewestWins();
  #listing = new NewestWins();
  readonly acts = new Actions();
  /** The list, to read again after a change to it. */
  readonly #list: Touch = { guard: this.#listing, read: () => this.reload() };

  /** The list as a read that a change made elsewhere touches (a restored backup). */
  get listTouch(): Touch {
    return this.#list;
  }

  get summaryBusy(): boolean {
    return this.currentId !== null && this.acts.pending(`summarize:${this.currentId}`);
  }

  get summaryFailed(): boolean {
    return (this.currentId !== null && this.summaries[this.currentId]?.failed) || false;
  }

  get summaryError(): string {
    return (this.currentId !== null && this.summaries[this.currentId]?.error) || '';
  }

  get current(): Session | null {
    return this.list.find((s) => s.id === this.currentId) ?? null;
  }

  get labels(): string[] {
    return speakerLabels(this.rows);
  }

  /** Opening the screen: the kept list at once, then a fresh one. */
  async openScreen(): Promise<void> {
    void this.reload();
    if (!this.#enginesLoaded) {
      this.#enginesLoaded = true;
      void this.loadEngines();
    }
  }

  async reload(): Promise<void> {
    try {
      const answer = await this.#listing.run(() => readSessions());
      if (typeof answer === 'symbol') return;
      this.list = answer.sessions;
      this.listed = true;
      this.storage = answer.storage ?? null;
      const ids = new Set(this.list.map((s) => s.id));
      this.selected = this.selected.filter((id) => ids.has(id));
    } catch {
      // the list stays as it was
    }
  }

  async loadEngines(): Promise<void> {
    try {
      this.engines = (await readEngines()).filter((e) => e.id !== 'openai');
      this.enginesError = '';
      const pick =
        this.engines.find((e) => e.id === 'parakeet' && e.available) ??
        this.engines.find((e) => e.available);
      this.chooseEngine(pick?.id ?? 'whisper');
    } catch (err) {
      this.enginesError = `Couldn't load transcription engines: ${errorText(err)}`;
      this.#enginesLoaded = false;
      if (!this.engineId) this.engineId = 'whisper';
    }
  }

  chooseEngine(id: string): void {
    this.engineId = id;
    const e = this.engines.find((x) => x.id === id);
    if (e?.default_model) this.model = e.default_model;
  }

  // --- opening a session ----------------------------------------------------

  async open(id: string): Promise<void> {
    const current = this.#opening.begin();
    this.currentId = id;
    this.message = '';
    this.error = '';
    this.askError = '';
    this.rows = [];
    this.transcriptNote = '';
    const s = this.list.find((x) => x.id === id);
    this.names = Object.fromEntries(
      Object.entries(s?.speaker_names ?? {}).filter(
        (e): e is [string, string] => typeof e[1] === 'string',
      ),
    );
    if (!s?.transcript) {
      this.transcriptNote = 'No transcript was saved for this session.';
    } else {
      try {
        const text = await readTranscript(id);
        if (!current()) return;
        this.rows = parseTranscript(text);
        if (this.rows.length === 0) this.transcriptNote = '(empty transcript)';
      } catch (err) {
        if (!current()) return;
        this.transcriptNote = `Couldn't load transcript: ${errorText(err)}`;
      }
    }
    if (current()) this.#consumeJob(id);
  }

  close(): void {
    this.#opening.drop();
    this.currentId = null;
    this.rows = [];
  }

  playRecording(): void {
    const s = this.current;
    if (!s) return;
    player.speakerNames = { ...this.names };
    void player.load(s.id, sessionTitle(s));
  }

  // --- list actions ---------------------------------------------------------

  async rename(id: string, label: string): Promise<void> {
    await this.acts.run(`rename:${id}`, () => renameSession(id, label.trim()), {
      touches: [this.#list],
      done: (saved) => {
        this.list = this.list.map((s) => (s.id === id ? { ...s, label: saved } : s));
        this.errors.ok('rename');
      },
      failed: (err) => this.errors.fail('rename', `Couldn't rename session: ${errorText(err)}`),
    });
  }

  async moveToTrash(id: string): Promise<void> {
    const ok = await confirmDialog.confirmed({
      title: 'Move this session to Trash?',
      body: 'The transcript and the recording files of this session move to the Trash. You can restore them from there; they are removed for good after the retention period. Tasks and notes extracted from it are kept.',
      confirmLabel: 'Move to Trash',
    });
    if (!ok) return;
    await this.acts.run(`trash:${id}`, () => trashSession(id), {
      touches: [this.#list],
      done: () => {
        this.selected = this.selected.filter((x) => x !== id);
        if (this.currentId === id) this.close();
        if (player.sessionId === id) player.clear();
        this.errors.ok('delete');
      },
      failed: (err) => this.errors.fail('delete', `Couldn't delete: ${errorText(err)}`),
    });
  }

  toggleSelected(id: string, on: boolean): void {
    this.selected = on
      ? [...new Set([...this.selected, id])]
      : this.selected.filter((x) => x !== id);
  }

  async combine(): Promise<void> {
    const n = this.selected.length;
    if (n < 2 || this.combining) return;
    const ok = await confirmDialog.confirmed({
      title: `Combine ${n} sessions?`,
      body: 'The transcripts are appended in time order into the earliest session. Audio is joined per track (or kept as numbered blocks), any summary is cleared, and this cannot be undone.',
      confirmLabel: 'Combine',
    });
    if (!ok) return;
    this.combining = true;
    try {
      const id = await this.#listing.change(() =>
        combineSessions(this.selected, this.mergeAudioOnCombine),
      );
      this.selected = [];
      this.mergeAudioOnCombine = true;
      await this.reload();
      await this.open(id);
      this.errors.ok('combine');
    } catch (err) {
      this.errors.fail('combine', `Couldn't combine: ${errorText(err)}`);
    } finally {
      this.combining = false;
    }
  }

  // --- session actions ------------------------------------------------------

  async split(row: TranscriptRow): Promise<void> {
    const id = this.currentId;
    const at = row.seconds;
    if (!id || at === null) return;
    const ok = await confirmDialog.confirmed({
      title: 'Split into two sessions here?',
      body: `Everything from ${row.time} on becomes a new session (for a second meeting recorded without a stop).`,
      confirmLabel: 'Split here',
    });
    if (!ok) return;
    try {
      const audioSplit = await this.#listing.change(() => splitSession(id, at));
      await this.reload();
      await this.open(id);
      this.message = `Split into two sessions${audioSplit ? '' : ' (transcript only — audio left on the first)'}. The second half is now its own saved session.`;
      this.errors.ok('split');
    } catch (err) {
      this.errors.fail('split', `Couldn't split: ${errorText(err)}`);
    }
  }

  async saveNames(): Promise<void> {
    const id = this.currentId;
    if (!id || this.savingNames) return;
    this.savingNames = true;
    try {
      const names = Object.fromEntries(this.labels.map((l) => [l, (this.names[l] ?? '').trim()]));
      const saved = await saveSpeakers(id, names);
      const clean = Object.fromEntries(
        Object.entries(saved).filter((e): e is [string, string] => typeof e[1] === 'string'),
      );
      if (player.sessionId === id) player.speakerNames = clean;
      this.message = 'Speaker names saved.';
      this.errors.ok('names');
      void this.reload();
    } catch (err) {
      this.errors.fail('names', `Couldn't save speaker names: ${errorText(err)}`);
    } finally {
      this.savingNames = false;
    }
  }

  async mergeAudio(): Promise<void> {
    const id = this.currentId;
    if (!id || this.mergingAudio) return;
    this.mergingAudio = true;
    try {
      await mergeAudio(id);
      this.errors.ok('merge');
      await this.reload();
    } catch (err) {
      this.errors.fail('merge', `Couldn't merge audio: ${errorText(err)}`);
    } finally {
      this.mergingAudio = false;
    }
  }

  jobFor(id: string | null): JobRecord | null {
    return id ? (this.jobs[id] ?? null) : null;
  }

  async retranscribe(): Promise<void> {
    const id = this.currentId;
    const model = this.model.trim();
    if (!id || !model || this.jobFor(id)?.status === 'running') return;
    const labelled = this.labels.length > 0;
    const summary = !!this.current?.summary;
    // Re-transcribing clears the summary, and the speaker separation: ask first.
    if (labelled || summary) {
      const body = [
        labelled
          ? 'Speaker separation is removed: the new transcript labels only You and Others.'
          : '',
        summary ? 'The saved summary is cleared.' : '',
        'You can separate speakers and summarize again afterwards.',
      ]
        .filter(Boolean)
        .join(' ');
      const ok = await confirmDialog.confirmed({
        title: 'Re-transcribe this session?',
        body,
        confirmLabel: 'Re-transcribe anyway',
      });
      if (!ok) return;
    }
    await this.#track(
      id,
      'retranscribe',
      { engine: this.engineId, model },
      'Re-transcribing… this can take a while on a long session.',
      'Re-transcribing…',
    );
  }

  async diarize(): Promise<void> {
    const id = this.currentId;
    if (!id || this.jobFor(id)?.status === 'running') return;
    const n = Math.min(20, Math.max(0, Math.round(Number(this.numSpeakers) || 0)));
    const body = {
      retranscribe: this.alsoRetranscribe,
      diarization_engine: 'local',
      diarize_you: this.diarizeYou,
      num_speakers: n,
      engine: this.engineId,
      model: this.model.trim(),
    };
    const running = this.alsoRetranscribe
      ? 'Separating speakers (with re-transcription)… can take several minutes.'
      : 'Separating speakers… on-device.';
    await this.#track(id, 'diarize', body, running, 'Separating speakers…');
  }

  /** One job per session; the record outlives the screen and is reported once. */
  async #track(
    id: string,
    kind: JobKind,
    body: unknown,
    running: string,
    progressText: string,
  ): Promise<void> {
    if (this.jobs[id]?.status === 'running') return;
    this.jobs[id] = { kind, status: 'running', progress: -1, message: running };
    try {
      const result = await sessionJob(id, kind, body, {
        timeoutMs: LONG_JOB_MS,
        onProgress: (p) => {
          const rec = this.jobs[id];
          if (rec) {
            rec.progress = p;
            rec.message = `${progressText} ${Math.round(p * 100)}%`;
          }
        },
      });
      this.jobs[id] = { kind, status: 'done', progress: 1, message: '', result };
      player.reloadWaveformFor(id);
    } catch (err) {
      this.jobs[id] = {
        kind,
        status: 'error',
        progress: -1,
        message: '',
        error: jobFailureText(err),
      };
    }
    if (this.currentId === id) {
      await this.reload();
      if (this.currentId === id) await this.open(id);
    }
  }

  #consumeJob(id: string): void {
    const rec = this.jobs[id];
    if (!rec || rec.status === 'running') return;
    delete this.jobs[id];
    if (rec.status === 'done') {
      this.message = jobDoneText(rec);
      void this.reload();
    } else {
      this.error = jobDoneText(rec);
    }
  }

  // --- summary --------------------------------------------------------------

  async summarize(): Promise<void> {
    const id = this.currentId;
    if (!id) return;
    const key = `summarize:${id}`;
    if (!this.acts.pending(key)) this.summaries[id] = { failed: this.summaryFailed, error: '' };
    await this.acts.run(key, () => sessionJob(id, 'summarize', undefined), {
      touches: [this.#list],
      done: (answer) => {
        this.summaries[id] = { failed: false, error: '' };
        if (answer.summary && typeof answer.summary === 'object') {
          const summary = answer.summary as Summary;
          this.list = this.list.map((s) => (s.id === id ? { ...s, summary } : s));
        }
      },
      failed: (err) => {
        const error = llmEngine.noteLlmError(err)
          ? ''
          : `Couldn't summarize: ${jobFailureText(err)}`;
        this.summaries[id] = { failed: true, error };
      },
    });
  }

  // --- questions ------------------------------------------------------------

  async ask(): Promise<void> {
    const id = this.currentId;
    const question = this.question.trim();
    if (!id || !question || this.pending) return;
    this.question = '';
    this.askError = '';
    const mine: PendingAsk = {
      requestId: newRequestId(),
      sessionId: id,
      question,
      all: this.askAll,
    };
    this.pending = mine;
    try {
      const answer = await sessionJob(id, 'ask', {
        question,
        scope: mine.all ? 'all' : 'session',
        request_id: mine.requestId,
      });
      if (this.pending?.requestId !== mine.requestId) return; // stopped, or another question
      this.pending = null;
      const entry = answer.entry as AskEntry | undefined;
      if (entry && typeof entry === 'object' && this.currentId === id) {
        this.list = this.list.map((s) =>
          s.id === id ? { ...s, ask: [...(s.ask ?? []), entry] } : s,
        );
      }
      void this.reload();
    } catch (err) {
      if (this.pending?.requestId !== mine.requestId) return;
      this.pending = null;
      if (!llmEngine.noteLlmError(err)) this.askError = `Couldn't answer: ${jobFailureText(err)}`;
      if (this.question === '') this.question = question;
    }
  }

  stopAnswering(): void {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    if (this.question === '') this.question = p.question;
    cancelAsk(p.requestId).catch(() => {});
  }

  async clearThread(): Promise<void> {
    const id = this.currentId;
    if (!id) return;
    const ok = await confirmDialog.confirmed({
      title: 'Clear this thread?',
      body: 'Removes all questions and answers saved with this session. The transcript and summary are kept.',
      confirmLabel: 'Clear',
    });
    if (!ok) return;
    try {
      await clearThread(id);
      this.list = this.list.map((s) => (s.id === id ? { ...s, ask: [] } : s));
    } catch (err) {
      this.askError = `Couldn't clear the thread: ${errorText(err)}`;
    }
    void this.reload();
  }
}

export const sessions = new Sessions();
