// The task board's store: the tasks and the trash, status changes, edits,
// execution with its sign-in and retry, and the review of a tool call's
// arguments (the schema-driven form, lookups, saving). The board, the card
// and the dialogs only read this store and call its operations.
import { SvelteMap } from 'svelte/reactivity';
import {
  clearTrash,
  deleteTask,
  executeTask,
  patchTask,
  prepareArgs,
  readMcpConfig,
  readTasks,
  readToolSchema,
  readTrash,
  searchFieldOptions as searchOptions,
  setTaskStatus,
  type FieldOption,
  type Lookup,
  type Task,
  type ToolSchema,
} from '../api/tasks';
import { errorText } from '../api/backend';
import { AnswerError, dropped } from '../api/schema';
import { NewestWins, STALE } from '../api/newest';
import { Actions, BUSY, FAILED, type Outcome, type Touch } from '../api/actions.svelte';
import { PollError, type PollClock } from '../api/poll';
import { log } from '../log/frontendLog';
import { mcpSignIns, type SignInTexts } from './mcpSignIn.svelte';
import { destructive } from './confirm.svelte';
import { ErrorLine } from './errorLine.svelte';
import {
  argsToText,
  buildArgs,
  hasProperties,
  keptLabels,
  lookupContext,
  missingFields,
  parseArgs,
  seedForm,
  type FormField,
} from './toolArgs';
import {
  COLUMNS,
  columnTasks,
  emptyTrashTitle,
  hardDeleteTitle,
  loadSort,
  reuseUnchanged,
  saveSort,
  type ColumnId,
  type ColumnSort,
} from './taskBoard';

export type { Task };

export const TASK_REFRESH_MS = 5000;
export const LOOKUP_DEBOUNCE_MS = 350;

const SIGN_IN_TEXTS: SignInTexts = {
  notStarted: (error) => `Could not start sign-in: ${error || 'unknown error'}`,
  denied: (error) => `Sign-in failed: ${error || 'authorization failed'}`,
  timedOut: 'Timed out waiting for the browser sign-in.',
  failed: (err) => (err instanceof PollError ? err.message : `Sign-in failed: ${errorText(err)}`),
  lost: (_n, last) => `Sign-in failed: ${last}`,
  maxFailures: 5,
};

export const STALE_REVIEW_TEXT =
  'This to-do was changed while you were reviewing it. Save again to replace the newer version, or Cancel to keep it.';

export interface Review {
  seq: number;
  task: Task;
  tool: string;
  serverId: string;
  argsText: string;
  missing: string[];
  unverified: string[];
  lookups: Lookup[];
  schema: ToolSchema | null;
  labels: Record<string, string>;
  error: string;
  busy: boolean;
  /** The form (one field per schema property) or the JSON editor. */
  mode: 'form' | 'json';
  fields: FormField[];
  /** The refresh brought a different version of the task than the one opened. */
  changed: boolean;
  /** The user was told about the change and may save over it. */
  changeSeen: boolean;
}

export interface FieldLookup {
  open: boolean;
  query: string;
  loading: boolean;
  options: FieldOption[];
  error: string;
  needsAuth: boolean;
  /** The lookup tool that answered, the ones offered, and the user's own pick. */
  tool: string;
  lookupTools: string[];
  pick: string | null;
}

/** The parts of a task the review is about: a change there is a change under the dialog. */
function reviewedPart(t: Task): string {
  return JSON.stringify([
    t.task,
    t.suggested_tool,
    t.status,
    t.tool_arguments ?? {},
    t.tool_argument_labels ?? {},
  ]);
}

function labelsOf(t: Task): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(t.tool_argument_labels ?? {})) {
    if (typeof v === 'string') out[k] = v;
  }
  return out;
}

/** The step of a retry that puts the task back to Approved failed. */
class RetryRefused extends Error {
  constructor(readonly reason: unknown) {
    super(errorText(reason));
  }
}

/** Whether an action's outcome is its answer (not refused, dropped or failed). */
const succeeded = <T>(out: Outcome<T>): out is T => out !== BUSY && out !== STALE && out !== FAILED;

/** A failure of the transport (the relay, a broken answer), not an answer of the backend. */
function outcomeUnknown(err: unknown): boolean {
  if (err instanceof AnswerError) return true;
  const message = err instanceof Error ? err.message : String(err);
  return !/^\d{3}\s/.test(message);
}

