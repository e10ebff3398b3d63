// Every backend call of the UI goes through `request`: inside the shell it is
// relayed by the `backend_request` command; in the development mode (plain
// browser) it goes straight to the stand-in backend over HTTP.
import { insideShell, invoke, toError } from '../shell';
import { log, setSender } from '../log/frontendLog';
import { Actions, type Act } from './actions.svelte';
import { busy } from './busy.svelte';
import { AnyObject, checked, requestName, v } from './schema';
import { apiPath } from './path';
import { poll } from './poll';

export { toError };
export { errorText } from './errors';

/** The backend's connection record. */
export interface BackendInfo {
  host: string;
  port: number;
  token: string;
  pid?: number | null;
}

/** Used only outside the shell (`python -m backend.server --dev`). */
export const DEV_RECORD: Readonly<BackendInfo> = Object.freeze({
  host: '127.0.0.1',
  port: 8765,
  token: 'dev-local',
});

export const NOT_IN_SHELL_WARNING =
  'Velmar: not running inside the desktop shell; using the development backend';

let record: BackendInfo | null = null;

/** The record kept after a successful `getBackendInfo` (null before). */
export function connectionRecord(): BackendInfo | null {
  return record;
}

const Record_ = v.object({
  host: v.string(),
  port: v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(65535)),
  token: v.string(),
  pid: v.optional(v.unknown()),
});

function checkRecord(value: unknown): BackendInfo {
  if (!v.is(v.looseObject(Record_.entries), value)) {
    throw new Error('malformed backend connection record');
  }
  const out: BackendInfo = { host: value.host, port: value.port, token: value.token };
  if (typeof value.pid === 'number') out.pid = value.pid;
  return out;
}

export async function getBackendInfo(): Promise<BackendInfo> {
  if (!insideShell()) {
    console.warn(NOT_IN_SHELL_WARNING);
    record = { ...DEV_RECORD };
    return record;
  }
  const info = checkRecord(await invoke('get_backend_info'));
  record = info;
  return info;
}

/** The methods that change the backend: each needs the action helper's permit. */
export type ChangeMethod = 'POST' | 'PUT' | 'PATCH' | 'DELETE';

export interface ReadOptions {
  method?: 'GET';
  /** A silent request never drives the busy bar (background polls). */
  silent?: boolean;
}

/** A change: only the work that `Actions.run`/`write` runs holds an `act`. */
export interface ChangeOptions {
  method: ChangeMethod;
  act: Act;
  body?: unknown;
  silent?: boolean;
}

export type RequestOptions = ReadOptions | ChangeOptions;

const METHODS = new Set(['GET', 'POST', 'PUT', 'PATCH', 'DELETE']);

function checkTarget(method: string, path: string): void {
  if (!METHODS.has(method)) throw new Error(`bad backend request: method ${method}`);
  // A path is one token after the method: no blanks or control characters.
  // eslint-disable-next-line no-control-regex
  if (!path.startsWith('/') || /[\s\u0000-\u001f\u007f]/.test(path)) {
    throw new Error('bad backend request: path');
  }
}

function parseBody(text: string): unknown {
  return text === '' ? null : JSON.parse(text);
}

async function viaShell(method: string, path: string, body: unknown): Promise<unknown> {
  let answer: unknown;
  try {
    answer = await invoke('backend_request', {
      method,
      path,
      body: body === undefined ? null : JSON.stringify(body),
    });
  } catch (reason) {
    const err = toError(reason);
    // The log's own sink and feed are never logged, or a dead backend would
    // make every flush produce the next entry.
    if (!path.startsWith('/diagnostics/log')) {
      try {
        log('backend_call_failed', { path, method, error: err.message }, 'warn');
      } catch {
        // logging never breaks a request
      }
    }
    throw err;
  }
  const a = answer as { status?: unknown; body?: unknown } | null;
  if (!a || typeof a.status !== 'number' || typeof a.body !== 'string') {
    throw new Error('malformed answer from backend_request');
  }
  if (a.status < 200 || a.status >= 300) throw new Error(`${a.status} ${a.body}`);
  return parseBody(a.body);
}

