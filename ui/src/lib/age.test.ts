import { describe, expect, it } from 'vitest';
import { itemAge, syncAge } from './age';

const NOW = Date.UTC(2025, 2, 3, 12, 0, 0);
const ago = (s: number) => NOW / 1000 - s;

describe('ages', () => {
  it.each([
    [30, 'just now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86399, '23h ago'],
    [86400, '1d ago'],
    [6 * 86400, '6d ago'],
  ])('%d s ago is %s', (s, want) => {
    expect(itemAge(ago(s), NOW)).toBe(want);
    expect(syncAge(ago(s), NOW)).toBe(want);
  });

  it('beyond a week a feed item shows its date; a sync its days', () => {
    expect(itemAge(ago(8 * 86400), NOW)).toBe(new Date(NOW - 8 * 86400_000).toLocaleDateString());
    expect(syncAge(ago(8 * 86400), NOW)).toBe('8d ago');
  });

  it('a time in the future shows the date and time; no time shows nothing', () => {
    expect(itemAge(ago(-3600), NOW)).toBe(new Date(NOW + 3600_000).toLocaleString());
    expect(itemAge(null, NOW)).toBe('');
    expect(syncAge(0, NOW)).toBe('never');
  });
});
