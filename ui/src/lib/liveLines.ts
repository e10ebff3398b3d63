// The live transcript's lines of one recording session, kept sorted by `ts`
// then `seq`. Each change is handed to listeners as a small change set so the
// pane can touch only the nodes that changed: a poll of ten lines into a
// transcript of thousands never re-renders the whole list.
import type { LineEvent, TranscriptLine } from './api/recording';

/** Lines and events as tests and callers may write them (defaults not yet filled in). */
type LineIn = Partial<TranscriptLine>;
type EventIn = Omit<Partial<LineEvent>, 'line'> & { line?: LineIn };

export interface Line extends LineIn {
  /** `seq`, or the position in a full list when a line has none. */
  key: number;
}

export interface LineChange {
  /** Every line was replaced (a full list, or a new session). */
  reset: boolean;
  removed: Line[];
  upserted: Line[];
}

const tsOf = (l: { ts?: number | null }) =>
  typeof l.ts === 'number' && Number.isFinite(l.ts) ? l.ts : 0;

function before(a: Line, b: Line): boolean {
  const ta = tsOf(a);
  const tb = tsOf(b);
  return ta < tb || (ta === tb && a.key < b.key);
}

export class LiveLines {
  #map = new Map<number, Line>();
  #order: Line[] = [];
  #listeners = new Set<(change: LineChange) => void>();

  get size(): number {
    return this.#order.length;
  }

  /** The lines in display order (do not change the array). */
  get lines(): readonly Line[] {
    return this.#order;
  }

  subscribe(listener: (change: LineChange) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** The position at which `line` sits, or would be inserted. */
  position(line: Line): number {
    let lo = 0;
    let hi = this.#order.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (before(this.#order[mid], line)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  clear(): void {
    if (this.#order.length === 0 && this.#map.size === 0) return;
    this.#map.clear();
    this.#order = [];
    this.#emit({ reset: true, removed: [], upserted: [] });
  }

  replaceAll(lines: readonly LineIn[]): void {
    this.#map.clear();
    lines.forEach((l, i) => {
      const key = typeof l.seq === 'number' ? l.seq : i;
      this.#map.set(key, { ...l, key });
    });
    this.#order = [...this.#map.values()].sort((a, b) =>
      before(a, b) ? -1 : before(b, a) ? 1 : 0,
    );
    this.#emit({ reset: true, removed: [], upserted: this.#order });
  }

  /** "retract" removes a line by `seq`; any other event with a line that has a `seq` adds or replaces it. */
  applyEvents(events: readonly EventIn[]): void {
    const removed: Line[] = [];
    const upserted = new Map<number, Line>();
    for (const e of events) {
      if (e.type === 'retract') {
        if (typeof e.seq !== 'number') continue;
        const old = this.#remove(e.seq);
        if (old) {
          if (upserted.has(e.seq)) upserted.delete(e.seq);
          else removed.push(old);
        }
      } else if (e.line && typeof e.line.seq === 'number') {
        const line: Line = { ...e.line, key: e.line.seq };
        const old = this.#remove(line.key);
        if (old && !upserted.has(line.key)) removed.push(old);
        this.#order.splice(this.position(line), 0, line);
        this.#map.set(line.key, line);
        upserted.set(line.key, line);
      }
    }
    if (removed.length || upserted.size) {
      this.#emit({ reset: false, removed, upserted: [...upserted.values()] });
    }
  }

  #remove(key: number): Line | undefined {
    const old = this.#map.get(key);
    if (!old) return undefined;
    this.#map.delete(key);
    const at = this.position(old);
    if (this.#order[at] === old) this.#order.splice(at, 1);
    else this.#order = this.#order.filter((l) => l !== old);
    return old;
  }

  #emit(change: LineChange): void {
    for (const l of [...this.#listeners]) l(change);
  }
}
