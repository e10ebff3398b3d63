import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

async function setup() {
  vi.resetModules();
  const shell = fakeShell({
    backend: (method) =>
      method === 'GET'
        ? json(200, {
            people: [
              { id: 'a', name: 'Ann', samples: 1 },
              { id: 'b', name: 'Bo', samples: 3 },
            ],
          })
        : json(200, { ok: true }),
  }).install();
  const mod = await import('./people.svelte');
  const confirm = await import('./confirm.svelte');
  const p = new mod.People();
  await p.load();
  return { shell, p, mod, confirm };
}

afterEach(() => vi.unstubAllGlobals());

describe('people', () => {
  it('merging a person into itself does nothing', async () => {
    const { p, shell } = await setup();
    p.startMerge(p.people[0]);
    await p.mergeInto(p.people[0]);
    expect(p.merging).toBeNull();
    expect(shell.requests()).toEqual(['GET /people']);
  });

  it('merges the first into the chosen one after confirming', async () => {
    const { p, shell, confirm } = await setup();
    await p.mergeClick(p.people[0]);
    const done = p.mergeClick(p.people[1]);
    await settle();
    expect(confirm.confirmDialog.title).toBe('Merge these people?');
    expect(confirm.confirmDialog.confirmLabel).toBe('Merge');
    confirm.confirmDialog.confirm();
    await done;
    const merge = shell.calls.find((c) => c.args.path === '/people/merge');
    expect(JSON.parse(String(merge?.args.body))).toEqual({ keep_id: 'b', drop_id: 'a' });
  });

  it('an empty name cancels a rename; a name is sent trimmed', async () => {
    const { p, shell } = await setup();
    await p.rename(p.people[0], '   ');
    expect(shell.requests()).toEqual(['GET /people']);
    await p.rename(p.people[0], '  Anna ');
    const rename = shell.calls.find((c) => c.args.path === '/people/a/rename');
    expect(JSON.parse(String(rename?.args.body))).toEqual({ name: 'Anna' });
  });

  it('counts samples', async () => {
    const { mod } = await setup();
    expect([mod.samplesText(1), mod.samplesText(0), mod.samplesText(2)]).toEqual([
      '1 sample',
      '0 samples',
      '2 samples',
    ]);
  });

  it('a rename submitted twice sends one request; a failure stays shown after the re-read', async () => {
    const { p, shell } = await setup();
    let answer!: () => void;
    shell.setBackend(async (method) => {
      if (method === 'GET') return json(200, { people: [{ id: 'a', name: 'Ann', samples: 1 }] });
      await new Promise<void>((r) => (answer = r));
      return json(500, { detail: 'disk full' });
    });
    const first = p.rename(p.people[0], 'Anna');
    const second = p.rename(p.people[0], 'Anna');
    await settle();
    answer();
    await Promise.all([first, second]);
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual(['POST /people/a/rename']);
    expect(shell.requests().at(-1)).toBe('GET /people');
    expect(p.error).toBe('disk full');
  });

  it('a second rename typed while the first is on its way is sent after it, and the last one wins', async () => {
    const { p, shell } = await setup();
    const names: string[] = [];
    const answers: (() => void)[] = [];
    shell.setBackend(async (method, _path, body) => {
      if (method === 'GET') {
        return json(200, { people: [{ id: 'a', name: names.at(-1) ?? 'Ann', samples: 1 }] });
      }
      await new Promise<void>((r) => answers.push(r));
      names.push((typeof body === 'string' ? JSON.parse(body) : body).name);
      return json(200, { ok: true });
    });
    const person = p.people[0];
    const first = p.rename(person, 'Anna');
    await settle();
    expect(p.acts.pending('rename:a')).toBe(true);
    const second = p.rename(person, 'Annabel');
    await settle();
    answers.shift()!();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    answers.shift()!();
    await Promise.all([first, second]);
    await settle();
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual([
      'POST /people/a/rename',
      'POST /people/a/rename',
    ]);
    expect(names).toEqual(['Anna', 'Annabel']);
    expect(p.people[0].name).toBe('Annabel');
    expect(p.acts.pending('rename:a')).toBe(false);
    expect(p.error).toBe('');
  });
});
