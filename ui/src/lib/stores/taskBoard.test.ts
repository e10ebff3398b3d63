import { describe, expect, it } from 'vitest';
import { isItemLink } from '../external';
import type { Task } from '../api/tasks';
import {
  columnTasks,
  emptyTrashTitle,
  hardDeleteTitle,
  parseSort,
  resultView,
  reuseUnchanged,
} from './taskBoard';

const t = (id: string, status: string, created_at?: string, extra: Partial<Task> = {}): Task =>
  ({ id, status, task: id, created_at, ...extra }) as Task;

describe('the board', () => {
  const list = [
    t('a', 'pending', '2025-01-02'),
    t('b', 'pending', '2025-01-03'),
    t('c', 'approved', '2025-01-01'),
    t('d', 'failed', '2025-01-05'),
    t('e', 'executed'),
    t('f', 'rejected', '2025-01-09'),
    t('g', 'pending', '2025-01-02'),
  ];

  it('puts failed tasks in Approved, sorts by time then id, newest first by default', () => {
    expect(columnTasks(list, 'pending', 'newest').map((x) => x.id)).toEqual(['b', 'g', 'a']);
    expect(columnTasks(list, 'pending', 'oldest').map((x) => x.id)).toEqual(['a', 'g', 'b']);
    expect(columnTasks(list, 'approved', 'newest').map((x) => x.id)).toEqual(['d', 'c']);
    expect(columnTasks(list, 'executed', 'newest').map((x) => x.id)).toEqual(['e']);
  });

  it.each([
    [null, { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['{not json', { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['[1,2]', { pending: 'newest', approved: 'newest', executed: 'newest' }],
    ['"oldest"', { pending: 'newest', approved: 'newest', executed: 'newest' }],
    [
      '{"pending":"oldest","approved":"sideways","executed":5}',
      { pending: 'oldest', approved: 'newest', executed: 'newest' },
    ],
  ])('the stored sort %s', (stored, want) => {
    expect(parseSort(stored)).toEqual(want);
  });

  it('keeps the objects of unchanged tasks across a refresh', () => {
    const before = [t('a', 'pending', 'x'), t('b', 'pending', 'y')];
    const same = reuseUnchanged(before, JSON.parse(JSON.stringify(before)));
    expect(same).toBe(before);
    const next = JSON.parse(JSON.stringify(before));
    next[1].status = 'approved';
    const after = reuseUnchanged(before, next);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1].status).toBe('approved');
  });

  // Any difference a card could show gives the task its new object; the same
  // JSON (nested lists and objects included) keeps the old one. (The equality
  // itself has its own table beside the check.)
  const base = (): Task =>
    t('a', 'executed', '2025-01-01', {
      owner: 'Sam',
      tags: ['x', 'y'],
      evidence: [],
      tool_arguments: { title: 'T', n: 1, opts: { deep: [1, { z: null }] } },
      execution_result: { dry_run: false, result: { headline: 'Done', fields: { a: 1, b: 2 } } },
    });
  it.each<[string, (x: Task) => void, boolean]>([
    ['nothing', () => {}, true],
    [
      'a nested value',
      (x) => ((x.tool_arguments!.opts as { deep: unknown[] }).deep[1] = {}),
      false,
    ],
    ['a list item', (x) => x.tags!.push('z'), false],
    ['null for an empty list', (x) => (x.evidence = null as unknown as string[]), false],
    [
      'the order of a result’s keys',
      (x) => (x.execution_result!.result = { fields: { a: 1, b: 2 }, headline: 'Done' }),
      false,
    ],
  ])(
    'a refresh that changed %s keeps the task object only if nothing changed',
    (_what, change, kept) => {
      const before = [base(), t('b', 'pending', 'y')];
      const next = [base(), t('b', 'pending', 'y')];
      change(next[0]);
      const after = reuseUnchanged(before, next);
      expect(after[0] === before[0]).toBe(kept);
      expect(after[1]).toBe(before[1]);
      expect(after === before).toBe(kept);
      expect(JSON.stringify(after[0])).toBe(JSON.stringify(next[0]));
    },
  );

  it('keeps unchanged objects when tasks come and go or move', () => {
    const before = [t('a', 'pending', 'x'), t('b', 'pending', 'y'), t('c', 'pending', 'z')];
    const next = [t('c', 'pending', 'z'), t('d', 'pending', 'w'), t('a', 'pending', 'x')];
    const after = reuseUnchanged(before, next);
    expect(after).not.toBe(before);
    expect(after.map((x) => x.id)).toEqual(['c', 'd', 'a']);
    expect(after[0]).toBe(before[2]);
    expect(after[1]).toBe(next[1]);
    expect(after[2]).toBe(before[0]);
    // The same tasks in another order are another list.
    const moved = reuseUnchanged(
      before,
      [before[1], before[0], before[2]].map((x) => ({ ...x })),
    );
    expect(moved).not.toBe(before);
    expect(moved[0]).toBe(before[1]);
  });

  it('names what a hard delete removes', () => {
    expect(hardDeleteTitle('')).toBe('Permanently delete “this item”?');
    expect(hardDeleteTitle('x'.repeat(80))).toBe(`Permanently delete “${'x'.repeat(60)}”?`);
    expect(emptyTrashTitle(1)).toBe('Permanently delete all 1 to-do in the Trash?');
    expect(emptyTrashTitle(3)).toBe('Permanently delete all 3 to-dos in the Trash?');
  });

  it.each([
    ['https://x.example', true],
    ['HTTP://x.example', true],
    ['javascript:alert(1)', false],
    ['message:abc', true],
    ['MESSAGE:%3Cid@example.com%3E', true],
    ['mailto:a@example.com', false],
    ['file:///etc/passwd', false],
    [undefined, false],
  ])('a card opens web and message links only: %s', (link, want) => {
    expect(isItemLink(link)).toBe(want);
  });

  it('shows a result by its kind', () => {
    expect(resultView(t('a', 'failed', '', { execution_result: {} }))).toEqual({
      kind: 'failed',
      text: 'Execution failed — no error detail was returned. Retry below.',
    });
    expect(resultView(t('a', 'failed', '', { execution_result: { error: 'boom' } }))).toEqual({
      kind: 'failed',
      text: 'boom',
    });
    const real = resultView(
      t('a', 'executed', '', {
        execution_result: {
          dry_run: false,
          result: { headline: 'Done', fields: { Key: 'K-1', n: 2 }, url: 'javascript:x' },
        },
      }),
    );
    expect(real).toMatchObject({
      kind: 'real',
      headline: 'Done',
      fields: [
        ['Key', 'K-1'],
        ['n', '2'],
      ],
      url: null,
    });
    expect(
      resultView(t('a', 'executed', '', { execution_result: { dry_run: true, result: { a: 1 } } }))
        .kind,
    ).toBe('json');
    expect(resultView(t('a', 'approved')).kind).toBe('none');
  });
});
