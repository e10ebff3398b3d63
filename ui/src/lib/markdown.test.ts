// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from '../test/fakeShell';
import { externalLinks, renderMarkdown } from './markdown';

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

describe('renderMarkdown', () => {
  it('renders GitHub-flavoured Markdown without turning single line breaks into breaks', () => {
    const html = renderMarkdown(
      '# Title\n\nline one\nline two\n\n- a\n- b\n\n~~gone~~ `code`\n\n| x | y |\n|---|---|\n| 1 | 2 |',
    );
    const d = dom(html);
    expect(d.querySelector('h1')?.textContent).toBe('Title');
    expect(d.querySelector('br')).toBeNull();
    expect(d.querySelectorAll('li')).toHaveLength(2);
    expect(d.querySelector('del')?.textContent).toBe('gone');
    expect(d.querySelector('code')?.textContent).toBe('code');
    expect(d.querySelectorAll('td')).toHaveLength(2);
  });

  it.each([
    ['script', '<script>alert(1)</script>hi', 'script'],
    ['inline handler', '<img src=x onerror="alert(1)">', 'img'],
    ['style attribute', '<p style="position:fixed">x</p>', '[style]'],
    ['style element', '<style>body{display:none}</style>', 'style'],
    [
      'form',
      '<form action="https://evil.example"><input name=a><button>go</button></form>',
      'form, input, button',
    ],
    ['iframe', '<iframe src="https://evil.example"></iframe>', 'iframe'],
    ['task-list checkbox', '- [x] done', 'input'],
    ['svg', '<svg><a href="javascript:alert(1)">x</a></svg>', 'svg'],
    ['class and id', '<p class="fixed inset-0" id="app">x</p>', '[class], [id]'],
  ])('drops %s', (_name, markdown, selector) => {
    const d = dom(renderMarkdown(markdown));
    expect(d.querySelector(selector)).toBeNull();
  });

  it('keeps web and mail links, drops other schemes', () => {
    const d = dom(
      renderMarkdown(
        '[a](https://example.com/x) [b](mailto:x@example.com) [c](javascript:alert(1)) [d](file:///etc/passwd) [e](data:text/html,hi)',
      ),
    );
    const hrefs = [...d.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(hrefs).toEqual(['https://example.com/x', 'mailto:x@example.com', null, null, null]);
  });

  it('an empty or non-text input renders nothing', () => {
    expect(renderMarkdown('')).toBe('');
    expect(renderMarkdown(undefined as unknown as string)).toBe('');
  });
});

describe('externalLinks', () => {
  it('hands every link click to the opener and never lets the page navigate', async () => {
    const shell = fakeShell({ commands: { 'plugin:opener|open_url': () => null } }).install();
    const node = dom(renderMarkdown('See [the notes](https://example.com/notes) **now**.'));
    document.body.append(node);
    const action = externalLinks(node);

    const a = node.querySelector('a')!;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    a.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    a.dispatchEvent(middle);
    expect(middle.defaultPrevented).toBe(true);
    // A click elsewhere is left alone.
    const other = new MouseEvent('click', { bubbles: true, cancelable: true });
    node.querySelector('strong')!.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
    await settle();
    expect(shell.calls).toEqual([
      { name: 'plugin:opener|open_url', args: { url: 'https://example.com/notes' } },
      { name: 'plugin:opener|open_url', args: { url: 'https://example.com/notes' } },
    ]);

    action.destroy();
    // (the page itself would now follow the link; keep jsdom from trying)
    document.addEventListener('click', (e) => e.preventDefault(), { once: true });
    a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    await settle();
    expect(shell.calls).toHaveLength(2);
  });

  it('a link of another scheme is still not followed, and not opened either', async () => {
    const shell = fakeShell({ commands: { 'plugin:opener|open_url': () => null } }).install();
    const node = dom('<a href="file:///etc/passwd">x</a>');
    externalLinks(node);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    node.querySelector('a')!.dispatchEvent(click);
    await settle();
    expect(click.defaultPrevented).toBe(true);
    expect(shell.calls).toEqual([]);
  });
});
