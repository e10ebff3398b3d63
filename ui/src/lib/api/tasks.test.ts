import { describe, expect, it } from 'vitest';
import { checked } from './schema';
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
  });
});
