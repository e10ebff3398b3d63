// Backend paths with ids and queries in them. No screen builds one by hand:
//   apiPath`/sessions/${id}/audio`        each value URI-component encoded
//   withQuery('/diagnostics/logs', { limit: 300, q })   empty values left out
// "." and ".." are encoded too, or a path of id ".." would name the parent.

export type PathValue = string | number;

export function encodeSegment(value: PathValue): string {
  const text = String(value);
  if (text === '.' || text === '..') return text.replace(/\./g, '%2E');
  return encodeURIComponent(text);
}

export function apiPath(parts: TemplateStringsArray, ...values: PathValue[]): string {
  let out = parts[0];
  values.forEach((value, i) => {
    if (typeof value === 'number' && !Number.isFinite(value)) {
      throw new Error(`bad path value ${value}`);
    }
    if (value === '') throw new Error('empty id in a backend path');
    out += encodeSegment(value) + parts[i + 1];
  });
  return out;
}

export type QueryValue = string | number | boolean | null | undefined;

/** Appends the query; `null`, `undefined` and '' are left out, the rest encoded. */
export function withQuery(path: string, params: Record<string, QueryValue>): string {
  const pairs = Object.entries(params)
    .filter(([, value]) => value !== null && value !== undefined && value !== '')
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  if (pairs.length === 0) return path;
  return `${path}${path.includes('?') ? '&' : '?'}${pairs.join('&')}`;
}
