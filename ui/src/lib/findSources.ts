// Lists that draw only the rows in view tell find in page about every row
// here, so that a match in a row not drawn is still found, counted and, when
// it becomes the current one, brought into view and highlighted.
export interface FindSource {
  /** The element the drawn rows sit in; matches inside it come from here. */
  container: HTMLElement;
  count(): number;
  /** The texts of row `index` as they are drawn, one per text node. */
  texts(index: number): readonly string[];
  /** Row `index`'s element when it is drawn. */
  drawn(index: number): HTMLElement | null;
  /** Scrolls row `index` into view and answers its element once drawn. */
  reveal(index: number): Promise<HTMLElement | null>;
}

const sources = new Set<FindSource>();

export function registerFindSource(source: FindSource): () => void {
  sources.add(source);
  return () => sources.delete(source);
}

export function findSources(): FindSource[] {
  return [...sources];
}

/** Case-insensitive, non-overlapping matches of `query` in `text` (as find in page counts them). */
export function countMatches(text: string, query: string): number {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return 0;
  const t = text.toLocaleLowerCase();
  let n = 0;
  for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + q.length)) n++;
  return n;
}
