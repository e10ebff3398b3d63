import { describe, expect, it } from 'vitest';
import { rowAt, rowOffsets, scrollFor, visibleRange } from './windowing';

describe('rowOffsets', () => {
  it('sums measured heights and stands in the estimate for the rest', () => {
    const off = rowOffsets(['a', 'b', 'c'], new Map([['b', 10]]), 40);
    expect([...off]).toEqual([0, 40, 50, 90]);
  });
  it('is the one zero for no rows', () => {
    expect([...rowOffsets([], new Map(), 40)]).toEqual([0]);
  });
});

describe('rowAt', () => {
  const off = [0, 40, 50, 90];
  it.each([
    [-5, 0],
    [0, 0],
    [39.9, 0],
    [40, 1],
    [49, 1],
    [50, 2],
    [89, 2],
    [90, 3],
    [500, 3],
  ])('y %d lies in row %d', (y, row) => expect(rowAt(off, y)).toBe(row));
});

describe('visibleRange', () => {
  // 10,000 rows of 50 px.
  const off = rowOffsets(
    Array.from({ length: 10_000 }, (_, i) => i),
    new Map(),
    50,
  );
  it('draws the rows in view and the overscan around them, never the whole list', () => {
    expect(visibleRange(off, 250_000, 250_600, 5)).toEqual({ start: 4995, end: 5017 });
    expect(visibleRange(off, 0, 600, 5)).toEqual({ start: 0, end: 17 });
  });
  it('clamps at the end of the list', () => {
    expect(visibleRange(off, 499_800, 500_400, 5)).toEqual({ start: 9991, end: 10_000 });
    expect(visibleRange(off, 900_000, 900_600, 5)).toEqual({ start: 9994, end: 10_000 });
  });
  it('a view above the list (the list starts further down) draws its first rows', () => {
    expect(visibleRange(off, -300, 100, 2)).toEqual({ start: 0, end: 4 });
  });
  it('a view below a short list still draws its last row', () => {
    const short = rowOffsets([1, 2, 3], new Map(), 50);
    expect(visibleRange(short, 400, 1000, 0)).toEqual({ start: 2, end: 3 });
  });
  it('no rows, nothing drawn', () => {
    expect(visibleRange([0], 0, 600, 5)).toEqual({ start: 0, end: 0 });
  });
  it('rows of other heights', () => {
    const mixed = rowOffsets(['a', 'b', 'c', 'd'], new Map([['b', 500]]), 50);
    // b spans 50..550: a view of 100..200 is inside it alone.
    expect(visibleRange(mixed, 100, 200, 0)).toEqual({ start: 1, end: 2 });
  });
});

describe('scrollFor', () => {
  const off = [0, 50, 100, 150, 200, 250];
  it('leaves a row in view where it is', () => {
    expect(scrollFor(off, 2, 0, 80, 100)).toBe(80);
  });
  it('centres a row out of view, below the list top', () => {
    // row 4: 200..250 with the list 30 px down; centre 255 in a 100 px view.
    expect(scrollFor(off, 4, 30, 0, 100)).toBe(205);
    expect(scrollFor(off, 0, 0, 150, 100)).toBe(0);
  });
});
