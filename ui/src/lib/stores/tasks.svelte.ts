// The task list. Its screen (the board) is built on top of this store.
import { readTasks, type Task } from '../api/tasks';

export type { Task };

export const TASK_REFRESH_MS = 5000;

class Tasks {
  tasks = $state<Task[]>([]);
  error = $state('');

  /** GET "/tasks"; a failure reaches the caller. Background refreshes pass `silent`. */
  async refresh({ silent = false }: { silent?: boolean } = {}): Promise<void> {
    this.tasks = await readTasks({ silent });
  }
}

export const tasks = new Tasks();