export class Tasks {
  tasks = $state.raw<Task[]>([]);
  trash = $state.raw<Task[]>([]);
  mcpTools = $state<string[]>([]);
  editing = $state<Task | null>(null);
  /** The edit dialog's own check of what was typed ("Task can't be empty."). */
  #editInvalid = $state('');
  reviewing = $state<Review | null>(null);
  fieldLookups = $state<Record<string, FieldLookup>>({});
  /** The board's error banner; an operation's next success clears its own failure. */
  readonly errors = new ErrorLine();
  columnSort = $state<ColumnSort>(loadSort());
  /** A read of the list succeeded at least once (until then the board is not "empty"). */
  loaded = $state(false);
  /** The last read's failure, until a read succeeds. */
  readError = $state('');
  /** Rows of the last read that could not be shown at all. */
  unreadable = $state(0);

  clock: PollClock | undefined = undefined;
  #seq = 0;
  /** The list's and the Trash's reads; every change of a task makes older reads stale. */
  #reads = new NewestWins();
  #trashReads = new NewestWins();
  #toolReads = new NewestWins();
  /** The user's actions: one request per intent, answers only where they were asked for. */
  readonly acts = new Actions();
  #list: Touch = { guard: this.#reads, read: () => this.refresh() };
  #trashList: Touch = { guard: this.#trashReads, read: () => this.loadTrash() };
  #tools: Touch = { guard: this.#toolReads, read: () => this.loadMcpTools() };
  #lookupGuards = new Map<string, NewestWins>();
  #lookupTimers = new Map<string, ReturnType<typeof setTimeout>>();

  column(id: ColumnId): Task[] {
    return columnTasks(this.tasks, id, this.columnSort[id]);
  }

  get columns() {
    return COLUMNS;
  }

  get error(): string {
    return this.errors.text;
  }

  set error(text: string) {
    this.errors.set(text);
  }

  flipSort(id: ColumnId): void {
    this.columnSort = {
      ...this.columnSort,
      [id]: this.columnSort[id] === 'newest' ? 'oldest' : 'newest',
    };
    saveSort(this.columnSort);
  }

  /** GET "/tasks"; a failure reaches the caller. Background refreshes pass `silent`. */
  async refresh({ silent = false }: { silent?: boolean } = {}): Promise<void> {
    let next: Task[] | typeof STALE;
    const ticket = ++this.#readSeq;
    try {
      next = await this.#reads.run(() => readTasks({ silent, held: this.tasks }));
    } catch (err) {
      this.readError = `Couldn't load the to-dos: ${errorText(err)}`;
      throw err;
    }
    if (next === STALE) return;
    // Reads begun before or while a change ran are stale: this one shows the changed cards.
    for (const [id, mark] of this.#unshown) if (ticket > mark) this.#unshown.delete(id);
    this.loaded = true;
    this.readError = '';
    this.unreadable = dropped(next);
    this.tasks = reuseUnchanged(this.tasks, next);
    this.#noticeChangeUnderReview();
  }

  async loadTrash(): Promise<void> {
    const next = await this.#trashReads.run(() => readTrash({ held: this.trash }));
    if (next !== STALE) this.trash = reuseUnchanged(this.trash, next);
  }

  /** The Trash screen's read: a failure shows on the error line. */
  async showTrash(): Promise<void> {
    try {
      await this.loadTrash();
      this.errors.ok('trash');
    } catch (err) {
      this.errors.fail('trash', `Could not load the Trash: ${errorText(err)}`);
    }
  }

  #noticeChangeUnderReview(): void {
    const r = this.reviewing;
    if (!r || r.changed) return;
    const now = this.tasks.find((t) => t.id === r.task.id);
    if (!now || reviewedPart(now) !== reviewedPart(r.task)) r.changed = true;
  }

  /** Whether the task's status change (a move, Delete to the Trash) is on its way. */
  moving(id: string): boolean {
    return this.acts.pending(`status:${id}`) || this.acts.pending(`delete:${id}`);
  }

  /** Whether the task is being executed (or put back to Approved and executed). */
  running(id: string): boolean {
    return this.acts.pending(`execute:${id}`);
  }

