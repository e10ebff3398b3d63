// The review dialog's form: which field each property of a tool's input
// schema becomes, how the drafted arguments seed it, and how the arguments
// are built back from it. Plain functions, so the rules are tested without a
// page.
import type { ToolSchema } from '../api/tasks';

export type FieldKind = 'boolean' | 'enum' | 'json' | 'number' | 'integer' | 'text';

export interface FormField {
  key: string;
  kind: FieldKind;
  required: boolean;
  description: string;
  /** The choices of an enumeration, as text (the schema's values in `enumValues`). */
  choices: string[];
  enumValues: unknown[];
  /** Text of the field, or the switch's state for a boolean. */
  value: string | boolean;
  /** The drafted arguments held this key (a boolean there is written back even when off). */
  had: boolean;
  /** The user changed the field (an optional boolean turned off is written as false). */
  touched: boolean;
  /**
   * The drafted value, when the field cannot show it as its kind (an object
   * in a text field, a text in a number field): the field shows it as JSON,
   * and until the user edits the field it is written back as it came.
   */
  asIs?: { value: unknown; kind: FieldKind };
}

function typeOf(prop: Record<string, unknown>): string {
  const t = prop.type;
  if (typeof t === 'string') return t;
  if (Array.isArray(t))
    return (t.find((x) => typeof x === 'string' && x !== 'null') as string) ?? '';
  return '';
}

export function kindOf(prop: Record<string, unknown>): FieldKind {
  if (Array.isArray(prop.enum) && prop.enum.length > 0) return 'enum';
  switch (typeOf(prop)) {
    case 'boolean':
      return 'boolean';
    case 'object':
    case 'array':
      return 'json';
    case 'integer':
      return 'integer';
    case 'number':
      return 'number';
    default:
      return 'text';
  }
}

export function isBlank(value: unknown): boolean {
  return (
    value === undefined || value === null || (typeof value === 'string' && value.trim() === '')
  );
}

export function hasProperties(schema: ToolSchema | null | undefined): boolean {
  return !!schema?.properties && Object.keys(schema.properties).length > 0;
}

/** Required fields of `schema` whose value is absent or blank text. */
export function missingFields(
  schema: ToolSchema | null | undefined,
  args: Record<string, unknown>,
): string[] {
  return (schema?.required ?? []).filter((key) => isBlank(args[key]));
}

/** The arguments as the JSON editor shows them. */
export const argsToText = (args: Record<string, unknown>) => JSON.stringify(args, null, 2);

export type Parsed = { ok: true; args: Record<string, unknown> } | { ok: false; error: string };

export function parseArgs(text: string): Parsed {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: 'Not valid JSON.' };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return { ok: false, error: 'Arguments must be a JSON object.' };
  }
  return { ok: true, args: value as Record<string, unknown> };
}

/** Whether a field of `kind` shows `raw` as it is (and builds it back the same). */
function fits(kind: FieldKind, raw: unknown, enumValues: readonly unknown[]): boolean {
  switch (kind) {
    case 'json':
      return true;
    case 'boolean':
      return typeof raw === 'boolean';
    case 'number':
      return typeof raw === 'number' && Number.isFinite(raw);
    case 'integer':
      return typeof raw === 'number' && Number.isInteger(raw);
    case 'enum':
      return enumValues.some((e) => e === raw);
    case 'text':
      return typeof raw === 'string';
  }
}

/** One field per property of the schema, seeded from the arguments. Throws on a bad text. */
export function seedForm(schema: ToolSchema, argsText: string): FormField[] {
  const parsed = parseArgs(argsText);
  if (!parsed.ok) throw new Error(parsed.error);
  const args = parsed.args;
  const required = new Set(schema.required ?? []);
  return Object.entries(schema.properties ?? {}).map(([key, prop]) => {
    let kind = kindOf(prop);
    const raw = args[key];
    const enumValues = Array.isArray(prop.enum) ? prop.enum : [];
    const absent = raw === undefined || raw === null;
    const misfit = !absent && !fits(kind, raw, enumValues);
    // A switch cannot show anything but on and off: such a value is edited as JSON.
    if (misfit && kind === 'boolean') kind = 'json';
    let value: string | boolean;
    if (kind === 'boolean') value = raw === true;
    else if (absent) value = '';
    else if (kind === 'json') value = JSON.stringify(raw, null, 2);
    else value = misfit ? JSON.stringify(raw) : String(raw);
    const field: FormField = {
      key,
      kind,
      required: required.has(key),
      description: typeof prop.description === 'string' ? prop.description : '',
      choices: enumValues.map((e) => String(e)),
      enumValues,
      value,
      had: key in args,
      touched: false,
    };
    if (misfit) field.asIs = { value: raw, kind: kindOf(prop) };
    return field;
  });
}

