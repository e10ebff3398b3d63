// The arithmetic of a windowed list: only the rows near the view are drawn;
// the rest are stood in for by space of their measured (else estimated)
// height above and below, so the scroll bar stays true.

/** Offsets of each row's top, with the total height last (length n + 1). */
export function rowOffsets<K>(
  keys: readonly K[],
  heights: ReadonlyMap<K, number>,
  estimate: number,
): Float64Array {
  const out = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) out[i + 1] = out[i] + (heights.get(keys[i]) ?? estimate);
  return out;
}

/** The first row whose bottom lies below `y` (n when none). */
export function rowAt(offsets: ArrayLike<number>, y: number): number {
  const n = offsets.length - 1;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export interface RowRange {
  /** First row drawn. */
  start: number;
  /** One past the last row drawn. */
  end: number;
}

/**
 * The rows to draw for a view from `top` to `bottom` (in the list's own
 * coordinates), with `overscan` more on each side so that Tab and the arrow
 * keys always find the next row drawn.
 */
export function visibleRange(
  offsets: ArrayLike<number>,
  top: number,
  bottom: number,
  overscan: number,
): RowRange {
  const n = offsets.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const first = Math.min(rowAt(offsets, Math.max(0, top)), n - 1);
  let last = first;
  while (last < n && offsets[last] < bottom) last++;
  return {
    start: Math.max(0, first - overscan),
    end: Math.min(n, Math.max(last, first + 1) + overscan),
  };
}

/** The scroll position that shows row `index` in a view of `height`: unchanged when it is already in view, else centred. */
export function scrollFor(
  offsets: ArrayLike<number>,
  index: number,
  listTop: number,
  scrollTop: number,
  height: number,
): number {
  const top = listTop + offsets[index];
  const bottom = listTop + offsets[index + 1];
  if (top >= scrollTop && bottom <= scrollTop + height) return scrollTop;
  return Math.max(0, Math.round((top + bottom) / 2 - height / 2));
}
