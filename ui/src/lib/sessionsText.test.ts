import { describe, expect, it } from 'vitest';
import {
  groupOf,
  groupSessions,
  hueAt,
  idTime,
  laneColor,
  lanePath,
  parseTranscript,
  seekFor,
  sessionTags,
  speakerColors,
  speakerWidth,
  statsLine,
} from './sessionsText';
import type { Session } from './api/sessions';

// Wednesday 12 March 2025, 15:00 local time.
const NOW = new Date(2025, 2, 12, 15, 0, 0);
const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h);

describe('date groups', () => {
  it.each([
    ['today', at(2025, 3, 12, 0), 'Today'],
    ['yesterday', at(2025, 3, 11, 23), 'Yesterday'],
    ['Sunday of this week', at(2025, 3, 9, 0), 'This week'],
    ['the Saturday before', at(2025, 3, 8), 'Last week'],
    ['Sunday of last week', at(2025, 3, 2, 0), 'Last week'],
    ['earlier this month', at(2025, 3, 1), 'This month'],
    ['last month', at(2025, 2, 1), 'Last month'],
    ['older', at(2025, 1, 31), 'Older'],
    ['unknown', null, 'Older'],
  ])('%s', (_n, date, group) => {
    expect(groupOf(date, NOW)).toBe(group);
  });

  it('a session without started_at is grouped by the local time at the start of its id', () => {
    expect(idTime('20250102-030405')).toEqual(new Date(2025, 0, 2, 3, 4, 5));
    expect(idTime('20250230-000000')).toBeNull();
    expect(idTime('notes')).toBeNull();
    const groups = groupSessions(
      [
        { id: '20250312-090000', started_at: null },
        { id: 'x', started_at: at(2025, 3, 11).toISOString() },
        { id: '20250102-030405', started_at: null },
        { id: '20250312-100000', started_at: 'not a date' },
      ],
      NOW,
    );
    expect(groups.map((g) => [g.name, g.sessions.map((s) => s.id)])).toEqual([
      ['Today', ['20250312-090000', '20250312-100000']],
      ['Yesterday', ['x']],
      ['Older', ['20250102-030405']],
    ]);
  });
});

describe('transcript', () => {
  it('parses timed lines with and without a speaker, keeps others as text, drops blanks', () => {
    const rows = parseTranscript(
      '[01:02:03] You: hi there\n\n[00:00:09]   Speaker 12: ok\n[00:00:10] Others:no space\nfree text\n',
    );
    expect(rows).toEqual([
      { time: '01:02:03', seconds: 3723, speaker: 'You', text: 'hi there' },
      { time: '00:00:09', seconds: 9, speaker: 'Speaker 12', text: 'ok' },
      { time: '00:00:10', seconds: 10, speaker: null, text: 'Others:no space' },
      { time: null, seconds: null, speaker: null, text: 'free text' },
    ]);
  });

  it('colours: You primary, others by first appearance, then the golden angle', () => {
    const rows = parseTranscript(
      '[00:00:01] Others: a\n[00:00:02] You: b\n[00:00:03] Speaker 1: c\n[00:00:04] Others: d',
    );
    const c = speakerColors(rows);
    expect(c.get('You')).toBe('var(--color-primary)');
    expect(c.get('Others')).toBe('hsl(38 70% 62%)');
    expect(c.get('Speaker 1')).toBe('hsl(150 70% 62%)');
    expect(hueAt(10)).toBeCloseTo((10 * 137.508) % 360);
  });

  it('the speaker column is 3 to 16 characters plus one', () => {
    expect(speakerWidth([])).toBe(4);
    expect(speakerWidth(['You', 'Others'])).toBe(7);
    expect(speakerWidth(['A very long speaker name indeed'])).toBe(17);
  });
});

describe('session lines', () => {
  const base: Session = { id: '20250101-000000' };
  it.each([
    [base, 'empty', '0 turns'],
    [
      {
        ...base,
        transcript: true,
        audio: [{ track: 'mic' }],
        summary: { text: 'x' },
        combined_from: ['a'],
        meta: {
          turns: { total: 3, by_speaker: { Others: 1, You: 2 } },
          duration_seconds: 65,
          words_total: 9,
        },
      },
      '3 turns · transcript · summary · recording · combined',
      '3 turns   •   You 2 · Others 1   •   1:05   •   9 words',
    ],
  ])('tags and stats', (s, tags, stats) => {
    expect(sessionTags(s as Session)).toBe(tags);
    expect(statsLine(s as Session)).toBe(stats);
  });
});

describe('waveform', () => {
  it('draws one stroke per peak, centred, with r = 21 * sqrt(peak)', () => {
    expect(lanePath([1, 0.25])).toBe('M300.00 3.00V45.00M900.00 13.50V34.50');
    expect(lanePath([])).toBe('');
  });

  it('lane colours', () => {
    expect(laneColor({ id: 'you' })).toBe('#60a5fa');
    expect(laneColor({ speaker: 'Speaker 2' })).toBe('hsl(150 70% 62%)');
    expect(laneColor({ speaker: 'Speaker 11' })).toBe('hsl(38 70% 62%)');
    expect(laneColor({ speaker: 'Others' })).toBe('hsl(38 70% 62%)');
  });

  it.each([
    ['ArrowRight', false, 10, 15],
    ['ArrowRight', true, 10, 40],
    ['ArrowLeft', false, 3, 0],
    ['ArrowRight', true, 90, 100],
    ['Home', false, 50, 0],
    ['End', false, 50, 100],
    ['a', false, 50, null],
  ])('%s (shift %s) from %s', (key, shift, from, want) => {
    expect(seekFor(key, shift, from, 100)).toBe(want);
  });
});
