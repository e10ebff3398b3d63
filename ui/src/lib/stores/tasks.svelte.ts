// The task list. Its screen (the board) is built on top of this store.
import { request } from '../api/backend';

export interface Task {
  id: string;
  task: string;
  status: string;
  [key: string]: unknown;
}

export const TASK_REFRESH_MS = 5000;

function isTask(v: unknown): v is Task {
  const t = v as Task | null;
  return !!t && typeof t === 'object' && typeof t.id === 'string' && typeof t.status === 'string';
}

class Tasks {
  tasks = $state<Task[]>([]);
  error = $state('');

  /** GET "/tasks"; a failure reaches the caller. Background refreshes pass `silent`. */
  async refresh({ silent = false }: { silent?: boolean } = {}): Promise<void> {
    const answer = await request<{ tasks?: unknown } | null>('/tasks', { silent });
    const list = answer?.tasks;
    if (!Array.isArray(list)) throw new Error('unexpected task list');
    this.tasks = list.filter(isTask);
  }
}

export const tasks = new Tasks();
