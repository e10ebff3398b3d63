// The backend's task paths. The board adds status changes, execution... here.
import { getChecked, request } from './backend';
import { apiPath, withQuery } from './path';
import { v, validItems } from './schema';

export const Task = v.looseObject({
  id: v.string(),
  task: v.optional(v.string(), ''),
  status: v.string(),
});
export type Task = v.InferOutput<typeof Task>;

const TaskList = v.looseObject({ tasks: validItems(Task) });

export async function readTasks({ silent = false }: { silent?: boolean } = {}): Promise<Task[]> {
  return (await getChecked(TaskList, '/tasks', { silent })).tasks;
}

// The to-do trash (the Trash screen): trashed tasks, restore, delete for good, empty.
export async function readTaskTrash(): Promise<Task[]> {
  return (await getChecked(TaskList, withQuery('/tasks', { status: 'rejected' }))).tasks;
}

export const setTaskStatus = (id: string, status: string) =>
  request(apiPath`/tasks/${id}/status`, { method: 'POST', body: { status } });

export const deleteTask = (id: string) => request(apiPath`/tasks/${id}`, { method: 'DELETE' });

export const clearTaskTrash = () => request('/tasks/archive/clear', { method: 'POST' });
