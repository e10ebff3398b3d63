import { describe, expect, it } from 'vitest';
import { checked, dropped, flaws } from './schema';
import { taskList, type Task } from './tasks';

describe('the task list', () => {
  it('takes a row that repeats a held task by its id as that task, wherever it moved', () => {
    const held = [
      { id: 'a', status: 'pending', task: 'A', tags: ['x'] },
      { id: 'b', status: 'pending', task: 'B' },
    ] as Task[];
    const rows = [
      { id: 'b', status: 'pending', task: 'B' },
      { id: 'a', status: 'approved', task: 'A', tags: ['x'] },
      { id: 'c', status: 'pending' },
      { id: '', status: 'pending' },
    ];
    const got = checked(taskList(held), JSON.parse(JSON.stringify({ tasks: rows })), 'GET /tasks');
    expect(got.tasks.map((t) => [t.id, t.status])).toEqual([
      ['b', 'pending'],
      ['a', 'approved'],
      ['c', 'pending'],
    ]);
    expect(got.tasks[0]).toBe(held[1]);
    expect(got.tasks[1]).not.toBe(held[0]);
    // Nothing held: every row is checked, the odd one dropped.
    const fresh = checked(taskList(), { tasks: rows }, 'GET /tasks');
    expect(fresh.tasks.map((t) => t.id)).toEqual(['b', 'a', 'c']);
    expect(fresh.tasks[0]).toBe(rows[0]);
    expect(dropped(fresh.tasks)).toBe(1);
  });

  it('keeps a row with a field of the wrong type, without that field, and names it', () => {
    const rows = [
      { id: 'a', status: 'pending', task: 'A', created_at: '2025-03-03T10:00:00Z' },
      { id: 'n', status: 'pending', task: 'N', created_at: 1741000000, tags: ['x'] },
      {
        id: 'e',
        status: 'failed',
        task: 'E',
        execution_result: { error: { code: 7 }, dry_run: false, server_id: 'chat' },
      },
    ];
    const got = checked(taskList(), { tasks: rows }, 'GET /tasks').tasks;
    expect(got.map((t) => t.id)).toEqual(['a', 'n', 'e']);
    expect(flaws(got[0])).toEqual([]);
    expect(got[1]).toMatchObject({ task: 'N', tags: ['x'] });
    expect(got[1].created_at).toBeUndefined();
    expect(flaws(got[1])).toEqual(['created_at']);
    expect(got[2].execution_result).toEqual({ dry_run: false, server_id: 'chat' });
    expect(flaws(got[2])).toEqual(['execution_result.error']);
  });
});
