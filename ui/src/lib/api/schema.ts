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
 * A list whose items that do not match are dropped rather than failing the
 * whole answer: one odd row of a feed or a task list must not hide the rest.
 */
export function validItems<S extends v.GenericSchema>(item: S) {
  return v.pipe(
    v.array(v.unknown()),
    v.transform((items) => items.filter((i): i is v.InferOutput<S> => v.is(item, i))),
  );
}
