import { describe, expect, it } from 'vitest';
import { AnswerError, AnyObject, checked, requestName, v, validItems } from './schema';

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

  it.each([
    ['/tasks', undefined, 'GET /tasks'],
    ['/diagnostics/logs?q=secret%20words', 'GET', 'GET /diagnostics/logs'],
    ['/sessions/a%2Fb', 'DELETE', 'DELETE /sessions/a%2Fb'],
  ])('the request of %s %s is named %s, without its query', (path, method, name) => {
    expect(requestName(path, method)).toBe(name);
  });
});
