// The sessions screen: the list (kept between visits), the session shown,
// its transcript, renaming, trash, combine and split, speaker names, merged
// audio, the re-transcribe and speaker jobs (tracked per session for the
// page's life), the summary and the question thread.
import { Actions, STALE, type Touch } from '../api/actions.svelte';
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

/**
 * The outcomes a session shows while it is open (under `${op}:${id}`); they
 * are forgotten when the user leaves it, so each is reported once.
 */
/** A failure shown under its key needs nothing more done. */
const shownUnderKey = () => {};

const SHOWN_ONCE = ['split', 'speakers', 'merge', 'job', 'ask', 'clear'] as const;

/** What an action on a session left to show. */
export interface Outcome {
  key: string;
  error?: string;
  message?: string;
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
  /** Names typed for a session and on their way (the last one shows until it is answered). */
  typedLabels = $state<Record<string, string>>({});

  currentId = $state<string | null>(null);
  rows = $state<TranscriptRow[]>([]);
  transcriptNote = $state('');
  names = $state<Record<string, string>>({});

  engineId = $state('');
  model = $state('');
  alsoRetranscribe = $state(false);
  diarizeYou = $state(false);
  numSpeakers = $state(0);
  /** The progress of each session's running job (its outcome is the helper's, `job:${id}`). */
  jobs = $state<Record<string, JobRecord>>({});

  /** Per session: the question field, and the question being answered. */
  drafts = $state<Record<string, string>>({});
  asking = $state<Record<string, PendingAsk>>({});
  askAll = $state(false);

  #enginesLoaded = false;
  #opening = new NewestWins();
  #listing = new NewestWins();
  /** Every action of the screen; outcomes are kept by item, e.g. `speakers:${id}`. */
  readonly acts = new Actions();
  /** The list, to read again after a change to it. */
  readonly #list: Touch = { guard: this.#listing, read: () => this.reload() };

  /** The list as a read that a change made elsewhere touches (a restored backup). */
  get listTouch(): Touch {
    return this.#list;
  }

