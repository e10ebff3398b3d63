// Untrusted text (transcripts, e-mail subjects, tool output, model answers,
// registry descriptions) is shown as text. The only way to HTML is the
// Markdown component of the kit, through the sanitising renderer; this test
// keeps it that way as screens are added.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = join(__dirname, '..');
const ALLOWED = new Set(['components/ui/Markdown.svelte']);
const RAW_HTML = [
  /\{@html\b/,
  /\.innerHTML\s*=/,
  /\.outerHTML\s*=/,
  /insertAdjacentHTML/,
  /document\.write/,
];

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === 'test' ? [] : sources(path);
    return /\.(svelte|ts)$/.test(e.name) && !/\.test\.ts$/.test(e.name) ? [path] : [];
  });
}

describe('untrusted text', () => {
  it('reaches the page as HTML only through the Markdown component', () => {
    const offenders = sources(SRC)
      .map((file) => relative(SRC, file))
      .filter((file) => !ALLOWED.has(file))
      .filter((file) => RAW_HTML.some((re) => re.test(readFileSync(join(SRC, file), 'utf8'))));
    expect(offenders).toEqual([]);
  });

  it('the Markdown component renders through the sanitiser and hands links to the opener', () => {
    const text = readFileSync(join(SRC, 'components/ui/Markdown.svelte'), 'utf8');
    expect(text).toMatch(/\{@html renderMarkdown\(source\)\}/);
    expect(text).toMatch(/use:externalLinks/);
  });
});
