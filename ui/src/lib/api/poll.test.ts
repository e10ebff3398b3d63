import { describe, expect, it } from 'vitest';
import {
  poll,
  POLL_DEADLINE_TEXT,
  POLL_STOPPED_TEXT,
  PollError,
  pollFailuresText,
  type PollClock,
} from './poll';

/** Time moves only when the poll sleeps. */
function fakeClock(): PollClock & { slept: number[] } {
  let now = 0;
  const slept: number[] = [];
  return {
    slept,
    now: () => now,
    sleep: async (ms) => {
      slept.push(ms);
      now += ms;
    },
  };
}

/** Reads that answer from a script: a value, or 'fail'. */
function script(steps: Array<string | number>) {
  let i = 0;
  return {
    reads: () => i,
    read: async () => {
      const step = steps[Math.min(i++, steps.length - 1)];
      if (step === 'fail') throw new Error(`read ${i} failed`);
      return step;
    },
  };
}

describe('a poll always ends', () => {
  it.each([
    ['done at once', ['done'], {}, 'done', 1],
    ['done after running', ['running', 'running', 'done'], {}, 'done', 3],
    [
      'failures between successes reset',
      ['fail', 'fail', 'running', 'fail', 'fail', 'done'],
      {},
      'done',
      6,
    ],
    [
      'failure limit',
      ['running', 'fail', 'fail', 'fail'],
      {},
      pollFailuresText(3, 'read 4 failed'),
      4,
    ],
    [
      'own failure text',
      ['fail'],
      { failuresText: (n: number) => `lost after ${n}` },
      'lost after 3',
      3,
    ],
    ['deadline', ['running'], {}, POLL_DEADLINE_TEXT, 10],
    [
      'own deadline text',
      ['running'],
      { deadlineText: 'timed out waiting for the browser sign-in' },
      'timed out waiting for the browser sign-in',
      10,
    ],
    ['stopped', ['running'], { stopAfter: 2 }, POLL_STOPPED_TEXT, 2],
  ] as const)('%s', async (_name, steps, extra, want, reads) => {
    const clock = fakeClock();
    const s = script([...steps]);
    const { stopAfter, ...options } = extra as { stopAfter?: number };
    const run = poll({
      read: s.read,
      check: (a) => (a === 'done' ? 'done' : undefined),
      intervalMs: 100,
      deadlineMs: 1000,
      maxFailures: 3,
      clock,
      stopped: stopAfter === undefined ? undefined : () => s.reads() >= stopAfter,
      ...options,
    });
    const got = await run.then(
      (v) => v,
      (e: PollError) => e.message,
    );
    expect(got).toBe(want);
    expect(s.reads()).toBe(reads);
    expect(clock.slept.every((ms) => ms === 100)).toBe(true);
  });

  it('ends are told apart by kind', async () => {
    const ends: string[] = [];
    for (const [steps, stop] of [
      [['fail'], false],
      [['running'], false],
      [['running'], true],
    ] as const) {
      const s = script([...steps]);
      await poll({
        read: s.read,
        check: () => undefined,
        intervalMs: 50,
        deadlineMs: 500,
        maxFailures: 2,
        clock: fakeClock(),
        stopped: () => stop,
      }).catch((e: PollError) => ends.push(e.end));
    }
    expect(ends).toEqual(['failures', 'deadline', 'stopped']);
  });

  it('immediate reads before the first pause', async () => {
    const clock = fakeClock();
    const got = await poll({
      read: async () => 1,
      check: (n) => n,
      intervalMs: 100,
      deadlineMs: 1000,
      maxFailures: 1,
      immediate: true,
      clock,
    });
    expect([got, clock.slept]).toEqual([1, []]);
  });

  it.each([
    ['interval', { intervalMs: 0 }],
    ['deadline', { deadlineMs: Infinity }],
    ['failure limit', { maxFailures: Infinity }],
    ['deadline', { deadlineMs: Number.NaN }],
  ])('refuses a poll without a finite %s', async (what, bad) => {
    await expect(
      poll({
        read: async () => 0,
        check: () => undefined,
        intervalMs: 10,
        deadlineMs: 100,
        maxFailures: 2,
        ...bad,
      }),
    ).rejects.toThrow(`a poll needs a finite positive ${what}`);
  });
});
