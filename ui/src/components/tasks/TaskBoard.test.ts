import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { compile } from 'svelte/compiler';
import { describe, expect, it } from 'vitest';

// A component that declares no rune compiles in legacy mode, where every item
// of a keyed each counts as changed whenever its list is rebuilt: each refresh
// of the board would then re-run all of its cards, changed or not.
describe('the board', () => {
  it('compiles in runes mode, so a refresh re-runs only the cards whose task changed', () => {
    const filename = fileURLToPath(new URL('./TaskBoard.svelte', import.meta.url));
    const out = compile(readFileSync(filename, 'utf8'), { filename, generate: 'client' });
    expect(out.metadata.runes).toBe(true);
  });
});
