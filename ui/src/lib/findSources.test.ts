// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { countMatches, registerFindSource } from './findSources';
import { allMatches } from './stores/find.svelte';

describe('countMatches', () => {
  it.each([
    ['Meeting 19', 'meeting 19', 1],
    ['aaaa', 'aa', 2],
    ['Zebra zebra ZEBRA', ' zebra ', 3],
    ['anything', '   ', 0],
    ['', 'x', 0],
  ])('%j has %j %d times', (text, query, n) => expect(countMatches(text, query)).toBe(n));
});

describe('find over a windowed list', () => {
  it('finds drawn and undrawn rows in the page order, between the page text around the list', () => {
    document.body.innerHTML = '<p>alpha before</p><ul id="list"></ul><p>alpha after</p>';
    const list = document.getElementById('list')!;
    const rows = ['alpha one', 'beta', 'alpha alpha three', 'alpha four'];
    // Rows 1 and 2 drawn; 0 and 3 not.
    for (const i of [1, 2]) {
      const li = document.createElement('li');
      li.textContent = rows[i];
      li.dataset.row = String(i);
      list.append(li);
    }
    const drawn = (i: number) => list.querySelector<HTMLElement>(`[data-row="${i}"]`);
    const off = registerFindSource({
      container: list,
      count: () => rows.length,
      texts: (i) => [rows[i]],
      drawn,
      reveal: async (i) => drawn(i),
    });
    const found = allMatches(document.body, 'alpha').map((m) =>
      'startContainer' in m
        ? `page:${m.startContainer.parentElement?.dataset.row ?? m.startContainer.textContent}`
        : `row ${m.row}#${m.nth}`,
    );
    expect(found).toEqual([
      'page:alpha before',
      'row 0#0',
      'page:2',
      'page:2',
      'row 3#0',
      'page:alpha after',
    ]);
    off();
    // Unregistered: only what the page shows.
    expect(allMatches(document.body, 'alpha')).toHaveLength(4);
  });
});
