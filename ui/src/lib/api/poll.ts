// The one poll of the UI. Every poll ends: when `check` says it is done, at
// its deadline, after `maxFailures` failed reads in a row, or when stopped;
// each end but the first rejects with its own text, so the screen can tell
// the user why it gave up. Nothing in this product polls for ever.
import { errorText } from './errors';

export interface PollClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: PollClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
};

export type PollEnd = 'deadline' | 'failures' | 'stopped';

export class PollError extends Error {
  constructor(
    readonly end: PollEnd,
    message: string,
  ) {
    super(message);
    this.name = 'PollError';
  }
}

export const POLL_DEADLINE_TEXT = 'gave up waiting: no result in time';
export const POLL_STOPPED_TEXT = 'stopped waiting';
export const pollFailuresText = (n: number, last: string) =>
  `gave up after ${n} failed checks in a row: ${last}`;

export interface PollOptions<T, R> {
  /** One read (usually a silent request). */
  read: () => Promise<T>;
  /** A value ends the poll with that result; `undefined` polls again. */
  check: (answer: T) => R | undefined;
  intervalMs: number;
  /** Total time allowed, from the start. */
  deadlineMs: number;
  /** Failed reads in a row that end the poll. */
  maxFailures: number;
  /** Read once before the first pause (default: pause first). */
  immediate?: boolean;
  deadlineText?: string;
  /** The text for the failure limit, given the count and the last error's text. */
  failuresText?: (n: number, last: string) => string;
  /** Checked before every read; true ends the poll with "stopped". */
  stopped?: () => boolean;
  clock?: PollClock;
}

function positive(name: string, value: number): void {
  if (!(value > 0) || !Number.isFinite(value)) {
    throw new Error(`a poll needs a finite positive ${name}, not ${value}`);
  }
}

export async function poll<T, R>(o: PollOptions<T, R>): Promise<R> {
  positive('interval', o.intervalMs);
  positive('deadline', o.deadlineMs);
  positive('failure limit', o.maxFailures);
  const clock = o.clock ?? realClock;
  const end = clock.now() + o.deadlineMs;
  let failures = 0;
  let first = true;
  for (;;) {
    if (!(first && o.immediate)) await clock.sleep(o.intervalMs);
    first = false;
    if (o.stopped?.()) throw new PollError('stopped', POLL_STOPPED_TEXT);
    if (clock.now() > end) throw new PollError('deadline', o.deadlineText ?? POLL_DEADLINE_TEXT);
    let answer: T;
    try {
      answer = await o.read();
    } catch (err) {
      failures += 1;
      if (failures >= o.maxFailures) {
        const last = errorText(err);
        throw new PollError('failures', (o.failuresText ?? pollFailuresText)(failures, last));
      }
      continue;
    }
    failures = 0;
    if (o.stopped?.()) throw new PollError('stopped', POLL_STOPPED_TEXT);
    const result = o.check(answer);
    if (result !== undefined) return result;
  }
}
