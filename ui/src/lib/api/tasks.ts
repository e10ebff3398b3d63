// The backend's task paths. The board adds status changes, execution... here.
import { getChecked } from './backend';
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
