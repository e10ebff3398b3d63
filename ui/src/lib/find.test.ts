// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { findRanges } from './find';

afterEach(() => {
  document.body.innerHTML = '';
});

function count(html: string, query: string): string[] {
  document.body.innerHTML = html;
  return findRanges(document.body, query).map((r) => r.toString());
}

describe('findRanges', () => {
  it.each([
    ['two in one text node', '<p>the cat and the dog</p>', 'the', ['the', 'the']],
    ['no overlap', '<p>aaaa</p>', 'aa', ['aa', 'aa']],
    [
      'case-insensitive, original text kept',
      '<p>Budget BUDGET budget</p>',
      'budget',
      ['Budget', 'BUDGET', 'budget'],
    ],
    ['query trimmed', '<p>x budget y</p>', '  budget ', ['budget']],
    ['plain text, not a pattern', '<p>c++ and c.. and cxx</p>', 'c++', ['c++']],
    [
      'across elements each node counts',
      '<p>alpha <b>alpha</b></p><div>alpha</div>',
      'alpha',
      ['alpha', 'alpha', 'alpha'],
    ],
    ['blank query', '<p>x</p>', '   ', []],
  ])('%s', (_name, html, query, want) => {
    expect(count(html, query)).toEqual(want);
  });

  it('skips excluded parts, scripts and styles', () => {
    const html =
      '<header data-find-exclude><h1>Meeting Assistant</h1><span>Meeting</span></header>' +
      '<script>var Meeting = 1</script><style>.Meeting{}</style>' +
      '<div role="search" data-find-exclude><input value="Meeting">Meeting</div>' +
      '<main><p>Meeting notes</p></main>';
    expect(count(html, 'meeting')).toEqual(['Meeting']);
    const [range] = findRanges(document.body, 'meeting');
    expect(range.startContainer.parentElement?.tagName).toBe('P');
  });

  it('matches characters whose lower case is longer without shifting ranges', () => {
    expect(count('<p>İstanbul and istanbul</p>', 'istanbul')).toEqual(['istanbul']);
  });
});
