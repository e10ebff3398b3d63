// The one way a backend answer is checked before a store keeps it: a valibot
// schema per answer, and `checked` (or `getChecked` in ./backend, request and
// check in one) turning a mismatch into an error whose text names the request
// and the key, e.g.
//   unexpected answer to GET /config/diagnostics: retention_days: expected number, got "x"
// so a wrong answer reaches the screen as a message, never as a crash in a
// template. Answers are objects that may grow keys: use `v.looseObject`.
import * as v from 'valibot';

export { v };

export class AnswerError extends Error {
  constructor(
    readonly where: string,
    readonly key: string,
    detail: string,
  ) {
    super(`unexpected answer to ${where}: ${key ? `${key}: ` : ''}${detail}`);
    this.name = 'AnswerError';
  }
}

function describe(issue: v.BaseIssue<unknown>): string {
  if (issue.kind !== 'schema' || issue.type === 'custom') return issue.message;
  if (issue.received === 'undefined') return 'missing';
  return `expected ${issue.expected}, got ${issue.received}`;
}

/** `value` checked against `schema`; `where` names the request ("GET /tasks"). */
export function checked<S extends v.GenericSchema>(
  schema: S,
  value: unknown,
  where: string,
): v.InferOutput<S> {
  const result = v.safeParse(schema, value);
  if (result.success) return result.output;
  const issue = result.issues[0];
  throw new AnswerError(where, v.getDotPath(issue) ?? '', describe(issue));
}

/** "GET /sessions/a%2Fb" for "/sessions/a%2Fb?x=1": the query may hold user text. */
export function requestName(path: string, method = 'GET'): string {
  const q = path.indexOf('?');
  return `${method} ${q < 0 ? path : path.slice(0, q)}`;
}

/** An answer that is some JSON object (not an array), its keys unchecked. */
export const AnyObject = v.custom<Record<string, unknown>>(
  (x) => typeof x === 'object' && x !== null && !Array.isArray(x),
  'expected a JSON object',
);
export type AnyObject = v.InferOutput<typeof AnyObject>;

/**
 * Whether two values read from JSON are the same JSON: the same keys in the
 * same order (a card shows a result with its keys in order) and equal values.
 * Walks the two rather than writing both out as text, which on a list of
 * thousands of rows read every few seconds costs more than the rows' drawing.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    if (a.length !== bs.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], bs[i])) return false;
    return true;
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const ky = Object.keys(y);
  let i = 0;
  for (const k in x) if (k !== ky[i++] || !sameJson(x[k], y[k])) return false;
  return i === ky.length;
}

/** Where a row that failed its checks keeps the keys left out of it. */
const FLAWED = '__flawed';

/** The keys of a list row that failed the answer's checks and were left out (empty for a sound row). */
export function flaws(row: unknown): string[] {
  const keys = (row as Record<string, unknown> | null)?.[FLAWED];
  return Array.isArray(keys) ? (keys as string[]) : [];
}

/**
 * A row that fails `item`, with each value its check found wrong left out
 * (at any depth) and named under `__flawed` ("summary.text"), when that makes
 * it pass; else undefined (its identity itself is wrong, or it is no object).
 */
function mended<S extends v.GenericSchema>(item: S, row: unknown): v.InferOutput<S> | undefined {
  if (typeof row !== 'object' || row === null || Array.isArray(row)) return undefined;
  const result = v.safeParse(item, row);
  if (result.success) return result.output;
  const copy = structuredClone(row) as Record<string, unknown>;
  const bad: string[] = [];
  for (const issue of result.issues) {
    const keys = (issue.path ?? []).map((p) => p.key);
    if (keys.length === 0 || !keys.every((k) => typeof k === 'string' || typeof k === 'number'))
      return undefined;
    let parent: unknown = copy;
    for (const k of keys.slice(0, -1)) parent = (parent as Record<string, unknown>)?.[k as string];
    if (typeof parent !== 'object' || parent === null) return undefined;
    delete (parent as Record<string, unknown>)[keys.at(-1) as string];
    bad.push(keys.join('.'));
  }
  const again = v.safeParse(item, copy);
  if (!again.success) return undefined;
  return { ...(again.output as object), [FLAWED]: [...new Set(bad)] } as v.InferOutput<S>;
}

/**
 * A list whose items that do not match do not fail the whole answer: one odd
 * row of a feed or a task list must not hide the rest. A row with a wrong
 * value is kept with what is valid, its wrong keys named (`flaws`) so
 * the screen can mark it; only a row that cannot be told apart (its identity
 * wrong, or no object) is left out.
 *
 * A list read again and again (the board, every 5 s) may pass `held`: for a
 * row, the item this same check accepted at the last read that the row may
 * repeat. A row that is the same JSON as that item is that item, not checked
 * again: the check would give the same answer, and on 2,000 rows it is most
 * of a refresh's cost.
 */
export function validItems<S extends v.GenericSchema>(
  item: S,
  held?: (row: unknown) => v.InferOutput<S> | undefined,
) {
  return v.pipe(
    v.array(v.unknown()),
    v.transform((items) => {
      const out: v.InferOutput<S>[] = [];
      for (const row of items) {
        const before = held?.(row);
        if (before !== undefined && sameJson(before, row)) out.push(before);
        else if (v.is(item, row)) out.push(row);
        else {
          const kept = mended(item, row);
          if (kept !== undefined) out.push(kept);
        }
      }
      return out;
    }),
  );
}

/**
 * `validItems` for a list whose rows have an identity (a task's `id`, an
 * integration's `instance_id`): a second row with the identity of an earlier
 * one is dropped, so a screen keyed by it never meets the same key twice.
 * Rows must carry the identity (the item's schema requires it).
 */
export function uniqueItems<S extends v.GenericSchema>(
  item: S,
  identity: (row: v.InferOutput<S>) => unknown,
  held?: (row: unknown) => v.InferOutput<S> | undefined,
) {
  return v.pipe(
    validItems(item, held),
    v.transform((rows) => {
      const seen = new Set<unknown>();
      return rows.filter((row) => {
        const key = identity(row);
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
      });
    }),
  );
}
