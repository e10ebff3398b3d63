import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile } from 'svelte/compiler';
import { describe, expect, it } from 'vitest';
import config from '../../svelte.config.js';

// In legacy mode every item of a keyed each counts as changed whenever its
// list is rebuilt (each refresh of the board re-ran all of its cards), and a
// plain `let` is silently reactive. Every component of the app is compiled
// here as the build compiles it, with the options of svelte.config.js.
const ui = fileURLToPath(new URL('../..', import.meta.url));

function components(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return components(path);
    return e.name.endsWith('.svelte') ? [path] : [];
  });
}

const files = [...components(join(ui, 'src')), ...components(join(ui, 'gallery'))];

describe('runes mode', () => {
  it('finds the components', () => {
    expect(files.length).toBeGreaterThan(80);
    expect(files.map((f) => relative(ui, f))).toContain('src/components/tasks/TaskBoard.svelte');
  });

  it.each(files.map((f) => [relative(ui, f), f]))('%s compiles in runes mode', (_name, file) => {
    const out = compile(readFileSync(file, 'utf8'), {
      ...config.compilerOptions,
      filename: file,
      generate: 'client',
    });
    expect(out.metadata.runes).toBe(true);
  });

  it('a component written for legacy mode fails to compile with these options', () => {
    const legacy = '<script>export let name = "x";</script>\n<p>{name}</p>';
    const filename = join(ui, 'src/components/Legacy.svelte');
    expect(compile(legacy, { filename }).metadata.runes).toBe(false);
    expect(() => compile(legacy, { ...config.compilerOptions, filename })).toThrow(/export let/);
  });

  it('library components keep their own mode', () => {
    const runes = config.compilerOptions?.runes;
    expect(typeof runes).toBe('function');
    if (typeof runes !== 'function') return;
    expect(runes({ filename: join(ui, 'node_modules/bits-ui/dist/x.svelte') })).toBeUndefined();
    expect(runes({ filename: join(ui, 'src/App.svelte') })).toBe(true);
  });
});
