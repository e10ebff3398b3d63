// Markdown from the backend (summaries, answers, release notes) becomes HTML
// through an explicit allow-list: no scripts, no styles, no forms, no images.
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import { openExternal } from './external';

const ALLOWED_TAGS = [
  'a',
  'p',
  'br',
  'hr',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'ul',
  'ol',
  'li',
  'strong',
  'em',
  'b',
  'i',
  'del',
  's',
  'code',
  'pre',
  'blockquote',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'sup',
  'sub',
];
const ALLOWED_ATTR = ['href', 'title', 'start', 'colspan', 'rowspan'];
const ALLOWED_URI_REGEXP = /^(?:https?:|mailto:)/i;

export function renderMarkdown(markdown: string): string {
  if (typeof markdown !== 'string' || markdown === '') return '';
  const html = marked.parse(markdown, { gfm: true, breaks: false, async: false }) as string;
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}

/**
 * Hands every link click inside `node` to the opener, so a click never takes
 * the window away from the app. Svelte action.
 */
export function externalLinks(node: HTMLElement) {
  const onClick = (ev: MouseEvent) => {
    if (ev.type === 'auxclick' && ev.button !== 1) return;
    const target = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!target || !node.contains(target)) return;
    ev.preventDefault();
    ev.stopPropagation();
    void openExternal(target.getAttribute('href') ?? '').catch(() => {});
  };
  node.addEventListener('click', onClick);
  node.addEventListener('auxclick', onClick);
  return {
    destroy() {
      node.removeEventListener('click', onClick);
      node.removeEventListener('auxclick', onClick);
    },
  };
}
