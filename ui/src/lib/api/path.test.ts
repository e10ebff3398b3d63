import { describe, expect, it } from 'vitest';
import { apiPath, withQuery } from './path';

describe('ids in paths', () => {
  it.each([
    ['plain', '/sessions/s-1/audio', 's-1'],
    ['slash', '/sessions/a%2Fb/audio', 'a/b'],
    ['query and fragment', '/sessions/a%3Fx%3D1%23f/audio', 'a?x=1#f'],
    ['percent', '/sessions/100%25/audio', '100%'],
    ['blank', '/sessions/a%20b/audio', 'a b'],
    ['unicode', '/sessions/%C3%A9t%C3%A9/audio', 'été'],
    ['dot', '/sessions/%2E/audio', '.'],
    ['dot dot', '/sessions/%2E%2E/audio', '..'],
    ['dots inside stay', '/sessions/a..b/audio', 'a..b'],
    ['number', '/sessions/42/audio', 42],
  ])('%s', (_name, want, id) => {
    expect(apiPath`/sessions/${id}/audio`).toBe(want);
  });

  it('several values, each encoded on its own', () => {
    expect(apiPath`/people/${'a/b'}/speakers/${'c d'}`).toBe('/people/a%2Fb/speakers/c%20d');
  });

  it.each([[''], [Number.NaN], [Infinity]])('%j is refused', (id) => {
    expect(() => apiPath`/sessions/${id}`).toThrow();
  });
});

describe('queries', () => {
  it.each([
    [{ limit: 300 }, '/logs?limit=300'],
    [{ limit: 300, level: '', source: undefined, q: null }, '/logs?limit=300'],
    [{ q: 'a&b=c #1' }, '/logs?q=a%26b%3Dc%20%231'],
    [{ done: false, n: 0 }, '/logs?done=false&n=0'],
    [{}, '/logs'],
  ])('%j gives %s', (params, want) => {
    expect(withQuery('/logs', params)).toBe(want);
  });

  it('adds to a query already there', () => {
    expect(withQuery('/logs?limit=1', { q: 'x' })).toBe('/logs?limit=1&q=x');
  });
});