async function viaHttp(method: string, path: string, body: unknown): Promise<unknown> {
  const rec = record ?? DEV_RECORD;
  const host = rec.host.includes(':') ? `[${rec.host}]` : rec.host;
  const res = await fetch(`http://${host}:${rec.port}${path}`, {
    method,
    headers: { Authorization: `Bearer ${rec.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  if (res.status === 204) return null;
  return parseBody(await res.text());
}

export async function request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const method = options.method ?? 'GET';
  const silent = options.silent ?? false;
  checkTarget(method, path);
  const body = 'body' in options ? options.body : undefined;
  if (!silent) busy.start();
  try {
    const run = insideShell() ? viaShell : viaHttp;
    return (await run(method, path, body)) as T;
  } finally {
    if (!silent) busy.end();
  }
}

// The log's flushes are the page's own writes, one intent each.
const logWrites = new Actions();
let logFlush = 0;
setSender(async (entries) => {
  await logWrites.run(`log:${++logFlush}`, (act) =>
    request('/diagnostics/log', { method: 'POST', act, body: { entries }, silent: true }),
  );
});

/** `request`, then the answer checked against `schema` (see ./schema). */
export async function getChecked<S extends v.GenericSchema>(
  schema: S,
  path: string,
  options: RequestOptions = {},
): Promise<v.InferOutput<S>> {
  const answer = await request<unknown>(path, options);
  return checked(schema, answer, requestName(path, options.method));
}

/** One answer of a long backend operation. */
export interface JobAnswer {
  status?: string;
  job_id?: string;
  progress?: number;
  error?: string;
  code?: string | number;
  [key: string]: unknown;
}

export interface JobOptions {
  pollMs?: number;
  timeoutMs?: number;
  onProgress?: (fraction: number) => void;
  onUpdate?: (answer: JobAnswer) => void;
}

export const JOB_TIMEOUT_TEXT = 'timed out waiting for the result';
export const JOB_LOST_TEXT = 'the backend no longer knows this job';
export const JOB_NO_ID_TEXT = 'the backend started a job without an id';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const JOB_LOST = Symbol('job lost');

function isObject(value: unknown): value is JobAnswer {
  return v.is(AnyObject, value);
}

/** "E42 boom", "boom", "E42" or "job failed". */
export function jobErrorText(answer: JobAnswer): string {
  const error = typeof answer.error === 'string' ? answer.error : '';
  if (answer.code !== undefined && answer.code !== null && answer.code !== '') {
    return `${String(answer.code)} ${error}`.trim();
  }
  return error || 'job failed';
}

/** A long operation: POST `path`, then its job polled to the end (see JobOptions). */
export async function runJob(
  act: Act,
  path: string,
  body?: unknown,
  { pollMs = 1200, timeoutMs = 300_000, onProgress, onUpdate }: JobOptions = {},
): Promise<JobAnswer | null> {
  const first = await request<unknown>(path, { method: 'POST', act, body });
  if (isObject(first)) onUpdate?.(first);
  if (!isObject(first) || first.status !== 'running') {
    // An operation that failed at once is a failure, not a result.
    if (isObject(first) && first.status === 'error') throw new Error(jobErrorText(first));
    return (first as JobAnswer | null) ?? null;
  }
  if (typeof first.job_id !== 'string' || first.job_id === '') throw new Error(JOB_NO_ID_TEXT);
  const jobPath = apiPath`/jobs/${first.job_id}`;
  return poll<unknown, JobAnswer>({
    read: async () => {
      try {
        return await request(jobPath, { silent: true });
      } catch (err) {
        // The job is gone: waiting to the deadline would only hide that.
        if (/^404\b/.test(toError(err).message)) return JOB_LOST;
        throw err;
      }
    },
    check: (answer) => {
      if (answer === JOB_LOST) throw new Error(JOB_LOST_TEXT);
      if (!isObject(answer)) return undefined;
      onUpdate?.(answer);
      if (answer.status === 'done') return answer;
      if (answer.status === 'error') throw new Error(jobErrorText(answer));
      if (answer.status === 'running' && typeof answer.progress === 'number') {
        if (Number.isFinite(answer.progress)) onProgress?.(answer.progress);
      }
      return undefined;
    },
    intervalMs: pollMs,
    deadlineMs: timeoutMs,
    // Failed polls are tolerated until the deadline.
    maxFailures: Math.ceil(timeoutMs / pollMs) + 1,
    deadlineText: JOB_TIMEOUT_TEXT,
  });
}

export const HEALTH_ATTEMPTS = 40;
export const HEALTH_PAUSE_MS = 250;

export async function waitForHealth(): Promise<boolean> {
  for (let i = 0; i < HEALTH_ATTEMPTS; i++) {
    try {
      const answer = await request<{ ok?: unknown } | null>('/health');
      if (answer && answer.ok === true) return true;
    } catch {
      // counted as a failed attempt
    }
    await sleep(HEALTH_PAUSE_MS);
  }
  return false;
}
