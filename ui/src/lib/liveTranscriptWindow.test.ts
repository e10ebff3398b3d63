// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { LiveLines } from './liveLines';
import { LiveTranscriptView, OVERSCAN, lineText, windowOf } from './liveTranscriptView';
import { findSources } from './findSources';

const line = (seq: number, text = `line ${seq}`) => ({
  seq,
  ts: seq,
  at: '00:00',
  speaker: seq % 2 ? 'You' : 'Others',
  text,
  final: true,
});

/** A pane of 50,000 lines; `stuck` false makes it read as scrolled up. */
function pane(count: number, { stuck = true } = {}) {
  const lines = new LiveLines();
  lines.replaceAll(Array.from({ length: count }, (_, i) => line(i + 1)));
  const scroller = document.createElement('div');
  const list = document.createElement('div');
  scroller.append(list);
  document.body.append(scroller);
  Object.defineProperty(scroller, 'clientHeight', { value: 220 });
  Object.defineProperty(scroller, 'scrollHeight', { get: () => (stuck ? 220 : 1_000_000) });
  const view = new LiveTranscriptView(list, { lines, scroller });
  const records: MutationRecord[] = [];
  const watch = new MutationObserver((r) => records.push(...r));
  watch.observe(list, { childList: true });
  const mutations = () => {
    records.push(...watch.takeRecords());
    const added = records.reduce((n, r) => n + r.addedNodes.length, 0);
    const removed = records.reduce((n, r) => n + r.removedNodes.length, 0);
    records.length = 0;
    return { added, removed };
  };
  return { lines, list, scroller, view, mutations };
}

describe('windowOf', () => {
  const span = 10 + 2 * OVERSCAN;
  it.each([
    // count, stuck, top (px, rows of 20 px) → start, end
    [50_000, true, 0, 50_000 - span, 50_000],
    [50_000, false, 20 * 1000, 1000 - OVERSCAN, 1000 - OVERSCAN + span],
    [50_000, false, -500, 0, span],
    [50_000, false, 20 * 60_000, 50_000 - span, 50_000],
    [5, true, 0, 0, 5],
    [5, false, 400, 0, 5],
    [0, true, 0, 0, 0],
  ])('%d lines, following %s, top %d: %d..%d', (count, stuck, top, start, end) => {
    expect(windowOf(count, 20, 10, stuck, top)).toEqual({ start, end });
  });
});

describe('live transcript at length', () => {
  it('keeps only a window of lines in the page, the newest while following', () => {
    const { list, lines } = pane(50_000);
    expect(list.children.length).toBeLessThanOrEqual(40);
    expect(list.lastElementChild?.textContent).toContain('line 50000');
    expect(parseInt(list.style.paddingTop)).toBeGreaterThan(0);
    expect(lines.size).toBe(50_000);
  });

  it('a poll touches only the lines it brings, at any length', () => {
    for (const count of [1_000, 50_000]) {
      const { lines, list, mutations } = pane(count);
      mutations();
      lines.applyEvents(
        Array.from({ length: 10 }, (_, k) => ({ type: 'line', line: line(count + 1 + k) })),
      );
      // Ten lines come in at the bottom, as many old ones leave at the top.
      expect(mutations()).toEqual({ added: 10, removed: 10 });
      expect(list.lastElementChild?.textContent).toContain(`line ${count + 10}`);
      // A poll that brings nothing touches nothing.
      lines.applyEvents([]);
      expect(mutations()).toEqual({ added: 0, removed: 0 });
      // A provisional line replaced in view: that one node.
      lines.applyEvents([{ type: 'line', line: line(count + 10, 'final words') }]);
      expect(mutations()).toEqual({ added: 1, removed: 1 });
      expect(list.lastElementChild?.textContent).toContain('final words');
    }
  });

  it('scrolled up, new lines only grow the space below', () => {
    const { lines, list, scroller, mutations } = pane(50_000, { stuck: false });
    scroller.scrollTop = 0;
    scroller.dispatchEvent(new Event('scroll'));
    lines.applyEvents([]); // re-render at the new place
    mutations();
    const below = parseInt(list.style.paddingBottom);
    const first = list.firstElementChild;
    lines.applyEvents([{ type: 'line', line: line(50_001) }]);
    expect(mutations()).toEqual({ added: 0, removed: 0 });
    expect(list.firstElementChild).toBe(first);
    expect(parseInt(list.style.paddingBottom)).toBeGreaterThan(below);
  });

  it('find in page searches every line and draws the one it shows', async () => {
    const { list, view } = pane(50_000);
    const source = findSources().find((s) => s.container === list);
    expect(source?.count()).toBe(50_000);
    expect(source?.texts(41)).toEqual(['00:00', 'Others:', 'line 42']);
    expect(source?.drawn(41)).toBeNull();
    const node = await source?.reveal(41);
    expect(node?.textContent).toContain('line 42');
    expect(source?.drawn(41)).toBe(node);
    expect(list.children.length).toBeLessThanOrEqual(40);
    view.destroy();
    expect(findSources().some((s) => s.container === list)).toBe(false);
  });

  it('copying the whole pane copies every line, drawn or not', () => {
    const { list, scroller } = pane(3_000);
    const range = document.createRange();
    range.selectNodeContents(scroller);
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
    let copied = '';
    const ev = new Event('copy', { cancelable: true });
    Object.defineProperty(ev, 'clipboardData', {
      value: { setData: (_: string, text: string) => (copied = text) },
    });
    scroller.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    const rows = copied.split('\n');
    expect(rows).toHaveLength(3_000);
    expect(rows[0]).toBe(lineText({ ...line(1), key: 1 }));
    expect(rows[2999]).toBe('00:00 Others: line 3000');
    expect(list.children.length).toBeLessThan(100);
  });
});
