// The board's, people's and digest's changes need the action helper's
// permit: a call without one does not type-check (the `@ts-expect-error`
// lines fail svelte-check when a change can be made without it), and each
// sends its change with it.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';
import { Actions, type Act } from './actions.svelte';
import * as tasks from './tasks';
import * as people from './people';
import * as digest from './digest';

afterEach(() => vi.unstubAllGlobals());

const QUERY = { field: 'project', query: 'p', tool: null, values: null, reset: false };

// Never called: only type-checked.
export function withoutPermit(): void {
  // @ts-expect-error a change needs the permit
  void tasks.setTaskStatus('t1', 'approved');
  // @ts-expect-error a change needs the permit
  void tasks.patchTask('t1', {});
  // @ts-expect-error a change needs the permit
  void tasks.deleteTask('t1');
  // @ts-expect-error a change needs the permit
  void tasks.clearTrash();
  // @ts-expect-error a change needs the permit
  void tasks.executeTask('t1');
  // @ts-expect-error a change needs the permit
  void tasks.prepareArgs('t1');
  // @ts-expect-error a change needs the permit
  void tasks.searchFieldOptions('t1', QUERY);
  // @ts-expect-error a change needs the permit
  void tasks.writeExecution(true);
  // @ts-expect-error a change needs the permit
  void people.renamePerson('p1', 'Ann');
  // @ts-expect-error a change needs the permit
  void people.mergePeople('p1', 'p2');
  // @ts-expect-error a change needs the permit
  void people.forgetPerson('p1');
  // @ts-expect-error a change needs the permit
  void digest.startSync();
  // @ts-expect-error a change needs the permit
  void digest.generateDigest('today');
  // @ts-expect-error a change needs the permit
  void digest.askInbox('What is due?', 'week');
}

describe('changes of the board, people and digest', () => {
  it.each<[string, (act: Act) => Promise<unknown>]>([
    ['POST /tasks/t1/status', (act) => tasks.setTaskStatus(act, 't1', 'approved')],
    ['PATCH /tasks/t1', (act) => tasks.patchTask(act, 't1', {})],
    ['DELETE /tasks/t1', (act) => tasks.deleteTask(act, 't1')],
    ['POST /tasks/archive/clear', (act) => tasks.clearTrash(act)],
    ['POST /tasks/t1/execute', (act) => tasks.executeTask(act, 't1')],
    ['POST /tasks/t1/prepare', (act) => tasks.prepareArgs(act, 't1')],
    ['POST /tasks/t1/field-options', (act) => tasks.searchFieldOptions(act, 't1', QUERY)],
    ['PUT /config/execution', (act) => tasks.writeExecution(act, true)],
    ['POST /people/p1/rename', (act) => people.renamePerson(act, 'p1', 'Ann')],
    ['POST /people/merge', (act) => people.mergePeople(act, 'p1', 'p2')],
    ['DELETE /people/p1', (act) => people.forgetPerson(act, 'p1')],
    ['POST /sync', (act) => digest.startSync(act)],
    ['POST /integrations/digest', (act) => digest.generateDigest(act, 'today')],
    ['POST /integrations/ask', (act) => digest.askInbox(act, 'What is due?', 'week')],
  ])('%s is sent with the permit the helper gave', async (want, change) => {
    const shell = fakeShell({ backend: () => json(200, {}) }).install();
    await new Actions().run('change', change);
    expect(shell.requests()).toEqual([want]);
  });
});
