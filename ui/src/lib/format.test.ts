import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatDate,
  formatDuration,
  formatDurationShort,
  markPhrases,
} from './format';

describe('formatBytes', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [1024 ** 2 * 9.96, '10.0 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 5 * 3, '3072 TB'],
    [Number.MAX_SAFE_INTEGER, '8192 TB'],
    // out of range: no negative bytes, no exponent notation
    [-52428800, '—'],
    [1e300, '—'],
  ])('%s → %s', (value, want) => {
    expect(formatBytes(value as number | null | undefined)).toBe(want);
  });
});

describe('durations', () => {
  it.each([
    [0, '0:00'],
    [9.7, '0:09'],
    [61, '1:01'],
    [3600 + 62, '61:02'],
  ])('formatDuration(%s) = %s', (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });

  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [59.6, '60s'],
    [60, '1m'],
    [89, '1m'],
    [90, '2m'],
    [3569, '59m'],
    [3599, '1h 0m'],
    [3600, '1h 0m'],
    [3600 + 30 * 60 + 29, '1h 30m'],
    [2 * 3600 + 59 * 60 + 31, '3h 0m'],
  ])('formatDurationShort(%s) = %s', (s, want) => {
    expect(formatDurationShort(s)).toBe(want);
  });
});

describe('formatDate', () => {
  it('shows a parseable date in the locale and the fallback otherwise', () => {
    const text = '2025-03-04T05:06:07Z';
    expect(formatDate(text, 'id-1')).toBe(new Date(text).toLocaleString());
    expect(formatDate('20250304-050607', 'id-1')).toBe('id-1');
    expect(formatDate(undefined, 'id-2')).toBe('id-2');
  });
});

describe('markPhrases', () => {
  const marked = (text: string, phrases: string[]) =>
    markPhrases(text, phrases)
      .filter((p) => p.marked)
      .map((p) => p.text);

  it('cuts the text into pieces that join back to it', () => {
    const pieces = markPhrases('Send the revised budget to Priya', ['revised budget']);
    expect(pieces).toEqual([
      { text: 'Send the ', marked: false },
      { text: 'revised budget', marked: true },
      { text: ' to Priya', marked: false },
    ]);
  });

  it.each([
    ['case-insensitive', 'The LOGIN page', ['login'], ['LOGIN']],
    ['white space matches any run', 'login\n   page times out', ['login page'], ['login\n   page']],
    [
      'regular-expression characters are literal',
      'We use c++ and C++20 (maybe)',
      ['c++', '(maybe)'],
      ['c++', 'C++', '(maybe)'],
    ],
    ['dots are not wildcards', 'v1x0 and v1.0', ['v1.0'], ['v1.0']],
    ['blank phrases are ignored', 'anything', ['  ', ''], []],
    ['several phrases', 'alpha beta gamma', ['gamma', 'alpha'], ['alpha', 'gamma']],
    [
      'brackets and slashes',
      'path a/b [x] {y} $z ^w |v',
      ['a/b', '[x]', '{y}', '$z', '^w', '|v'],
      ['a/b', '[x]', '{y}', '$z', '^w', '|v'],
    ],
  ])('%s', (_name, text, phrases, want) => {
    expect(marked(text, phrases)).toEqual(want);
  });

  it('an empty text gives no pieces; no phrases gives the whole text unmarked', () => {
    expect(markPhrases('', ['a'])).toEqual([]);
    expect(markPhrases('abc', [])).toEqual([{ text: 'abc', marked: false }]);
  });
});
