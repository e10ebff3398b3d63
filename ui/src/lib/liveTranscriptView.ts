// Draws the live transcript's lines into a pane and keeps them in step with
// the LiveLines change sets: a poll touches only the nodes of the lines it
// changed. Text goes in as text nodes, never as HTML. While the reader is
// within STICK_PX of the bottom the pane follows new lines.
import type { Line, LineChange, LiveLines } from './liveLines';

export const STICK_PX = 24;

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

export interface ViewOptions {
  lines: LiveLines;
  /** The element that scrolls (the list's parent by default). */
  scroller?: HTMLElement;
  /** Told after each change whether the pane still follows the bottom. */
  onstick?: (stuck: boolean) => void;
}

export class LiveTranscriptView {
  #nodes = new Map<number, HTMLElement>();
  #unsubscribe: () => void;
  #scroller: HTMLElement;

  constructor(
    private list: HTMLElement,
    private options: ViewOptions,
  ) {
    this.#scroller = options.scroller ?? list.parentElement ?? list;
    this.#unsubscribe = options.lines.subscribe((c) => this.apply(c));
    this.apply({ reset: true, removed: [], upserted: [...options.lines.lines] });
  }

  apply(change: LineChange): void {
    const stuck = nearBottom(this.#scroller);
    if (change.reset) {
      this.#nodes.clear();
      const frag = document.createDocumentFragment();
      for (const line of this.options.lines.lines) {
        const node = lineNode(line);
        this.#nodes.set(line.key, node);
        frag.append(node);
      }
      this.list.replaceChildren(frag);
    } else {
      for (const line of change.removed) {
        this.#nodes.get(line.key)?.remove();
        this.#nodes.delete(line.key);
      }
      const order = this.options.lines.lines;
      for (const line of change.upserted) {
        this.#nodes.get(line.key)?.remove();
        const node = lineNode(line);
        this.#nodes.set(line.key, node);
        const at = this.options.lines.position(line);
        // The next line already drawn; lines of this same change set that
        // come later are drawn after it, so the order holds.
        let next: HTMLElement | undefined;
        for (let i = at + 1; i < order.length && !next; i++) next = this.#nodes.get(order[i].key);
        this.list.insertBefore(node, next ?? null);
      }
    }
    if (stuck) this.#scroller.scrollTop = this.#scroller.scrollHeight;
    this.options.onstick?.(stuck);
  }

  destroy(): void {
    this.#unsubscribe();
  }
}

/** Svelte action: `use:liveTranscript={{ lines, onstick }}`. */
export function liveTranscript(node: HTMLElement, options: ViewOptions) {
  const view = new LiveTranscriptView(node, options);
  return { destroy: () => view.destroy() };
}
