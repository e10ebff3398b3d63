import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

async function setup() {
  vi.resetModules();
  let list = [
    { id: 'n1', text: 'first', label: 'Follow-up' },
    { id: 'n2', text: 'second', category: 'idea' },
    { id: 'n3', text: 'third', raw: true },
  ];
  const shell = fakeShell({
    backend: (method, path) => {
      if (method === 'GET') return json(200, { notes: list });
      if (path === '/notes') list = [];
      else list = list.filter((n) => `/notes/${n.id}` !== path);
      return json(200, { ok: true });
    },
  }).install();
  const mod = await import('./notes.svelte');
  const confirm = await import('./confirm.svelte');
  return { shell, notes: new mod.Notes(), mod, confirm };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('captured notes', () => {
  it('reads every 4 s only while open, newest first', async () => {
    vi.useFakeTimers();
    const { notes, shell } = await setup();
    notes.open();
    await vi.advanceTimersByTimeAsync(8000);
    expect(shell.requests()).toEqual(['GET /notes', 'GET /notes', 'GET /notes']);
    expect(notes.shown.map((n) => n.id)).toEqual(['n3', 'n2', 'n1']);
    notes.close();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.requests()).toHaveLength(3);
  });

  it('deletes a note or all of them only after the confirmation', async () => {
    const { notes, shell, confirm } = await setup();
    await notes.load();
    let done = notes.remove(notes.notes[0]);
    await settle();
    confirm.confirmDialog.cancel();
    await done;
    expect(shell.requests()).toEqual(['GET /notes']);
    done = notes.remove(notes.notes[0]);
    await settle();
    confirm.confirmDialog.confirm();
    await done;
    await settle();
    expect(shell.requests().slice(1)).toEqual(['DELETE /notes/n1', 'GET /notes']);
    done = notes.clearAll();
    await settle();
    expect(confirm.confirmDialog.title).toBe('Delete all 2 notes?');
    confirm.confirmDialog.confirm();
    await done;
    await settle();
    expect(notes.notes).toEqual([]);
  });

  it.each([
    ['the delete works and the read after it fails', 200, ['n2', 'n3'], '', ''],
    ['the delete fails', 500, ['n1', 'n2', 'n3'], "Couldn't delete the note: locked", ''],
    ['the clear fails', 500, ['n1', 'n2', 'n3'], '', "Couldn't clear the notes: locked"],
  ])(
    '%s: the panel shows what the backend holds, and the failure',
    async (name, status, left, deleteError, clearError) => {
      vi.resetModules();
      let reads = 0;
      const list = [{ id: 'n1' }, { id: 'n2' }, { id: 'n3' }];
      fakeShell({
        backend: (method) => {
          if (method === 'GET')
            return ++reads === 1
              ? json(200, { notes: list })
              : json(502, { detail: 'bad gateway' });
          return status === 200 ? json(200, { ok: true }) : json(500, { detail: 'locked' });
        },
      }).install();
      const { Notes } = await import('./notes.svelte');
      const { confirmDialog } = await import('./confirm.svelte');
      const notes = new Notes();
      await notes.load();
      const done = name.includes('clear') ? notes.clearAll() : notes.remove(notes.notes[0]);
      await settle();
      confirmDialog.confirm();
      await done;
      expect(notes.notes.map((n) => n.id)).toEqual(left);
      expect(notes.acts.error('delete:n1') ?? '').toBe(deleteError);
      expect(notes.acts.error('clear') ?? '').toBe(clearError);
    },
  );

  it('names a note by its label, else its category, else "Note"', async () => {
    const { mod } = await setup();
    expect(mod.noteBadge({ id: 1, label: 'L', category: 'c', text: '' })).toBe('L');
    expect(mod.noteBadge({ id: 1, category: 'c', text: '' })).toBe('c');
    expect(mod.noteBadge({ id: 1, text: '' })).toBe('Note');
    expect(mod.notesCount(1)).toBe('1 note');
  });

  it('a failed first read is said as such, never as "no notes"; a later failure keeps the list', async () => {
    const { shell, notes } = await setup();
    let fail = true;
    shell.setBackend(() =>
      fail ? json(503, { detail: 'down' }) : json(200, { notes: [{ id: 'a', text: 'x' }] }),
    );
    await notes.load();
    expect([notes.loaded, notes.loadError]).toEqual([false, "Couldn't load notes: down"]);
    fail = false;
    await notes.load();
    expect([notes.loaded, notes.loadError, notes.notes.length]).toEqual([true, '', 1]);
    fail = true;
    await notes.load();
    expect([notes.loadError, notes.notes.length]).toEqual(['', 1]);
  });
  it('deletes a note once while its delete is on its way, and reads the list after it', async () => {
    vi.resetModules();
    let list = [
      { id: 'n1', text: 'first' },
      { id: 'n2', text: 'second' },
    ];
    let release = () => {};
    const shell = fakeShell({
      backend: (method, path) => {
        if (method === 'GET') return json(200, { notes: list });
        return new Promise((resolve) => {
          release = () => {
            list = list.filter((n) => `/notes/${n.id}` !== path);
            resolve(json(200, { ok: true }));
          };
        });
      },
    }).install();
    const notes = new (await import('./notes.svelte')).Notes();
    const confirm = await import('./confirm.svelte');
    await notes.load();
    const note = notes.notes[0];
    const first = notes.remove(note);
    await settle();
    confirm.confirmDialog.confirm();
    await settle();
    const second = notes.remove(note);
    await settle();
    confirm.confirmDialog.confirm();
    await second;
    release();
    await first;
    await settle();
    expect(shell.requests()).toEqual(['GET /notes', 'DELETE /notes/n1', 'GET /notes']);
    expect(notes.notes.map((n) => n.id)).toEqual(['n2']);
  });
});
