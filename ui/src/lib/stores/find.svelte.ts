// The find bar's state: the query, its matches and the current one. Lists
// that draw only the rows in view are searched in their data (./findSources):
// a match in a row not drawn is brought into view before it is highlighted.
import { clearPaint, findRanges, paint, scrollToRange } from '../find';
import { countMatches, findSources, type FindSource } from '../findSources';

/** A match in a row that is not drawn: its row and which match of the row it is. */
interface Undrawn {
  source: FindSource;
  row: number;
  nth: number;
}
type Match = Range | Undrawn;

const drawn = (m: Match): m is Range => 'startContainer' in m;

/** The matches of one windowed list, rows in order: drawn rows from the page, the others from their texts. */
function sourceMatches(source: FindSource, query: string): Match[] {
  const out: Match[] = [];
  const n = source.count();
  for (let row = 0; row < n; row++) {
    const el = source.drawn(row);
    if (el) {
      out.push(...findRanges(el, query));
      continue;
    }
    let k = 0;
    for (const text of source.texts(row)) k += countMatches(text, query);
    for (let nth = 0; nth < k; nth++) out.push({ source, row, nth });
  }
  return out;
}

/** The page's matches and every windowed list's, in the page's order. */
export function allMatches(root: Node, query: string): Match[] {
  const sources = findSources().filter((s) => root.contains(s.container));
  const inSource = (r: Range) => sources.some((s) => s.container.contains(r.startContainer));
  const page: Match[] = findRanges(root, query).filter((r) => !inSource(r));
  // Each list's matches go in before the first page match that follows it.
  const blocks = sources
    .map((s) => ({
      at: page.findIndex(
        (r) =>
          !!(
            (r as Range).startContainer.compareDocumentPosition(s.container) &
            Node.DOCUMENT_POSITION_PRECEDING
          ),
      ),
      source: s,
    }))
    .map((b) => ({ ...b, at: b.at < 0 ? page.length : b.at }))
    .sort((a, b) =>
      a.at !== b.at
        ? a.at - b.at
        : a.source.container.compareDocumentPosition(b.source.container) &
            Node.DOCUMENT_POSITION_FOLLOWING
          ? -1
          : 1,
    );
  const out: Match[] = [];
  let taken = 0;
  for (const b of blocks) {
    out.push(...page.slice(taken, b.at), ...sourceMatches(b.source, query));
    taken = b.at;
  }
  out.push(...page.slice(taken));
  return out;
}

class Find {
  open = $state(false);
  query = $state('');
  count = $state(0);
  index = $state(0);
  /** Bumped to ask the bar to focus and select its field. */
  focusRequest = $state(0);
  #matches: Match[] = [];
  #root: Node | null = null;

  show(): void {
    this.open = true;
    this.focusRequest += 1;
  }

  close(): void {
    this.open = false;
    this.#matches = [];
    this.count = 0;
    this.index = 0;
    clearPaint();
  }

  /** The counter: "3/7", "0/0" without matches, empty for a blank query. */
  get counter(): string {
    if (this.query.trim() === '') return '';
    return this.count === 0 ? '0/0' : `${this.index + 1}/${this.count}`;
  }

  #paint(): void {
    const ranges = this.#matches.filter(drawn);
    const current = this.#matches[this.index];
    paint(ranges, current && drawn(current) ? ranges.indexOf(current) : -1);
  }

  #search(root: Node): void {
    this.#root = root;
    this.#matches = allMatches(root, this.query);
    this.count = this.#matches.length;
    if (this.index >= this.count) this.index = 0;
    this.#paint();
  }

  /** Highlights the current match and scrolls it into view, drawing its row first when needed. */
  async #show(): Promise<void> {
    let m = this.#matches[this.index];
    // A windowed list may have taken the row away since the last search (a
    // live range whose text left the page collapses where it was).
    if (m && drawn(m) && (m.collapsed || !m.startContainer.isConnected)) {
      this.#search(this.#root ?? document.body);
      m = this.#matches[this.index];
    }
    if (!m) return;
    if (!drawn(m)) {
      const el = await m.source.reveal(m.row);
      // A refresh meanwhile makes new entries: the same match is the same row and place.
      const now = this.#matches[this.index];
      const same = now && !drawn(now) && now.source === m.source && now.row === m.row;
      if (!el || !(now === m || (same && now.nth === m.nth))) return;
      const inRow = findRanges(el, this.query);
      const range = inRow[Math.min(m.nth, inRow.length - 1)];
      if (!range) return;
      this.#matches[this.index] = range;
      this.#paint();
      scrollToRange(range);
      return;
    }
    this.#paint();
    scrollToRange(m);
  }

  setQuery(query: string, root: Node = document.body): Promise<void> {
    this.query = query;
    this.index = 0;
    this.#search(root);
    return this.#show();
  }

  /** After the page changed: the same query again, without scrolling. */
  refresh(root: Node = document.body): void {
    if (this.open) this.#search(root);
  }

  move(step: 1 | -1): Promise<void> {
    if (this.count === 0) return Promise.resolve();
    this.index = (this.index + step + this.count) % this.count;
    return this.#show();
  }
}

export const find = new Find();