  #on(op: string): string {
    return `${op}:${this.currentId ?? ''}`;
  }

  get summaryBusy(): boolean {
    return this.currentId !== null && this.acts.pending(this.#on('summarize'));
  }

  /** The last summary of the session shown failed (its text may be empty: the banner took it). */
  get summaryFailed(): boolean {
    return this.currentId !== null && this.acts.error(this.#on('summarize')) !== undefined;
  }

  get summaryError(): string {
    return (this.currentId !== null && this.acts.error(this.#on('summarize'))) || '';
  }

  get current(): Session | null {
    return this.list.find((s) => s.id === this.currentId) ?? null;
  }

  get labels(): string[] {
    return speakerLabels(this.rows);
  }

  /** The session's title, with a name typed for it and still on its way. */
  titleOf(s: Session): string {
    const typed = this.typedLabels[s.id];
    return typed !== undefined && typed !== '' ? typed : sessionTitle(s);
  }

  /** What the actions on the session shown left to show (its split, names, merge, job, …). */
  get outcomes(): Outcome[] {
    if (this.currentId === null) return [];
    return ['split', 'speakers', 'merge', 'job']
      .map((op) => this.#on(op))
      .map((key) => ({ key, error: this.acts.error(key), message: this.acts.message(key) }))
      .filter((o) => o.error || o.message);
  }

  get savingNames(): boolean {
    return this.currentId !== null && this.acts.pending(this.#on('speakers'));
  }

  get mergingAudio(): boolean {
    return this.currentId !== null && this.acts.pending(this.#on('merge'));
  }

  get splitting(): boolean {
    return this.currentId !== null && this.acts.pending(this.#on('split'));
  }

  get combining(): boolean {
    return this.acts.pending('combine');
  }

  /** The question field of the session shown. */
  get question(): string {
    return this.currentId === null ? '' : (this.drafts[this.currentId] ?? '');
  }

  set question(text: string) {
    if (this.currentId !== null) this.drafts[this.currentId] = text;
  }

  /** The question of the session shown that is being answered. */
  get pending(): PendingAsk | null {
    const id = this.currentId;
    return id !== null && this.acts.pending(`ask:${id}`) ? (this.asking[id] ?? null) : null;
  }

  get askError(): string {
    return (
      (this.currentId !== null &&
        (this.acts.error(this.#on('ask')) || this.acts.error(this.#on('clear')))) ||
      ''
    );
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

  /** Shows the session (again, to refresh it, when it is the one shown). */
  async open(id: string): Promise<void> {
    const current = this.#opening.begin();
    if (this.currentId !== id) this.#leave();
    this.currentId = id;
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
      return;
    }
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

  close(): void {
    this.#opening.drop();
    this.#leave();
    this.currentId = null;
    this.rows = [];
  }

  /** The session shown is left: what its actions reported was seen. */
  #leave(): void {
    const id = this.currentId;
    if (id === null) return;
    const keys = new Set<string>(SHOWN_ONCE.map((op) => `${op}:${id}`));
    this.acts.dismiss((key) => keys.has(key));
  }

  /** A change to session `id` ended: its view is read again only if it is still shown. */
  async #refresh(id: string): Promise<void> {
    if (this.currentId === id) await this.open(id);
  }

  playRecording(): void {
    const s = this.current;
    if (!s) return;
    player.speakerNames = { ...this.names };
    void player.load(s.id, sessionTitle(s));
  }

  // --- list actions ---------------------------------------------------------

  /** A typed name: queued behind one on its way, the last one wins. */
  async rename(id: string, label: string): Promise<void> {
    const typed = label.trim();
    this.typedLabels[id] = typed;
    const outcome = await this.acts.write(
      `rename:${id}`,
      typed,
      (act, value) => renameSession(act, id, value),
      {
        touches: [this.#list],
        done: (saved) => {
          this.list = this.list.map((s) => (s.id === id ? { ...s, label: saved } : s));
        },
        failText: (text) => `Couldn't rename session: ${text}`,
        failed: shownUnderKey,
      },
    );
    // A newer name is on its way: it shows until its own answer.
    if (outcome !== STALE) delete this.typedLabels[id];
  }

  async moveToTrash(id: string): Promise<void> {
    if (this.acts.pending(`trash:${id}`)) return;
    const ok = await confirmDialog.confirmed({
      title: 'Move this session to Trash?',
      body: 'The transcript and the recording files of this session move to the Trash. You can restore them from there; they are removed for good after the retention period. Tasks and notes extracted from it are kept.',
      confirmLabel: 'Move to Trash',
    });
    if (!ok) return;
    await this.acts.run(`trash:${id}`, (act) => trashSession(act, id), {
      touches: [this.#list],
      // Gone from the list at once: the re-read after may fail.
      done: () => {
        this.list = this.list.filter((x) => x.id !== id);
        this.selected = this.selected.filter((x) => x !== id);
        if (this.currentId === id) this.close();
        if (player.sessionId === id) player.clear();
      },
      failText: (text) => `Couldn't delete: ${text}`,
      failed: shownUnderKey,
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
    const ids = [...this.selected];
    const merge = this.mergeAudioOnCombine;
    const from = this.currentId;
    const combined = await this.acts.run('combine', (act) => combineSessions(act, ids, merge), {
      touches: [this.#list],
      done: (into) => {
        // The others went into it: gone from the list at once (the re-read after may fail).
        this.list = this.list.filter((x) => x.id === into || !ids.includes(x.id));
        this.selected = [];
        this.mergeAudioOnCombine = true;
      },
      failText: (text) => `Couldn't combine: ${text}`,
      failed: shownUnderKey,
    });
    // The combined session opens, unless the user went to another meanwhile.
    if (typeof combined === 'string' && this.currentId === from) await this.open(combined);
  }

  // --- session actions ------------------------------------------------------

  async split(row: TranscriptRow): Promise<void> {
    const id = this.currentId;
    const at = row.seconds;
    if (!id || at === null || this.acts.pending(`split:${id}`)) return;
    const ok = await confirmDialog.confirmed({
      title: 'Split into two sessions here?',
      body: `Everything from ${row.time} on becomes a new session (for a second meeting recorded without a stop).`,
      confirmLabel: 'Split here',
    });
    if (!ok) return;
    const split = await this.acts.run(`split:${id}`, (act) => splitSession(act, id, at), {
      touches: [this.#list],
      message: (audioSplit) =>
        `Split into two sessions${audioSplit ? '' : ' (transcript only — audio left on the first)'}. The second half is now its own saved session.`,
      failText: (text) => `Couldn't split: ${text}`,
      failed: shownUnderKey,
    });
    if (typeof split === 'boolean') await this.#refresh(id);
  }

  async saveNames(): Promise<void> {
    const id = this.currentId;
    if (!id) return;
    const names = Object.fromEntries(this.labels.map((l) => [l, (this.names[l] ?? '').trim()]));
    await this.acts.run(`speakers:${id}`, (act) => saveSpeakers(act, id, names), {
      touches: [this.#list],
      done: (saved) => {
        const clean = Object.fromEntries(
          Object.entries(saved).filter((e): e is [string, string] => typeof e[1] === 'string'),
        );
        if (player.sessionId === id) player.speakerNames = clean;
      },
      message: 'Speaker names saved.',
      failText: (text) => `Couldn't save speaker names: ${text}`,
      failed: shownUnderKey,
    });
  }

  async mergeAudio(): Promise<void> {
    const id = this.currentId;
    if (!id) return;
    await this.acts.run(`merge:${id}`, (act) => mergeAudio(act, id), {
      touches: [this.#list],
      failText: (text) => `Couldn't merge audio: ${text}`,
      failed: shownUnderKey,
    });
  }

  /** The running job of session `id`, with its progress. */
  jobFor(id: string | null): JobRecord | null {
    return id && this.acts.pending(`job:${id}`) ? (this.jobs[id] ?? null) : null;
  }

  async retranscribe(): Promise<void> {
    const id = this.currentId;
    const model = this.model.trim();
    if (!id || !model || this.jobFor(id)) return;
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
    if (!id || this.jobFor(id)) return;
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

  /**
   * One job per session; it outlives the screen. Its outcome is kept under
   * `job:${id}` and shown while that session is shown, until it is left. A
   * job runs for minutes and its change lands at its end: the list is read
   * again after it, and reads meanwhile are not held back as stale.
   */
  async #track(
    id: string,
    kind: JobKind,
    body: unknown,
    running: string,
    progressText: string,
  ): Promise<void> {
    const key = `job:${id}`;
    if (this.acts.pending(key)) return;
    this.jobs[id] = { kind, status: 'running', progress: -1, message: running };
    const record = this.jobs[id]; // the state's own (proxied) record, to know it again
    try {
      const result = await this.acts.run(
        key,
        (act) =>
          sessionJob(act, id, kind, body, {
            timeoutMs: LONG_JOB_MS,
            onProgress: (p) => {
              const rec = this.jobs[id];
              if (rec) {
                rec.progress = p;
                rec.message = `${progressText} ${Math.round(p * 100)}%`;
              }
            },
          }),
        {
          done: () => player.reloadWaveformFor(id),
          message: (result) =>
            jobDoneText({ kind, status: 'done', progress: 1, message: '', result }),
          failText: (_text, err) =>
            jobDoneText({
              kind,
              status: 'error',
              progress: -1,
              message: '',
              error: jobFailureText(err),
            }),
          failed: shownUnderKey,
        },
      );
      await this.reload();
      if (result !== STALE && typeof result === 'object') await this.#refresh(id);
    } finally {
      if (this.jobs[id] === record) delete this.jobs[id];
    }
  }

  // --- summary --------------------------------------------------------------

  async summarize(): Promise<void> {
    const id = this.currentId;
    if (!id) return;
    const key = `summarize:${id}`;
    if (this.acts.pending(key)) return;
    await this.acts.run(key, (act) => sessionJob(act, id, 'summarize', undefined), {
      done: (answer) => {
        if (answer.summary && typeof answer.summary === 'object') {
          const summary = answer.summary as Summary;
          this.list = this.list.map((s) => (s.id === id ? { ...s, summary } : s));
        }
      },
      // The model banner takes what it knows; the button still offers a retry.
      failText: (_text, err) =>
        llmEngine.noteLlmError(err) ? '' : `Couldn't summarize: ${jobFailureText(err)}`,
      failed: shownUnderKey,
    });
    await this.reload(); // a job: its change lands at its end
  }

  // --- questions ------------------------------------------------------------

  async ask(): Promise<void> {
    const id = this.currentId;
    const question = this.question.trim();
    if (!id || !question || this.acts.pending(`ask:${id}`)) return;
    this.drafts[id] = '';
    const mine: PendingAsk = {
      requestId: newRequestId(),
      sessionId: id,
      question,
      all: this.askAll,
    };
    this.asking[id] = mine;
    try {
      await this.acts.run(
        `ask:${id}`,
        (act) =>
          sessionJob(act, id, 'ask', {
            question,
            scope: mine.all ? 'all' : 'session',
            request_id: mine.requestId,
          }),
        {
          done: (answer) => {
            const entry = answer.entry as AskEntry | undefined;
            if (entry && typeof entry === 'object') {
              this.list = this.list.map((s) =>
                s.id === id ? { ...s, ask: [...(s.ask ?? []), entry] } : s,
              );
            }
          },
          failText: (_text, err) =>
            llmEngine.noteLlmError(err) ? '' : `Couldn't answer: ${jobFailureText(err)}`,
          // Back into its own session's field, when that is empty.
          failed: () => {
            if ((this.drafts[id] ?? '') === '') this.drafts[id] = question;
          },
        },
      );
    } finally {
      if (this.asking[id]?.requestId === mine.requestId) delete this.asking[id];
    }
    await this.reload(); // a job: its change lands at its end
  }

  stopAnswering(): void {
    const id = this.currentId;
    const p = this.pending;
    if (id === null || !p) return;
    // The answer that may still come is dropped.
    this.acts.cancel(`ask:${id}`);
    delete this.asking[id];
    if (this.question === '') this.question = p.question;
    void this.acts.run(`ask-cancel:${p.requestId}`, (act) => cancelAsk(act, p.requestId), {
      failed: () => {},
    });
  }

  get clearing(): boolean {
    return this.currentId !== null && this.acts.pending(this.#on('clear'));
  }

  async clearThread(): Promise<void> {
    const id = this.currentId;
    if (!id || this.acts.pending(`clear:${id}`)) return;
    const ok = await confirmDialog.confirmed({
      title: 'Clear this thread?',
      body: 'Removes all questions and answers saved with this session. The transcript and summary are kept.',
      confirmLabel: 'Clear',
    });
    if (!ok) return;
    await this.acts.run(`clear:${id}`, (act) => clearThread(act, id), {
      touches: [this.#list],
      done: () => {
        this.list = this.list.map((s) => (s.id === id ? { ...s, ask: [] } : s));
      },
      failText: (text) => `Couldn't clear the thread: ${text}`,
      failed: shownUnderKey,
    });
  }
}

export const sessions = new Sessions();
