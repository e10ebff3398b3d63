import { describe, expect, it } from 'vitest';
import type { Task } from '../api/tasks';
import {
  activity,
  amount,
  appTotalBytes,
  footprintBytes,
  addSample,
  appTotalKind,
  barTone,
  memorySample,
  MIB,
  pipeline,
  sparkline,
  systemMemoryText,
} from './metricsFigures';

const t = (id: string, status: string) => ({ id, status, task: id }) as Task;

describe('metrics figures', () => {
  it('counts the pipeline as the board does: failed are approved, the Trash is rejected', () => {
    const tasks = [t('a', 'pending'), t('b', 'approved'), t('c', 'failed'), t('d', 'executed')];
    expect(pipeline(tasks, [t('x', 'rejected'), t('y', 'rejected')])).toEqual({
      pending: 1,
      approved: 2,
      executed: 1,
      rejected: 2,
    });
  });

  it('shows "—" where a figure cannot be computed', () => {
    expect(activity([], 3)).toEqual({
      sessions: '0',
      meetingTime: '—',
      avgLength: '—',
      words: '—',
      tasksPerSession: '—',
      tasksPerHour: '—',
      timeSaved: '—',
    });
    // no sessions read (the request failed): not even their count is known
    expect(Object.values(activity(null, 3))).toEqual(Array(7).fill('—'));
  });

  it('computes the activity from the sessions', () => {
    const a = activity(
      [
        { meta: { duration_seconds: 1800, words_total: 2400 } },
        { meta: { duration_seconds: 1800, words_total: 0 } },
      ],
      5,
    );
    expect(a).toMatchObject({
      sessions: '2',
      meetingTime: '1h 0m',
      avgLength: '30m',
      tasksPerSession: '2.5',
      tasksPerHour: '5.0',
      timeSaved: '1h 0m', // 2400 words at 40 wpm
    });
  });

  it('draws a flat line for equal samples, nothing for fewer than two', () => {
    expect(sparkline([])).toBe('');
    expect(sparkline([5])).toBe('');
    const flat = sparkline([7, 7, 7]);
    expect(flat).toBe('4.0,24.0 160.0,24.0 316.0,24.0');
    expect(flat).not.toContain('NaN');
    expect(sparkline([1, 3])).toBe('4.0,44.0 316.0,4.0');
  });

  it('keeps the last 120 samples and only samples above 0', () => {
    let s: number[] = [];
    for (let i = 0; i < 130; i++) s = addSample(s, i + 1);
    expect(s).toHaveLength(120);
    expect(s[0]).toBe(11);
    expect(addSample(s, null)).toBe(s);
    expect(memorySample({})).toBeNull();
    expect(
      memorySample({
        memory: { backend: { total_bytes: null, peak_rss_bytes: 2 * MIB }, ui: { bytes: MIB } },
        engine: { memory_bytes: MIB },
      }),
    ).toBe(4);
  });

  it.each([
    [{ metric: 'footprint' }, 'footprint'],
    [{ metric: 'peak_rss' }, 'peak RSS'],
    [{ metric: 'rss', source: 'psutil' }, 'RSS'],
  ])('names the app total by the report %o', (memory, want) => {
    expect(appTotalKind({ memory })).toBe(want);
  });

  it.each([
    [0, 'primary'],
    [74.9, 'primary'],
    [75, 'warning'],
    [90, 'destructive'],
  ])('a bar at %d%% is %s', (p, want) => {
    expect(barTone(p)).toBe(want);
  });
});

describe('system memory', () => {
  const G = 1024 ** 3;
  it.each([
    [
      'all three',
      { system_used_bytes: 13 * G, system_total_bytes: 16 * G, system_percent: 81.25 },
      '13 GB / 16 GB (81%)',
    ],
    [
      'no percentage: none made up',
      { system_used_bytes: 13 * G, system_total_bytes: 16 * G },
      '13 GB / 16 GB',
    ],
    [
      'a null percentage',
      { system_used_bytes: 13 * G, system_total_bytes: 16 * G, system_percent: null },
      '13 GB / 16 GB',
    ],
    ['no total', { system_used_bytes: 13 * G, system_percent: 50 }, 'n/a'],
    [
      'a percentage out of range',
      { system_used_bytes: 13 * G, system_total_bytes: 16 * G, system_percent: 250 },
      '13 GB / 16 GB (—)',
    ],
    [
      'a negative used size',
      { system_used_bytes: -52428800, system_total_bytes: 16 * G, system_percent: 81 },
      '— / 16 GB (81%)',
    ],
  ])('%s', (_name, mem, want) => {
    expect(systemMemoryText(mem)).toBe(want);
  });

  it('a percentage that could not be read shows "—"', () => {
    expect(systemMemoryText({ system_used_bytes: 13 * G, system_total_bytes: 16 * G }, true)).toBe(
      '13 GB / 16 GB (—)',
    );
  });
});

describe('figures out of range', () => {
  it.each([
    [-1, null],
    [0, 0],
    [Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
    [1e300, null],
    [Infinity, null],
    ['81', null],
  ])('%s as an amount is %s', (x, want) => {
    expect(amount(x)).toBe(want);
  });

  it('sessions with negative or huge lengths and word counts leave those figures unknown', () => {
    const a = activity(
      [
        { meta: { duration_seconds: 1e300, words_total: -5 } },
        { meta: { duration_seconds: -60, words_total: 1e300 } },
      ],
      4,
    );
    expect(a).toEqual({
      sessions: '2',
      meetingTime: '—',
      avgLength: '—',
      words: '—',
      tasksPerSession: '2.0',
      tasksPerHour: '—',
      timeSaved: '—',
    });
    // Each in range, their sum is not.
    const big = Number.MAX_SAFE_INTEGER;
    expect(
      activity([{ meta: { words_total: big } }, { meta: { words_total: big } }], 0).words,
    ).toBe('—');
    // A tiny length makes a ratio past what reads as a number.
    expect(activity([{ meta: { duration_seconds: 1e-300 } }], 5).tasksPerHour).toBe('—');
    Object.values(activity([{ meta: { duration_seconds: 1e300 } }], 5)).forEach((text) =>
      expect(text).not.toMatch(/e[+-]\d|^-/),
    );
  });

  it('a total with a part out of range is unknown, not the sum of the others', () => {
    const m = {
      memory: { backend: { total_bytes: -52428800 }, ui: { bytes: 96 * MIB } },
      disk: { app_total_bytes: 800 * MIB },
      engine: { models_bytes: 1e300 },
    };
    expect(appTotalBytes(m)).toBeNull();
    expect(footprintBytes(m)).toBeNull();
    expect(appTotalBytes({ memory: { ui: { bytes: 96 * MIB } } })).toBe(96 * MIB);
    expect(footprintBytes({ disk: { app_total_bytes: 800 * MIB } })).toBe(800 * MIB);
    expect(appTotalBytes({})).toBeNull();
  });

  it('the memory sample leaves out sizes out of range', () => {
    expect(
      memorySample({
        memory: { backend: { total_bytes: -52428800 }, ui: { bytes: 2 * MIB } },
        engine: { memory_bytes: 1e300 },
      }),
    ).toBe(2);
  });
});
