// What a number field keeps of what the user typed: clamped into its range,
// rounded when it holds whole numbers, the fallback when it is not a number.
export interface NumberRange {
  min: number;
  max: number;
  whole?: boolean;
  fallback: number;
}

export function clampNumber(
  raw: string,
  { min, max, whole = false, fallback }: NumberRange,
): number {
  const text = raw.trim();
  const n = Number(text);
  if (text === '' || !Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, whole ? Math.round(n) : n));
}
