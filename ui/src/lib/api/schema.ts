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

const FLAWS: unique symbol = Symbol('keys that failed the checks');

/** The keys ("created_at", "execution_result.error") left out of a row kept by `validItems`. */
export function flaws(row: unknown): readonly string[] {
  return (typeof row === 'object' && row !== null && (row as { [FLAWS]?: string[] })[FLAWS]) || [];
}

const DROPPED: unique symbol = Symbol('rows that could not be kept');

/** How many rows of a list read by `validItems` could not be kept at all. */
export function dropped(list: readonly unknown[]): number {
  return (list as { [DROPPED]?: number })[DROPPED] ?? 0;
}

function withDropped<T>(list: T[], n: number): T[] {
  if (n > 0) Object.defineProperty(list, DROPPED, { value: n });
  return list;
}

type Schema = v.GenericSchema & {
  type: string;
  wrapped?: Schema;
  entries?: Record<string, Schema>;
};

/** The object schema under optional and nullable wrappers, if there is one. */
function objectSchema(schema: Schema): Schema | undefined {
  let s: Schema | undefined = schema;
  while (s?.wrapped && s.type !== 'object' && s.type !== 'loose_object') s = s.wrapped;
  return s && (s.type === 'object' || s.type === 'loose_object') && s.entries ? s : undefined;
}

const isRecord = (x: unknown): x is Record<string, unknown> =>
  typeof x === 'object' && x !== null && !Array.isArray(x);

/**
 * `row` checked key by key against an object schema: a key that fails is left
 * out (or given its default) and named in `out`, an object inside is checked
 * the same way. Undefined when the row is no object or a key that cannot be
 * left out fails (an identity, a status).
 */
function salvage(
  schema: Schema,
  row: unknown,
  out: string[],
  at = '',
): Record<string, unknown> | undefined {
  const obj = objectSchema(schema);
  if (!obj || !isRecord(row)) return undefined;
  const kept: Record<string, unknown> = { ...row };
  for (const [key, entry] of Object.entries(obj.entries!)) {
    const whole = v.safeParse(entry, row[key]);
    if (whole.success) {
      if (whole.output === undefined) delete kept[key];
      else kept[key] = whole.output;
      continue;
    }
    const inner = objectSchema(entry) && salvage(entry, row[key], out, `${at}${key}.`);
    if (inner) {
      kept[key] = inner;
      continue;
    }
    const fallback = v.safeParse(entry, undefined);
    if (!fallback.success) return undefined;
    if (fallback.output === undefined) delete kept[key];
    else kept[key] = fallback.output;
    out.push(`${at}${key}`);
  }
  return kept;
}

/**
 * A list whose items that do not match are not allowed to fail the whole
 * answer: one odd row of a feed or a task list must not hide the rest. A row
 * whose odd keys can be left out is kept without them, and `flaws` names
 * them for the screen to mark; a row that cannot be kept is dropped, and
 * `dropped` counts those for the screen to say so.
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
      let lost = 0;
      for (const row of items) {
        const before = held?.(row);
        if (before !== undefined && sameJson(before, row)) out.push(before);
        else if (v.is(item, row)) out.push(row);
        else {
          const left: string[] = [];
          const kept = salvage(item as unknown as Schema, row, left);
          if (kept && v.is(item, kept)) {
            Object.defineProperty(kept, FLAWS, { value: left });
            out.push(kept as v.InferOutput<S>);
          } else lost++;
        }
      }
      return withDropped(out, lost);
    }),
  );
}

/**
 * One answer (a report of figures, not a list) checked key by key: a key of
 * the wrong kind costs that key only (left out, and named by `flaws` for the
 * screen to mark), as a row of `validItems` would. An answer that cannot be
 * kept at all fails as `checked` does.
 */
export function salvaged<S extends v.GenericSchema>(
  schema: S,
  value: unknown,
  where: string,
): v.InferOutput<S> {
  if (v.is(schema, value)) return v.parse(schema, value);
  const left: string[] = [];
  const kept = salvage(schema as unknown as Schema, value, left);
  if (!kept || !v.is(schema, kept)) return checked(schema, value, where);
  const out = v.parse(schema, kept) as v.InferOutput<S>;
  Object.defineProperty(out, FLAWS, { value: left });
  return out;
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
      const once = rows.filter((row) => {
        const key = identity(row);
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
      });
      return withDropped(once, dropped(rows));
    }),
  );
}
