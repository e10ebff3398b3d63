import { describe, expect, it } from 'vitest';
import {
  AnswerError,
  AnyObject,
  checked,
  dropped,
  flaws,
  requestName,
  salvaged,
  sameJson,
  uniqueItems,
  v,
  validItems,
} from './schema';

const Status = v.looseObject({
  state: v.string(),
  seconds: v.optional(v.number(), 0),
  devices: v.optional(v.array(v.looseObject({ id: v.number(), name: v.string() }))),
});

describe('checked answers', () => {
  it.each([
    [null, 'unexpected answer to GET /x: expected Object, got null'],
    [[], 'unexpected answer to GET /x: state: missing'],
    [{}, 'unexpected answer to GET /x: state: missing'],
    [{ state: 3 }, 'unexpected answer to GET /x: state: expected string, got 3'],
    [
      { state: 'idle', seconds: '4' },
      'unexpected answer to GET /x: seconds: expected number, got "4"',
    ],
    [
      { state: 'idle', devices: [{ id: 0, name: 'Mic' }, { id: 1 }] },
      'unexpected answer to GET /x: devices.1.name: missing',
    ],
  ])('%j fails with %s', (answer, text) => {
    let error: unknown;
    try {
      checked(Status, answer, 'GET /x');
    } catch (err) {
      error = err;
    }
    expect(error).toBeInstanceOf(AnswerError);
    expect((error as Error).message).toBe(text);
  });

  it('salvaged: a key of the wrong kind costs that key only, and is named', () => {
    const Report = v.looseObject({
      memory: v.optional(
        v.nullable(
          v.looseObject({
            system_percent: v.optional(v.nullable(v.number())),
            system_used_bytes: v.optional(v.nullable(v.number())),
          }),
        ),
      ),
      disk: v.optional(v.nullable(v.looseObject({ free_bytes: v.optional(v.number()) }))),
    });
    const out = salvaged(
      Report,
      { memory: { system_percent: '81', system_used_bytes: 5 }, disk: { free_bytes: 7 } },
      'GET /metrics',
    );
    expect(out).toEqual({ memory: { system_used_bytes: 5 }, disk: { free_bytes: 7 } });
    expect(flaws(out)).toEqual(['memory.system_percent']);
    const good = salvaged(Report, { disk: { free_bytes: 1 } }, 'GET /metrics');
    expect(flaws(good)).toEqual([]);
    expect(() => salvaged(Report, 'nope', 'GET /metrics')).toThrow(
      /^unexpected answer to GET \/metrics/,
    );
  });

  it('a good answer keeps its unknown keys and gets its defaults', () => {
    expect(checked(Status, { state: 'idle', extra: [1] }, 'GET /x')).toEqual({
      state: 'idle',
      seconds: 0,
      extra: [1],
    });
  });

  it.each([[[]], [null], ['x']])('AnyObject refuses %j', (answer) => {
    expect(() => checked(AnyObject, answer, 'GET /config/llm')).toThrow(
      'unexpected answer to GET /config/llm: expected a JSON object',
    );
  });

  it('validItems drops the rows that do not match and keeps the others', () => {
    const List = v.looseObject({ tasks: validItems(v.looseObject({ id: v.string() })) });
    const got = checked(
      List,
      { tasks: [{ id: 'a' }, null, { id: 1 }, 'x', { id: 'b' }] },
      'GET /t',
    );
    expect(got.tasks.map((t) => t.id)).toEqual(['a', 'b']);
    expect(() => checked(List, { tasks: {} }, 'GET /t')).toThrow('tasks: expected Array');
  });

  it('validItems takes a row that repeats the held item as that item, and checks any other', () => {
    const Row = v.looseObject({ id: v.string(), n: v.optional(v.number()) });
    const held = [
      { id: 'a', n: 1 },
      { id: 'b', n: 2 },
      { id: 'c', n: 3 },
    ];
    const byId = (row: unknown) => held.find((h) => h.id === (row as { id?: unknown })?.id);
    const List = v.looseObject({ rows: validItems(Row, byId) });
    const rows = [
      { id: 'c', n: 3 }, // the same JSON, elsewhere in the list
      { id: 'a', n: 5 }, // changed, and still valid
      { id: 'b', n: 'two' }, // changed, and odd: kept without `n` and marked, not the held item
      { id: 'd' }, // new
      { id: 7 }, // new and odd
      null,
    ];
    const got = checked(List, { rows }, 'GET /r').rows;
    expect(got).toEqual([{ id: 'c', n: 3 }, { id: 'a', n: 5 }, { id: 'b' }, { id: 'd' }]);
    expect(got[0]).toBe(held[2]);
    expect(got[1]).toBe(rows[1]);
    expect(flaws(got[2])).toEqual(['n']);
    expect(got[3]).toBe(rows[3]);
    expect(got.filter((r) => flaws(r).length)).toHaveLength(1);
    // The new row without a usable id and the null could not be kept: counted.
    expect(dropped(got)).toBe(2);
  });

  it('uniqueItems keeps the first row of each identity and drops rows without one', () => {
    const Row = v.looseObject({ id: v.union([v.string(), v.number()]), n: v.number() });
    const List = v.looseObject({ rows: uniqueItems(Row, (r) => r.id) });
    const rows = [
      { id: 'a', n: 1 },
      { id: 'a', n: 2 },
      { n: 3 },
      { id: 1, n: 4 },
      { id: '1', n: 5 },
      { id: 1, n: 6 },
    ];
    expect(checked(List, { rows }, 'GET /r').rows).toEqual([
      { id: 'a', n: 1 },
      { id: 1, n: 4 },
      { id: '1', n: 5 },
    ]);
  });

  it.each<[string, unknown, unknown, boolean]>([
    ['equal objects', { a: [1, { b: null }], c: 'x' }, { a: [1, { b: null }], c: 'x' }, true],
    ['the same keys in another order', { a: 1, b: 2 }, { b: 2, a: 1 }, false],
    ['a key more', { a: 1 }, { a: 1, b: 2 }, false],
    ['null and a missing key', { a: null }, {}, false],
    ['a number and its text', { a: 1 }, { a: '1' }, false],
    ['a list and an object', { a: [] }, { a: {} }, false],
    ['lists of another length', [1, 2], [1, 2, 3], false],
    ['lists in another order', [1, 2], [2, 1], false],
    ['null and an object', null, {}, false],
    ['equal texts', 'x', 'x', true],
  ])('sameJson: %s', (_what, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
    // Never equal where the text differs (the card shows that text).
    if (same) expect(JSON.stringify(a)).toBe(JSON.stringify(b));
  });

  it.each([
    ['/tasks', undefined, 'GET /tasks'],
    ['/diagnostics/logs?q=secret%20words', 'GET', 'GET /diagnostics/logs'],
    ['/sessions/a%2Fb', 'DELETE', 'DELETE /sessions/a%2Fb'],
  ])('the request of %s %s is named %s, without its query', (path, method, name) => {
    expect(requestName(path, method)).toBe(name);
  });
});