export type Built = { ok: true; args: Record<string, unknown> } | { ok: false; error: string };

/**
 * The arguments from the form. Keys the schema does not know are kept from
 * `argsText`. A boolean is written when on; when off only if it is required,
 * was in the drafted arguments or the user turned it off (else the tool
 * would act with its own default, often true). Blank fields are left out. A
 * number must parse; an integer must be whole (never truncated).
 */
export function buildArgs(fields: readonly FormField[], argsText: string): Built {
  const parsed = parseArgs(argsText.trim() === '' ? '{}' : argsText);
  const out: Record<string, unknown> = parsed.ok ? { ...parsed.args } : {};
  for (const f of fields) {
    if (f.asIs && !f.touched) {
      out[f.key] = f.asIs.value;
      continue;
    }
    if (f.kind === 'boolean') {
      if (f.value === true) out[f.key] = true;
      else if (f.required || f.had || f.touched) out[f.key] = false;
      else delete out[f.key];
      continue;
    }
    const text = typeof f.value === 'string' ? f.value.trim() : '';
    if (text === '') {
      delete out[f.key];
      continue;
    }
    if (f.kind === 'number' || f.kind === 'integer') {
      const n = Number(text);
      if (!Number.isFinite(n)) return { ok: false, error: `"${f.key}" must be a number.` };
      if (f.kind === 'integer' && !Number.isInteger(n)) {
        return { ok: false, error: `"${f.key}" must be a whole number.` };
      }
      out[f.key] = n;
    } else if (f.kind === 'json') {
      try {
        out[f.key] = JSON.parse(text);
      } catch {
        return { ok: false, error: `"${f.key}" must be valid JSON.` };
      }
    } else if (f.kind === 'enum') {
      // The schema's own value (an enumeration of numbers stays numbers).
      const i = f.choices.indexOf(text);
      out[f.key] = i >= 0 ? f.enumValues[i] : text;
    } else {
      out[f.key] = text;
    }
  }
  return { ok: true, args: out };
}

const KIND_NAMES: Record<FieldKind, string> = {
  boolean: 'on or off',
  enum: 'one of the choices',
  integer: 'a whole number',
  number: 'a number',
  json: 'JSON',
  text: 'text',
};

/** The note under a field that shows a value it cannot take as its kind. */
export function asIsNote(f: FormField): string {
  if (!f.asIs || f.touched) return '';
  return (
    `Shown as JSON: the drafted value is not ${KIND_NAMES[f.asIs.kind]}. ` +
    'It is sent as it is unless you edit it.'
  );
}

/** The other simple fields a lookup may narrow by: non-blank values, booleans that are on. */
export function lookupContext(
  fields: readonly FormField[],
  except: string,
): Record<string, unknown> | null {
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    if (f.key === except || f.kind === 'json') continue;
    if (f.asIs && !f.touched) {
      out[f.key] = f.asIs.value;
      continue;
    }
    if (f.kind === 'boolean') {
      if (f.value === true) out[f.key] = true;
    } else if (typeof f.value === 'string' && f.value.trim() !== '') {
      out[f.key] = f.value.trim();
    }
  }
  return Object.keys(out).length ? out : null;
}

/** Labels worth keeping: for keys present in the arguments, non-empty text. */
export function keptLabels(
  labels: Record<string, unknown>,
  args: Record<string, unknown>,
): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, label] of Object.entries(labels)) {
    if (key in args && typeof label === 'string' && label !== '') out[key] = label;
  }
  return out;
}

/** The warning over values the AI made up and the backend cleared. */
export function guessedWarning(names: readonly string[]): string {
  if (names.length === 0) return '';
  const one = names.length === 1;
  return (
    `⚠ The AI guessed ${names.join(', ')} but ${one ? "it wasn't" : "they weren't"} ` +
    `mentioned in the meeting, so ${one ? 'it was' : 'they were'} cleared. ` +
    'Enter the real value — never execute a guessed ID.'
  );
}

/** The note at the top of the dialog. */
export function draftNote(hasLookups: boolean): string {
  return (
    'Sent exactly as written when you Execute. The AI drafted this from the card' +
    (hasLookups ? ' and the lookups below' : '') +
    ' — review before running.'
  );
}

/** The required fields the form still leaves empty (a boolean is never empty: off is false). */
export function stillMissing(missing: readonly string[], fields: readonly FormField[]): string[] {
  return missing.filter((key) => {
    const f = fields.find((x) => x.key === key);
    if (!f) return true;
    return f.kind !== 'boolean' && String(f.value).trim() === '';
  });
}
