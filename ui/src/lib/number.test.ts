import { describe, expect, it } from 'vitest';
import { clampNumber } from './number';

describe('number fields', () => {
  it.each([
    ['30', { min: 1, max: 90, whole: true, fallback: 14 }, 30],
    ['0', { min: 1, max: 90, whole: true, fallback: 14 }, 1],
    ['365', { min: 1, max: 90, whole: true, fallback: 14 }, 90],
    ['7.6', { min: 1, max: 90, whole: true, fallback: 14 }, 8],
    ['7.6', { min: 0.1, max: 60, fallback: 2 }, 7.6],
    ['', { min: 1, max: 90, whole: true, fallback: 14 }, 14],
    ['  ', { min: 1, max: 90, whole: true, fallback: 14 }, 14],
    ['abc', { min: 0, max: 20, whole: true, fallback: 3 }, 3],
    ['Infinity', { min: 0, max: 20, whole: true, fallback: 3 }, 3],
    ['-5', { min: 0, max: 23, whole: true, fallback: 9 }, 0],
    [' 12 ', { min: 0, max: 23, whole: true, fallback: 9 }, 12],
  ])('%j in %j is %d', (raw, range, want) => {
    expect(clampNumber(raw, range)).toBe(want);
  });
});
