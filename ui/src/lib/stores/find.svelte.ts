// The find bar's state: the query, its matches and the current one.
import { clearPaint, findRanges, paint, scrollToRange } from '../find';

class Find {
  open = $state(false);
  query = $state('');
  count = $state(0);
  index = $state(0);
  /** Bumped to ask the bar to focus and select its field. */
  focusRequest = $state(0);
  #ranges: Range[] = [];

  show(): void {
    this.open = true;
    this.focusRequest += 1;
  }

  close(): void {
    this.open = false;
    this.#ranges = [];
    this.count = 0;
    this.index = 0;
    clearPaint();
  }

  /** The counter: "3/7", "0/0" without matches, empty for a blank query. */
  get counter(): string {
    if (this.query.trim() === '') return '';
    return this.count === 0 ? '0/0' : `${this.index + 1}/${this.count}`;
  }

  #search(root: Node): void {
    this.#ranges = findRanges(root, this.query);
    this.count = this.#ranges.length;
    if (this.index >= this.count) this.index = 0;
    paint(this.#ranges, this.index);
  }

  setQuery(query: string, root: Node = document.body): void {
    this.query = query;
    this.index = 0;
    this.#search(root);
    if (this.#ranges[0]) scrollToRange(this.#ranges[0]);
  }

  /** After the page changed: the same query again, without scrolling. */
  refresh(root: Node = document.body): void {
    if (this.open) this.#search(root);
  }

  move(step: 1 | -1): void {
    if (this.count === 0) return;
    this.index = (this.index + step + this.count) % this.count;
    paint(this.#ranges, this.index);
    scrollToRange(this.#ranges[this.index]);
  }
}

export const find = new Find();
