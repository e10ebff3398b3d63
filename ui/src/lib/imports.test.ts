import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// Modules that import each other see one another half-initialised, depending on
// which was loaded first (the log and the request module once did).
const src = fileURLToPath(new URL('..', import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.(ts|svelte)$/.test(e.name) && !e.name.endsWith('.test.ts') ? [path] : [];
  });
}

/** Relative imports that are kept at run time (`import type` is erased). */
function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  const re = /\b(import|export)\s+(type\s+)?(?:[^'";]*?\sfrom\s+)?['"](\.{1,2}\/[^'"]+)['"]/g;
  for (const m of text.matchAll(re)) {
    if (m[2]) continue;
    const base = resolve(dirname(file), m[3]);
    const hit = [base, `${base}.ts`, join(base, 'index.ts')].find(
      (c) => existsSync(c) && statSync(c).isFile(),
    );
    if (hit) out.push(hit);
  }
  return out;
}

function cycles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (n: string) => {
    state.set(n, 'open');
    path.push(n);
    for (const d of graph.get(n) ?? []) {
      if (state.get(d) === 'open') found.push([...path.slice(path.indexOf(d)), d]);
      else if (!state.has(d)) visit(d);
    }
    path.pop();
    state.set(n, 'done');
  };
  for (const n of graph.keys()) if (!state.has(n)) visit(n);
  return found;
}

describe('module imports', () => {
  it('finds the imports a module keeps at run time', () => {
    const file = join(src, 'lib/api/backend.ts');
    const found = importsOf(file, readFileSync(file, 'utf8')).map((f) => relative(src, f));
    expect(found).toContain('lib/log/frontendLog.ts');
    expect(found).toContain('lib/shell/index.ts');
    const typeOnly = "import type { X } from '../shell';\nexport { y } from './path';";
    expect(importsOf(file, typeOnly).map((f) => relative(src, f))).toEqual(['lib/api/path.ts']);
  });

  it('form no cycle', () => {
    const graph = new Map<string, string[]>();
    for (const f of sources(src)) graph.set(f, importsOf(f, readFileSync(f, 'utf8')));
    expect(graph.size).toBeGreaterThan(100);
    const named = cycles(graph).map((c) => c.map((f) => relative(src, f)).join(' -> '));
    expect(named).toEqual([]);
  });

  it('keep the request layer below the stores', () => {
    // lib/api and the shell door are what the stores stand on; what starts the
    // stores (the start sequence) sits above them.
    const below = ['lib/api/', 'lib/shell/', 'lib/log/'];
    const upward: string[] = [];
    for (const f of sources(src)) {
      const from = relative(src, f);
      if (!below.some((d) => from.startsWith(d))) continue;
      for (const to of importsOf(f, readFileSync(f, 'utf8')).map((t) => relative(src, t))) {
        if (to.startsWith('lib/stores/') || to.startsWith('components/'))
          upward.push(`${from} -> ${to}`);
      }
    }
    expect(upward).toEqual([]);
  });
});
