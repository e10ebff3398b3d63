// Draws the live transcript's lines into a pane and keeps them in step with
// the LiveLines change sets. Only the lines near the view are in the page
// (a recording of hours has tens of thousands); space of the lines' mean
// height stands in for the rest, so a poll costs the same at any length: it
// touches the nodes of the lines it changed, and lays out a pane of a few
// dozen lines. Text goes in as text nodes, never as HTML. While the reader is
// within STICK_PX of the bottom the pane follows new lines. Find in page
// searches every line (./findSources); copying the whole pane copies every
// line.
import type { Line, LineChange, LiveLines } from './liveLines';
import { registerFindSource } from './findSources';

export const STICK_PX = 24;
/** Lines drawn beyond the view on each side. */
export const OVERSCAN = 10;
/** A line's height until drawn lines are measured. */
const ESTIMATE_PX = 22;

export function nearBottom(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
}

function span(className: string, text: string): HTMLSpanElement {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

export function lineNode(line: Line): HTMLElement {
  const row = document.createElement('div');
  row.className = line.final === false ? 'live-line opacity-60 italic' : 'live-line';
  row.dataset.seq = String(line.key);
  row.append(span('mr-2 text-muted-foreground tabular-nums', line.at ?? ''));
  if (line.speaker) {
    const tone = line.speaker === 'You' ? 'text-primary' : 'text-warning';
    row.append(span(`mr-1.5 font-medium ${tone}`, `${line.speaker}:`));
  }
  row.append(span('', line.text ?? ''));
  return row;
}

/** A line's texts as its node shows them, one per text node. */
export function lineTexts(line: Line): string[] {
  return [line.at ?? '', ...(line.speaker ? [`${line.speaker}:`] : []), line.text ?? ''];
}

/** A line as copied text. */
export const lineText = (line: Line) => lineTexts(line).filter(Boolean).join(' ');

/**
 * The lines to draw: the last ones while following the bottom, else those
 * around `top` (the view's top in the list, px); `rows` lines fit the view.
 */
export function windowOf(
  count: number,
  rowHeight: number,
  rows: number,
  stuck: boolean,
  top: number,
): { start: number; end: number } {
  const span = rows + 2 * OVERSCAN;
  let start = stuck ? count - span : Math.floor(top / rowHeight) - OVERSCAN;
  start = Math.max(0, Math.min(start, count - span));
  return { start, end: Math.min(count, start + span) };
}

export interface ViewOptions {
  lines: LiveLines;
  /** The element that scrolls (the list's parent by default). */
  scroller?: HTMLElement;
  /** Told after each change whether the pane still follows the bottom. */
  onstick?: (stuck: boolean) => void;
}

export class LiveTranscriptView {
  /** The drawn lines: key → the line object drawn and its node. */
  #drawn = new Map<number, { line: Line; node: HTMLElement }>();
  #start = 0;
  #end = 0;
  #heightSum = 0;
  #heightCount = 0;
  #frame = 0;
  #cleanup: (() => void)[] = [];
  #scroller: HTMLElement;

  constructor(
    private list: HTMLElement,
    private options: ViewOptions,
  ) {
    const scroller = (this.#scroller = options.scroller ?? list.parentElement ?? list);
    this.#cleanup.push(options.lines.subscribe((c) => this.apply(c)));
    const onScroll = () => {
      if (this.#frame) return;
      this.#frame = requestAnimationFrame(() => {
        this.#frame = 0;
        const stuck = nearBottom(scroller);
        this.#render(stuck);
        // The drawn lines' true heights may differ from the mean: stay at the bottom.
        if (stuck) scroller.scrollTop = scroller.scrollHeight;
      });
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    const onCopy = (ev: ClipboardEvent) => this.#copy(ev);
    scroller.addEventListener('copy', onCopy);
    this.#cleanup.push(
      () => scroller.removeEventListener('scroll', onScroll),
      () => scroller.removeEventListener('copy', onCopy),
      () => cancelAnimationFrame(this.#frame),
      registerFindSource({
        container: list,
        count: () => options.lines.size,
        texts: (i) => lineTexts(options.lines.lines[i]),
        drawn: (i) => this.#drawn.get(options.lines.lines[i]?.key)?.node ?? null,
        reveal: (i) => Promise.resolve(this.#reveal(i)),
      }),
    );
    this.apply({ reset: true, removed: [], upserted: [] });
  }

  /** How many lines are in the page now (for tests and benches). */
  get drawnCount(): number {
    return this.#drawn.size;
  }

  #rowHeight(): number {
    return this.#heightCount ? this.#heightSum / this.#heightCount : ESTIMATE_PX;
  }

  apply(change: LineChange): void {
    const stuck = nearBottom(this.#scroller);
    if (change.reset) {
      this.#drawn.clear();
      this.list.replaceChildren();
    } else {
      // A changed line is drawn anew; a removed one leaves (render drops it).
      for (const line of change.removed) {
        this.#drawn.get(line.key)?.node.remove();
        this.#drawn.delete(line.key);
      }
    }
    this.#render(stuck);
    if (stuck) this.#scroller.scrollTop = this.#scroller.scrollHeight;
    this.options.onstick?.(stuck);
  }

  /** The list's top in its scroller's content. */
  #listTop(): number {
    if (this.#scroller === this.list) return 0;
    return (
      this.list.getBoundingClientRect().top -
      this.#scroller.getBoundingClientRect().top +
      this.#scroller.scrollTop
    );
  }

  #render(stuck: boolean, top?: number): void {
    const order = this.options.lines.lines;
    const h = this.#rowHeight();
    const rows = Math.ceil((this.#scroller.clientHeight || 220) / h) + 1;
    const { start, end } = windowOf(
      order.length,
      h,
      rows,
      stuck,
      top ?? (stuck ? 0 : this.#scroller.scrollTop - this.#listTop()),
    );
    // Lines leaving the window go first, so that the walk below finds the
    // kept nodes in order and moves none of them.
    const keep = new Set<number>();
    for (let i = start; i < end; i++) keep.add(order[i].key);
    if (this.#drawn.size > 0) {
      for (const [key, d] of this.#drawn) {
        if (keep.has(key)) continue;
        d.node.remove();
        this.#drawn.delete(key);
      }
    }
    const fresh: HTMLElement[] = [];
    let cursor = this.list.firstChild;
    for (let i = start; i < end; i++) {
      const line = order[i];
      let d = this.#drawn.get(line.key);
      if (!d || d.line !== line) {
        if (d && d.node === cursor) cursor = cursor.nextSibling;
        d?.node.remove();
        d = { line, node: lineNode(line) };
        this.#drawn.set(line.key, d);
        fresh.push(d.node);
      }
      if (cursor === d.node) cursor = cursor.nextSibling;
      else this.list.insertBefore(d.node, cursor);
    }
    this.#start = start;
    this.#end = end;
    this.list.style.paddingTop = `${Math.round(start * h)}px`;
    this.list.style.paddingBottom = `${Math.round((order.length - end) * h)}px`;
    // New lines teach the mean height (a layout of the few drawn lines only).
    for (const node of fresh) {
      const nh = node.offsetHeight;
      if (nh > 0) {
        this.#heightSum += nh;
        this.#heightCount++;
      }
    }
  }

  /** Scrolls line `index` to the middle of the pane and answers its node. */
  #reveal(index: number): HTMLElement | null {
    const line = this.options.lines.lines[index];
    if (!line) return null;
    const h = this.#rowHeight();
    const top = index * h;
    this.#render(false, Math.max(0, top - this.#scroller.clientHeight / 2));
    const node = this.#drawn.get(line.key)?.node ?? null;
    if (node) {
      // The pane's place for the line: where it is now drawn.
      this.#scroller.scrollTop +=
        node.getBoundingClientRect().top -
        this.#scroller.getBoundingClientRect().top -
        (this.#scroller.clientHeight - node.offsetHeight) / 2;
    }
    return node;
  }

  /** Copying a selection over the whole list copies every line, drawn or not. */
  #copy(ev: ClipboardEvent): void {
    const sel = window.getSelection();
    const order = this.options.lines.lines;
    if (!sel || !ev.clipboardData || order.length <= this.#end - this.#start) return;
    if (!sel.containsNode(this.list, false)) return;
    ev.clipboardData.setData('text/plain', order.map(lineText).join('\n'));
    ev.preventDefault();
  }

  destroy(): void {
    for (const f of this.#cleanup) f();
  }
}

/** Svelte action: `use:liveTranscript={{ lines, onstick }}`. */
export function liveTranscript(node: HTMLElement, options: ViewOptions) {
  const view = new LiveTranscriptView(node, options);
  return { destroy: () => view.destroy() };
}
