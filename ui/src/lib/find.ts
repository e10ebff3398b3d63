// Find in page: plain-text search over the page's text nodes, painted with
// the named highlights "find-match" and "find-current" where the webview has
// them.
export const EXCLUDE_ATTR = 'data-find-exclude';
const SKIP_TAGS = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function excluded(node: Node, root: Node): boolean {
  for (let el = node.parentElement; el; el = el.parentElement) {
    if (SKIP_TAGS.has(el.tagName) || el.hasAttribute(EXCLUDE_ATTR)) return true;
    if (el === root) break;
  }
  return false;
}

/** Every non-overlapping, case-insensitive match of the trimmed query. */
export function findRanges(root: Node, query: string): Range[] {
  const q = query.trim();
  if (q === '') return [];
  const doc = root.ownerDocument ?? (root as Document);
  const re = new RegExp(escapeRegExp(q), 'giu');
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const out: Range[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue ?? '';
    if (text.trim() === '' || excluded(n, root)) continue;
    re.lastIndex = 0;
    for (const m of text.matchAll(re)) {
      const range = doc.createRange();
      range.setStart(n, m.index ?? 0);
      range.setEnd(n, (m.index ?? 0) + m[0].length);
      out.push(range);
    }
  }
  return out;
}

interface HighlightRegistry {
  set(name: string, value: unknown): void;
  delete(name: string): void;
}

function registry(): { highlights: HighlightRegistry; make: (...r: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!css?.highlights || !Highlight) return null;
  return { highlights: css.highlights, make: (...r) => new Highlight(...r) };
}

export function paint(ranges: Range[], current: number): void {
  const reg = registry();
  if (!reg) return;
  reg.highlights.set('find-match', reg.make(...ranges));
  if (ranges[current]) reg.highlights.set('find-current', reg.make(ranges[current]));
  else reg.highlights.delete('find-current');
}

export function clearPaint(): void {
  const reg = registry();
  if (!reg) return;
  reg.highlights.delete('find-match');
  reg.highlights.delete('find-current');
}

function scrollableAncestor(node: Node): HTMLElement | null {
  for (let el = node.parentElement; el; el = el.parentElement) {
    if (el === document.body || el === document.documentElement) return null;
    const style = getComputedStyle(el);
    if (/(auto|scroll|overlay)/.test(style.overflowY) && el.scrollHeight > el.clientHeight) {
      return el;
    }
  }
  return null;
}

/** Brings the match into view, centred in its scrolling ancestor (or the window). */
export function scrollToRange(range: Range): void {
  const rect = range.getBoundingClientRect();
  const box = scrollableAncestor(range.startContainer);
  if (box) {
    const outer = box.getBoundingClientRect();
    if (rect.top < outer.top || rect.bottom > outer.bottom) {
      box.scrollTop += rect.top - outer.top - (box.clientHeight - rect.height) / 2;
    }
    return;
  }
  if (rect.top < 0 || rect.bottom > window.innerHeight) {
    window.scrollBy(0, rect.top - (window.innerHeight - rect.height) / 2);
  }
}