  /** Whether any execution runs (every Execute waits for it). */
  get executing(): boolean {
    return this.acts.pending((k) => k.startsWith('execute:'));
  }

  /** Whether a change of the card (with its re-read) is on its way. */
  #landing(id: string): boolean {
    return this.acts.pending(`landing:${id}`);
  }

  /** Reads of the list begun so far, and the cards changed since the last read the board showed. */
  #readSeq = 0;
  #unshown = new SvelteMap<string, number>();

  /**
   * A change of the card and the re-reads after it, as one stretch; and
   * until the board has shown a read begun after it (the re-read may fail),
   * the card's other intents wait: an Execute of a card already moved, still
   * drawn where it was, would run it again or be refused by the backend.
   */
  #land(id: string, change: () => Promise<unknown>, untilShown = true): Promise<unknown> {
    if (untilShown) this.#unshown.set(id, this.#readSeq);
    return this.acts.run(`landing:${id}`, change);
  }

  /** The failure of the card's own last status change or delete (shown on the card). */
  cardError(id: string): string | undefined {
    return this.acts.error(`status:${id}`) ?? this.acts.error(`delete:${id}`);
  }

  /** Whether the card's controls wait: an intent of the card stands, or the board does not show its change yet. */
  cardWaits(id: string): boolean {
    return this.cardBusy(id) || this.#unshown.has(id);
  }

  /**
   * Whether an intent on the card stands that another one conflicts with: no
   * Execute while its status change or delete is on its way, no status change
   * while it runs (each would land on a task the other already changed).
   */
  cardBusy(id: string): boolean {
    return this.moving(id) || this.running(id) || this.authRetrying(id) || this.#landing(id);
  }

  async setStatus(id: string, status: string, inTrash = false): Promise<void> {
    if (this.cardWaits(id)) return;
    await this.#land(id, () =>
      this.acts.run(`status:${id}`, (act) => setTaskStatus(act, id, status), {
        failText: (text) => `Could not change status: ${text}`,
        touches: inTrash ? [this.#list, this.#trashList] : [this.#list],
        // Per card: another card's success does not hide this one's failure.
        done: () => this.errors.ok(`status:${id}`),
        failed: (err) =>
          this.errors.fail(`status:${id}`, `Could not change status: ${errorText(err)}`),
      }),
    );
  }

  execute(id: string): Promise<void> {
    return this.#run(id, false);
  }

  retry(id: string): Promise<void> {
    return this.#run(id, true);
  }

  /** Execute, or (retry) put back to Approved and execute: one intent, one run at a time. */
  async #run(id: string, retry: boolean): Promise<void> {
    // A second click while one runs never sends Execute again; nor does one
    // while the card's status change or delete is on its way.
    if (this.executing || this.moving(id) || this.#landing(id) || this.#unshown.has(id)) return;
    // Its own last failure goes; another card's stays.
    this.errors.ok(`execute:${id}`);
    await this.#land(id, () => this.#execute(id, retry));
  }

  #execute(id: string, retry: boolean): Promise<unknown> {
    return this.acts.run(
      `execute:${id}`,
      async (act) => {
        if (retry)
          await setTaskStatus(act, id, 'approved').catch((err) =>
            Promise.reject(new RetryRefused(err)),
          );
        return executeTask(act, id);
      },
      {
        touches: [this.#list],
        done: (answer) => {
          if (answer.task?.status === 'failed') {
            const why = answer.result?.error || 'see the card for details';
            this.errors.fail(`execute:${id}`, `Execution failed: ${why}`);
          }
        },
        failed: (err) => this.#executeFailed(id, err),
      },
    );
  }

  #executeFailed(id: string, err: unknown): void {
    const op = `execute:${id}`;
    if (err instanceof RetryRefused) {
      this.errors.fail(op, `Could not retry: ${errorText(err.reason)}`);
    } else if (outcomeUnknown(err)) {
      // The run may have happened: say so (the re-read shows what the backend
      // has now) rather than invite a second run that could act twice.
      this.errors.fail(
        op,
        `Execution outcome unknown: ${errorText(err)}. ` +
          'The card shows what the backend has now — check it before running again.',
      );
      log('task_execute_outcome_unknown', { id, error: errorText(err) }, 'warn');
    } else {
      this.errors.fail(op, `Execution failed: ${errorText(err)}`);
    }
  }

  /**
   * Signs in to an MCP server through the browser; reports failures with
   * `report`. False when it failed, when a sign-in to the server is already
   * on its way, or when `asker`'s intent was dropped (`closeReview`).
   */
  async signIn(
    serverId: string,
    report: (text: string) => void,
    asker = 'board',
  ): Promise<boolean> {
    let ok = false;
    await mcpSignIns.run(serverId, {
      asker,
      server: async () => {
        const config = await readMcpConfig();
        const server = config.servers.find((s) => s.id === serverId);
        return server ?? `Server "${serverId}" is no longer configured.`;
      },
      texts: SIGN_IN_TEXTS,
      touches: [this.#tools],
      done: (end) => {
        if (end.ok) ok = true;
        else report(end.error);
      },
      clock: this.clock,
    });
    return ok;
  }

  /** Whether a sign-in to the server is on its way, whoever asked for it (reactive). */
  signingIn(serverId: string | null | undefined): boolean {
    return !!serverId && mcpSignIns.pending(serverId);
  }

  /** Whether the card's sign-in and retry is on its way (`id` omitted: any card's). */
  authRetrying(id?: string): boolean {
    return id === undefined
      ? this.acts.pending((k) => k.startsWith('auth-retry:'))
      : this.acts.pending(`auth-retry:${id}`);
  }

  async signInAndRetry(task: Task): Promise<void> {
    const serverId = task.execution_result?.server_id;
    if (this.authRetrying() || this.moving(task.id) || this.#landing(task.id) || !serverId) return;
    if (this.#unshown.has(task.id)) return;
    await this.acts.run(`auth-retry:${task.id}`, async () => {
      const ok = await this.signIn(serverId, (text) => (this.error = text));
      if (ok) await this.retry(task.id);
    });
  }

  async loadMcpTools(): Promise<void> {
    try {
      const config = await this.#toolReads.run(readMcpConfig);
      if (config === STALE) return;
      const names = new Set<string>();
      for (const s of config.servers) {
        if (s.enabled === false) continue;
        for (const tool of config.tools?.[s.id] ?? []) names.add(tool.name);
      }
      this.mcpTools = [...names];
    } catch {
      this.mcpTools = [];
    }
  }

  /** What the edit dialog says went wrong: the check of the text, or the save's failure. */
  get editError(): string {
    return this.#editInvalid || (this.acts.error('edit-save') ?? '');
  }

  /** Whether the edit dialog's Save is on its way. */
  get editSaving(): boolean {
    return this.acts.pending('edit-save');
  }

  openEdit(task: Task): void {
    // A review still being opened would land over this dialog: the user moved on.
    this.acts.cancel(
      (k) =>
        k === 'edit-save' ||
        ((k === 'review' || k.startsWith('prepare:')) && this.reviewing === null),
    );
    this.editing = task;
    this.#editInvalid = '';
    void this.loadMcpTools();
  }

  closeEdit(): void {
    this.acts.cancel('edit-save');
    this.editing = null;
    this.#editInvalid = '';
  }

  async saveEdit(changes: {
    task: string;
    owner: string;
    suggested_tool: string;
  }): Promise<boolean> {
    const t = this.editing;
    if (!t) return false;
    const text = changes.task.trim();
    this.#editInvalid = text === '' ? "Task can't be empty." : '';
    if (text === '') return false;
    const body = {
      task: text,
      owner: changes.owner.trim(),
      suggested_tool: changes.suggested_tool.trim() || 'none',
    };
    const out = await this.acts.run('edit-save', (act) => patchTask(act, t.id, body), {
      touches: [this.#list],
      done: () => this.closeEdit(),
      failText: (text) => `Could not save: ${text}`,
      failed: () => {}, // shown in the dialog, under the key
    });
    return succeeded(out);
  }

  async confirmHardDelete(task: Task): Promise<void> {
    if (this.cardBusy(task.id)) return;
    await destructive(
      { title: hardDeleteTitle(task.task), body: "This can't be undone.", confirmLabel: 'Delete' },
      async () => {
        // A Restore sent while the question was open goes first.
        if (this.cardBusy(task.id)) return;
        await this.#land(
          task.id,
          () =>
            this.acts.run(`delete:${task.id}`, (act) => deleteTask(act, task.id), {
              failText: (text) => `Could not delete: ${text}`,
              touches: [this.#trashList],
              done: () => this.errors.ok(`delete:${task.id}`),
              failed: (err) =>
                this.errors.fail(`delete:${task.id}`, `Could not delete: ${errorText(err)}`),
            }),
          false,
        );
      },
    );
  }

  async emptyTrash(): Promise<void> {
    const n = this.trash.length;
    if (n === 0) return;
    await destructive(
      { title: emptyTrashTitle(n), body: "This can't be undone.", confirmLabel: 'Empty Trash' },
      async () => {
        await this.acts.run('empty-trash', (act) => clearTrash(act), {
          touches: [this.#trashList],
          done: () => this.errors.ok('empty'),
          failed: (err) => this.errors.fail('empty', `Could not empty Trash: ${errorText(err)}`),
        });
      },
    );
  }

  // ---- reviewing a tool call's arguments ----

  #open(
    task: Task,
    r: Pick<
      Review,
      'tool' | 'serverId' | 'missing' | 'unverified' | 'lookups' | 'schema' | 'labels'
    > & {
      args: Record<string, unknown>;
    },
  ): number {
    const seq = ++this.#seq;
    const argsText = argsToText(r.args);
    let mode: Review['mode'] = 'json';
    let fields: FormField[] = [];
    if (r.schema && hasProperties(r.schema)) {
      try {
        fields = seedForm(r.schema, argsText);
        mode = 'form';
      } catch (err) {
        log('toolargs_seed_error', { seq, error: errorText(err) }, 'warn');
      }
    }
    log('toolargs_seeded', { seq, mode, fields: fields.length });
    this.#dropLookups();
    this.reviewing = {
      seq,
      task,
      tool: r.tool,
      serverId: r.serverId,
      argsText,
      missing: r.missing,
      unverified: r.unverified,
      lookups: r.lookups,
      schema: r.schema,
      labels: r.labels,
      error: '',
      busy: false,
      mode,
      fields,
      changed: false,
      changeSeen: false,
    };
    return seq;
  }

  /** Whether a review is being opened or drafted (its control shows it and refuses another). */
  get reviewBusy(): boolean {
    return this.acts.pending((k) => k === 'review' || k.startsWith('prepare:'));
  }

  /** Whether the AI drafts the task's arguments (`id` omitted: any task's). */
  preparing(id?: string): boolean {
    return id === undefined
      ? this.acts.pending((k) => k.startsWith('prepare:'))
      : this.acts.pending(`prepare:${id}`);
  }

  /** The task whose arguments are being drafted, for the log. */
  #preparingId: string | null = null;

  async reviewArgs(task: Task, { rebuild = false }: { rebuild?: boolean } = {}): Promise<void> {
    const args = task.tool_arguments ?? {};
    const hasArgs = Object.keys(args).length > 0;
    const preparing = this.preparing() ? this.#preparingId : null;
    log('review_args_click', { id: task.id, preparing, hasArgs, rebuild });
    if (this.reviewBusy) {
      log('review_args_blocked_by_preparing', { id: task.id, preparing });
      return;
    }
    if (hasArgs && !rebuild) {
      // The JSON editor serves without a schema: a failed read opens it.
      const read = () => readToolSchema(task.id).catch(() => null);
      await this.acts.run('review', read, { done: (a) => this.#openFast(task, args, a) });
      return;
    }
    this.#preparingId = task.id;
    if (this.reviewing) this.reviewing.busy = true;
    let seq = 0;
    try {
      await this.acts.run(`prepare:${task.id}`, (act) => prepareArgs(act, task.id), {
        touches: [this.#list],
        done: (a) => {
          if (!a.ok) {
            this.#prepareFailed(`Could not prepare arguments: ${a.error || 'unknown error'}`);
            return;
          }
          seq = this.#open(task, {
            tool: a.tool || task.suggested_tool || '',
            serverId: a.server_id ?? '',
            args: a.arguments ?? {},
            missing: a.missing,
            unverified: a.unverified,
            lookups: a.lookups,
            schema: a.schema ?? null,
            labels: {},
          });
          log('review_args_opened_prepare', { id: task.id, seq });
        },
        failed: (err) => {
          log('review_args_prepare_error', { id: task.id, error: errorText(err) }, 'error');
          this.#prepareFailed(`Could not prepare arguments: ${errorText(err)}`);
        },
      });
      // The prepare itself changed the task; that is the version under review.
      const now = this.tasks.find((t) => t.id === task.id);
      if (seq && this.reviewing?.seq === seq && now) {
        this.reviewing.task = now;
        this.reviewing.changed = false;
      }
    } finally {
      if (this.reviewing) this.reviewing.busy = false;
    }
  }

  #openFast(
    task: Task,
    args: Record<string, unknown>,
    a: Awaited<ReturnType<typeof readToolSchema>> | null,
  ): void {
    const ok = a?.ok === true;
    const schema = ok ? (a.schema ?? null) : null;
    const seq = this.#open(task, {
      tool: (ok && a.tool) || task.suggested_tool || '',
      serverId: (ok && a.server_id) || task.execution_result?.server_id || '',
      args,
      missing: missingFields(schema, args),
      unverified: [],
      lookups: [],
      schema,
      labels: labelsOf(task),
    });
    log('review_args_opened_fastpath', {
      id: task.id,
      seq,
      schema: schema !== null,
      missing: this.reviewing?.missing.length ?? 0,
    });
  }

  #prepareFailed(text: string): void {
    if (this.reviewing) this.reviewing.error = text;
    else this.error = text;
  }

  closeReview(): void {
    // A draft or a save still on its way no longer has a dialog to land in.
    this.acts.cancel((k) => k === 'review' || k.startsWith('prepare:') || k === 'review-save');
    mcpSignIns.cancel('review');
    this.reviewing = null;
    this.#dropLookups();
  }

  /** Switches the dialog to the JSON editor, carrying the form's values over. */
  editAsJson(): void {
    const r = this.reviewing;
    if (!r || r.mode === 'json') return;
    const built = buildArgs(r.fields, r.argsText);
    if (!built.ok) {
      r.error = built.error;
      return;
    }
    r.argsText = argsToText(built.args);
    r.mode = 'json';
    r.error = '';
  }

  /** The user changed a field by hand: its looked-up label no longer applies. */
  setField(key: string, value: string | boolean): void {
    const r = this.reviewing;
    const f = r?.fields.find((x) => x.key === key);
    if (!r || !f) return;
    f.value = value;
    f.touched = true;
    delete r.labels[key];
  }

  async saveReviewedArgs(): Promise<boolean> {
    const r = this.reviewing;
    if (!r) return false;
    if (r.mode === 'form') {
      const built = buildArgs(r.fields, r.argsText);
      if (!built.ok) {
        r.error = built.error;
        return false;
      }
      r.argsText = argsToText(built.args);
    }
    const parsed = parseArgs(r.argsText);
    if (!parsed.ok) {
      r.error = parsed.error;
      return false;
    }
    if (r.changed && !r.changeSeen) {
      r.changeSeen = true;
      r.error = STALE_REVIEW_TEXT;
      return false;
    }
    const body = {
      tool_arguments: parsed.args,
      tool_argument_labels: keptLabels(r.labels, parsed.args),
    };
    r.busy = true;
    const out = await this.acts.run('review-save', (act) => patchTask(act, r.task.id, body), {
      touches: [this.#list],
      done: () => {
        if (this.reviewing === r) this.closeReview();
      },
      failed: (err) => {
        if (this.reviewing !== r) return;
        r.error = `Could not save: ${errorText(err)}`;
        r.busy = false;
      },
    });
    return succeeded(out);
  }

  // ---- value lookups of the review form ----

  #dropLookups(): void {
    for (const t of this.#lookupTimers.values()) clearTimeout(t);
    this.#lookupTimers.clear();
    for (const g of this.#lookupGuards.values()) g.drop();
    this.#lookupGuards.clear();
    this.acts.cancel((k) => k.startsWith('lookup:'));
    this.fieldLookups = {};
  }

  #lookup(key: string): FieldLookup {
    if (!this.fieldLookups[key]) {
      this.fieldLookups[key] = {
        open: false,
        query: '',
        loading: false,
        options: [],
        error: '',
        needsAuth: false,
        tool: '',
        lookupTools: [],
        pick: null,
      };
    }
    return this.fieldLookups[key];
  }

  /** Opens a field's lookup and searches at once (with the current label or value). */
  openLookup(key: string): void {
    const r = this.reviewing;
    const f = r?.fields.find((x) => x.key === key);
    if (!r || !f) return;
    const l = this.#lookup(key);
    l.open = true;
    l.query = r.labels[key] ?? (typeof f.value === 'string' ? f.value : '');
    void this.searchFieldOptions(r.task.id, key, l.query, l.pick, false);
  }

  closeLookup(key: string): void {
    const l = this.fieldLookups[key];
    if (l) l.open = false;
    this.#lookupGuards.get(key)?.drop();
    this.acts.cancel(`lookup:${key}`);
    clearTimeout(this.#lookupTimers.get(key));
  }

  /** Typing in an open lookup searches again 350 ms after the last keystroke. */
  typeLookup(key: string, query: string): void {
    const r = this.reviewing;
    const l = this.fieldLookups[key];
    if (!r || !l?.open) return;
    l.query = query;
    clearTimeout(this.#lookupTimers.get(key));
    const id = r.task.id;
    this.#lookupTimers.set(
      key,
      setTimeout(() => {
        this.#lookupTimers.delete(key);
        void this.searchFieldOptions(id, key, query, l.pick, false);
      }, LOOKUP_DEBOUNCE_MS),
    );
  }

  /** Chooses a lookup tool (null: let the AI choose again) and searches with it. */
  pickLookupTool(key: string, tool: string | null): void {
    const r = this.reviewing;
    const l = this.fieldLookups[key];
    if (!r || !l) return;
    l.pick = tool;
    void this.searchFieldOptions(r.task.id, key, l.query, tool, tool === null);
  }

  async searchFieldOptions(
    id: string,
    field: string,
    query: string,
    tool: string | null,
    reset: boolean,
  ): Promise<void> {
    const r = this.reviewing;
    if (!r || r.task.id !== id) return;
    const l = this.#lookup(field);
    let guard = this.#lookupGuards.get(field);
    if (!guard) this.#lookupGuards.set(field, (guard = new NewestWins()));
    const current = guard.begin();
    l.loading = true;
    l.error = '';
    l.needsAuth = false;
    try {
      // A newer search of the field supersedes this one: only the newest answer counts.
      const a = await this.acts.run(
        `lookup:${field}`,
        (act) =>
          searchOptions(act, id, {
            field,
            query,
            tool,
            values: lookupContext(r.fields, field),
            reset,
          }),
        { replace: true },
      );
      if (!current() || !succeeded(a)) return;
      l.tool = a.tool ?? '';
      l.lookupTools = a.lookup_tools;
      if (a.manual === false && reset) l.pick = null;
      if (a.needs_auth) {
        l.needsAuth = true;
        l.options = [];
        l.error = a.error || 'Sign-in needed.';
      } else if (!a.ok) {
        l.options = [];
        l.error = a.error || 'Search failed.';
      } else {
        l.options = a.options;
      }
    } catch (err) {
      if (!current()) return;
      l.options = [];
      l.error = errorText(err) || 'Search failed.';
    } finally {
      if (current()) l.loading = false;
    }
  }

  /** Takes a looked-up value; its label is remembered when it differs. */
  pickOption(key: string, option: FieldOption): void {
    const r = this.reviewing;
    const f = r?.fields.find((x) => x.key === key);
    if (!r || !f) return;
    const value = String(option.value);
    f.value = f.kind === 'boolean' ? option.value === true : value;
    f.touched = true;
    if (option.label && option.label !== value) r.labels[key] = option.label;
    else delete r.labels[key];
    this.closeLookup(key);
  }

  async lookupSignIn(key: string): Promise<void> {
    const r = this.reviewing;
    const l = this.fieldLookups[key];
    if (!r || !l) return;
    // The sign-in stands while the dialog that asked is open (closeReview drops it).
    const ok = await this.signIn(r.serverId, (text) => (l.error = text), 'review');
    if (ok && this.reviewing === r) {
      l.needsAuth = false;
      await this.searchFieldOptions(r.task.id, key, l.query, l.pick, false);
    }
  }
}

export const tasks = new Tasks();
