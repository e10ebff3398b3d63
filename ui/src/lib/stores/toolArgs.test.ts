import { describe, expect, it } from 'vitest';
import {
  buildArgs,
  stillMissing,
  guessedWarning,
  keptLabels,
  lookupContext,
  missingFields,
  parseArgs,
  seedForm,
} from './toolArgs';

const schema = {
  properties: {
    title: { type: 'string', description: 'Title' },
    project: { type: 'string' },
    priority: { type: 'string', enum: ['low', 'high'] },
    level: { type: 'integer', enum: [1, 2, 3] },
    estimate: { type: 'integer' },
    ratio: { type: 'number' },
    notify: { type: 'boolean' },
    confidential: { type: 'boolean' },
    labels: { type: ['array', 'null'] },
  },
  required: ['title', 'confidential'],
};

function form(args: Record<string, unknown>) {
  return seedForm(schema, JSON.stringify(args));
}

function set(fields: ReturnType<typeof form>, key: string, value: string | boolean) {
  const f = fields.find((x) => x.key === key)!;
  f.value = value;
  f.touched = true;
}

describe('the review form', () => {
  it('takes each property as its kind, seeded from the arguments', () => {
    const fields = form({ title: 'A', labels: ['x'], estimate: 3, notify: true });
    expect(fields.map((f) => [f.key, f.kind, f.required, f.value])).toEqual([
      ['title', 'text', true, 'A'],
      ['project', 'text', false, ''],
      ['priority', 'enum', false, ''],
      ['level', 'enum', false, ''],
      ['estimate', 'integer', false, '3'],
      ['ratio', 'number', false, ''],
      ['notify', 'boolean', false, true],
      ['confidential', 'boolean', true, false],
      ['labels', 'json', false, '[\n  "x"\n]'],
    ]);
  });

  it.each([
    // [what, drafted value, the field's kind, what the field shows]
    ['an object in a text field', { key: 'PRJ-1' }, 'title', 'text', '{"key":"PRJ-1"}'],
    ['a list in a text field', ['PRJ-1', 'PRJ-2'], 'project', 'text', '["PRJ-1","PRJ-2"]'],
    ['a number in a text field', 42, 'project', 'text', '42'],
    ['a text in a number field', '3.5', 'ratio', 'number', '"3.5"'],
    ['a fraction in an integer field', 2.5, 'estimate', 'integer', '2.5'],
    ['a value outside the choices', 'urgent', 'priority', 'enum', '"urgent"'],
    ['a text in a switch', 'yes', 'notify', 'json', '"yes"'],
  ] as const)(
    '%s is shown as JSON and sent back as it came unless edited',
    (_what, value, key, kind, shown) => {
      const args = { title: 'A', confidential: true, [key]: value };
      const fields = form(args);
      const f = fields.find((x) => x.key === key)!;
      expect([f.kind, f.value]).toEqual([kind, shown]);
      const built = buildArgs(fields, JSON.stringify(args));
      expect(built).toEqual({ ok: true, args });
    },
  );

  it('an edited value that came as JSON is built as its field says', () => {
    const args = { title: { key: 'PRJ-1' }, confidential: true };
    const fields = form(args);
    set(fields, 'title', ' PRJ-7 ');
    expect(buildArgs(fields, JSON.stringify(args))).toEqual({
      ok: true,
      args: { title: 'PRJ-7', confidential: true },
    });
  });

  it('a bad argument text does not seed a form', () => {
    expect(() => seedForm(schema, '[1]')).toThrow('Arguments must be a JSON object.');
  });

  it.each([
    // [what, drafted arguments, edits, expected arguments or error]
    [
      'blank fields are left out; unknown keys kept',
      { title: ' A ', extra: 1 },
      [],
      { title: 'A', extra: 1, confidential: false },
    ],
    [
      'an optional boolean never touched stays out',
      { title: 'A' },
      [],
      { title: 'A', confidential: false },
    ],
    [
      'an optional boolean turned off is written as false',
      { title: 'A', notify: true },
      [['notify', false]],
      { title: 'A', notify: false, confidential: false },
    ],
    [
      'an optional boolean the draft held as false stays false',
      { title: 'A', notify: false },
      [],
      { title: 'A', notify: false, confidential: false },
    ],
    [
      'a boolean on is true',
      { title: 'A' },
      [['confidential', true]],
      { title: 'A', confidential: true },
    ],
    [
      'numbers parse',
      { title: 'A' },
      [
        ['estimate', '4'],
        ['ratio', '0.5'],
      ],
      { title: 'A', estimate: 4, ratio: 0.5, confidential: false },
    ],
    [
      'an integer with a fraction is refused, not truncated',
      { title: 'A' },
      [['estimate', '2.5']],
      '"estimate" must be a whole number.',
    ],
    ['a number must parse', { title: 'A' }, [['ratio', 'abc']], '"ratio" must be a number.'],
    ['JSON fields must parse', { title: 'A' }, [['labels', '[1,']], '"labels" must be valid JSON.'],
    [
      'JSON fields parse',
      { title: 'A' },
      [['labels', '{"a": [1]}']],
      { title: 'A', labels: { a: [1] }, confidential: false },
    ],
    [
      'an enumeration keeps the schema value',
      { title: 'A' },
      [
        ['level', '2'],
        ['priority', 'high'],
      ],
      { title: 'A', priority: 'high', level: 2, confidential: false },
    ],
    [
      'a cleared field is removed',
      { title: 'A', project: 'P' },
      [['project', '  ']],
      { title: 'A', confidential: false },
    ],
  ] as const)('%s', (_what, args, edits, want) => {
    const fields = form(args);
    for (const [k, v] of edits) set(fields, k, v);
    const built = buildArgs(fields, JSON.stringify(args));
    if (typeof want === 'string') expect(built).toEqual({ ok: false, error: want });
    else expect(built).toEqual({ ok: true, args: want });
  });

  it('required fields that are absent or blank are missing', () => {
    expect(missingFields(schema, { title: ' ', confidential: false })).toEqual(['title']);
    expect(missingFields(schema, {})).toEqual(['title', 'confidential']);
    expect(missingFields(null, {})).toEqual([]);
  });

  it('a required field filled in the form is no longer missing; a boolean never is', () => {
    const fields = form({});
    set(fields, 'title', 'T');
    expect(stillMissing(['title', 'confidential', 'gone'], fields)).toEqual(['gone']);
    set(fields, 'title', '  ');
    expect(stillMissing(['title'], fields)).toEqual(['title']);
  });

  it('a lookup carries the other simple non-blank fields and the booleans that are on', () => {
    const fields = form({
      title: 'A',
      project: 'P',
      notify: true,
      confidential: false,
      labels: [1],
    });
    expect(lookupContext(fields, 'project')).toEqual({ title: 'A', notify: true });
    expect(lookupContext(form({}), 'title')).toBeNull();
  });

  it.each([
    ['{', { ok: false, error: 'Not valid JSON.' }],
    ['[]', { ok: false, error: 'Arguments must be a JSON object.' }],
    ['null', { ok: false, error: 'Arguments must be a JSON object.' }],
    ['{"a":1}', { ok: true, args: { a: 1 } }],
  ])('the JSON editor text %s', (text, want) => {
    expect(parseArgs(text)).toEqual(want);
  });

  it('labels are kept only for present keys with a label', () => {
    expect(keptLabels({ a: 'A', b: 'B', c: '', d: 4 }, { a: 1, c: 2, d: 3 })).toEqual({ a: 'A' });
  });

  it('the warning over guessed values agrees with their count', () => {
    expect(guessedWarning([])).toBe('');
    expect(guessedWarning(['project'])).toBe(
      "⚠ The AI guessed project but it wasn't mentioned in the meeting, so it was cleared. Enter the real value — never execute a guessed ID.",
    );
    expect(guessedWarning(['a', 'b'])).toContain("a, b but they weren't mentioned");
    expect(guessedWarning(['a', 'b'])).toContain('so they were cleared');
  });
});
