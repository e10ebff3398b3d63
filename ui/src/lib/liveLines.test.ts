// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { LiveLines, type LineChange } from './liveLines';
import { LiveTranscriptView } from './liveTranscriptView';

describe('live transcript view', () => {
  it('touches only the changed nodes and keeps ts-then-seq order', () => {
    const lines = new LiveLines();
    lines.replaceAll([
      { seq: 1, ts: 1, text: 'one' },
      { seq: 3, ts: 3, text: 'three' },
    ]);
    const list = document.createElement('div');
    document.body.append(list);
    new LiveTranscriptView(list, { lines, scroller: list });
    const first = list.firstElementChild;
    const changes: LineChange[] = [];
    lines.subscribe((c) => changes.push(c));
    lines.applyEvents([
      { type: 'line', line: { seq: 2, ts: 2, text: 'two', final: false } },
      { type: 'line', line: { seq: 4, ts: 0, text: 'zero' } },
      { type: 'retract', seq: 3 },
      { type: 'retract', seq: 42 },
    ]);
    expect([...list.children].map((n) => n.textContent)).toEqual(['zero', 'one', 'two']);
    expect(list.children[1]).toBe(first); // the untouched line kept its node
    expect(list.children[2].className).toMatch(/italic/);
    expect(changes).toHaveLength(1);
    expect(changes[0].removed.map((l) => l.key)).toEqual([3]);
    // Text goes in as text, never as markup.
    lines.applyEvents([
      { type: 'line', line: { seq: 9, ts: 9, text: '<b>x</b>', speaker: 'You' } },
    ]);
    expect(list.lastElementChild?.querySelector('b')).toBeNull();
    expect(list.lastElementChild?.textContent).toBe('You:<b>x</b>');
  });

  it('an add and a retract of the same line in one poll leave nothing behind', () => {
    const lines = new LiveLines();
    const list = document.createElement('div');
    new LiveTranscriptView(list, { lines, scroller: list });
    lines.applyEvents([
      { type: 'line', line: { seq: 1, ts: 1, text: 'a' } },
      { type: 'retract', seq: 1 },
    ]);
    expect(list.children).toHaveLength(0);
    expect(lines.size).toBe(0);
  });
});
