// The board's columns and their sort, and the reuse of unchanged tasks
// across refreshes (an unchanged card keeps its object, so it is not drawn
// again every 5 s).
import { sameJson } from '../api/schema';
import { isItemLink } from '../external';
import type { Task } from '../api/tasks';

export type ColumnId = 'pending' | 'approved' | 'executed';
export type SortDir = 'newest' | 'oldest';
export type ColumnSort = Record<ColumnId, SortDir>;

export const SORT_KEY = 'taskboard.columnSort.v1';

export const COLUMNS: ReadonlyArray<{ id: ColumnId; title: string; statuses: string[] }> = [
  { id: 'pending', title: 'Pending', statuses: ['pending'] },
  { id: 'approved', title: 'Approved', statuses: ['approved', 'failed'] },
  { id: 'executed', title: 'Done', statuses: ['executed'] },
];

export const DEFAULT_SORT: ColumnSort = {
  pending: 'newest',
  approved: 'newest',
  executed: 'newest',
};

/** The stored directions; a missing, corrupt or odd value falls back to the default. */
export function parseSort(stored: string | null): ColumnSort {
  const out = { ...DEFAULT_SORT };
  if (!stored) return out;
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return out;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return out;
  for (const id of Object.keys(out) as ColumnId[]) {
    const dir = (value as Record<string, unknown>)[id];
    if (dir === 'newest' || dir === 'oldest') out[id] = dir;
  }
  return out;
}

export function loadSort(
  storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage,
): ColumnSort {
  try {
    return parseSort(storage?.getItem(SORT_KEY) ?? null);
  } catch {
    return { ...DEFAULT_SORT };
  }
}

export function saveSort(
  sort: ColumnSort,
  storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage,
): void {
  try {
    storage?.setItem(SORT_KEY, JSON.stringify(sort));
  } catch {
    // storage full or refused: the directions last for this page only
  }
}

export function sortTitle(dir: SortDir): string {
  return dir === 'newest'
    ? 'Newest first — click for oldest first'
    : 'Oldest first — click for newest first';
}

function compare(a: Task, b: Task): number {
  const ta = a.created_at ?? '';
  const tb = b.created_at ?? '';
  if (ta !== tb) return ta < tb ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function columnTasks(tasks: readonly Task[], column: ColumnId, dir: SortDir): Task[] {
  const statuses = COLUMNS.find((c) => c.id === column)!.statuses;
  const list = tasks.filter((t) => statuses.includes(t.status));
  list.sort(compare);
  if (dir === 'newest') list.reverse();
  return list;
}

/**
 * The new list with every task that did not change replaced by its previous
 * object. Returns the previous list itself when nothing changed at all.
 */
export function reuseUnchanged(previous: readonly Task[], next: Task[]): Task[] {
  const before = new Map<string, Task>();
  for (const t of previous) before.set(t.id, t);
  let same = previous.length === next.length;
  const out = next.map((t, i) => {
    const old = before.get(t.id);
    if (old && sameJson(old, t)) {
      if (previous[i] !== old) same = false;
      return old;
    }
    same = false;
    return t;
  });
  return same ? (previous as Task[]) : out;
}

/** "Permanently delete “{text}”?" with the first 60 characters, or "this item". */
export function hardDeleteTitle(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  return `Permanently delete “${t ? t.slice(0, 60) : 'this item'}”?`;
}

export function emptyTrashTitle(n: number): string {
  return `Permanently delete all ${n} to-do${n > 1 ? 's' : ''} in the Trash?`;
}

export type ResultView =
  | { kind: 'none' }
  | { kind: 'failed'; text: string }
  | {
      kind: 'real';
      headline: string;
      fields: Array<[string, string]>;
      url: string | null;
      raw: string;
    }
  | { kind: 'json'; raw: string };

function shown(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** What a card shows of its execution result. */
export function resultView(task: Task): ResultView {
  const r = task.execution_result;
  if (task.status === 'failed') {
    return {
      kind: 'failed',
      text: r?.error || 'Execution failed — no error detail was returned. Retry below.',
    };
  }
  if (!r) return { kind: 'none' };
  const raw = JSON.stringify(r.result ?? r, null, 2);
  const result = r.result;
  if (!r.dry_run && typeof result === 'object' && result !== null && !Array.isArray(result)) {
    const o = result as Record<string, unknown>;
    const fields =
      typeof o.fields === 'object' && o.fields !== null && !Array.isArray(o.fields)
        ? Object.entries(o.fields as Record<string, unknown>).map(
            ([k, v]) => [k, shown(v)] as [string, string],
          )
        : [];
    return {
      kind: 'real',
      headline: typeof o.headline === 'string' ? o.headline : '',
      fields,
      url: isItemLink(o.url) ? o.url : null,
      raw,
    };
  }
  return { kind: 'json', raw };
}

export const DRY_RUN_NOTE =
  'This was a dry run — nothing was actually created. Turn on “Live execution” in Settings → Tasks, then Execute again.';
