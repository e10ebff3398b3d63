// The backend's task paths: the list and the trash, status changes, edits,
// execution, the tool's schema, drafted arguments, value lookups, and the
// MCP sign-in the execution may need. Every answer is checked here.
import { getChecked, request } from './backend';
import type { Act } from './actions.svelte';
import { AnyObject, uniqueItems, v, validItems } from './schema';
import { apiPath, withQuery } from './path';

const Text = v.optional(v.nullable(v.string()));
/** A list that may be absent or null (then empty); odd items are dropped. */
function listOf<S extends v.GenericSchema>(item: S) {
  return v.optional(
    v.pipe(
      v.nullable(validItems(item)),
      v.transform((x) => x ?? []),
    ),
    [],
  );
}
const TextList = listOf(v.string());
const Bool = v.optional(v.nullable(v.boolean()));

export const ExecutionResult = v.looseObject({
  error: Text,
  result: v.optional(v.unknown()),
  dry_run: Bool,
  needs_auth: Bool,
  server_id: Text,
});
export type ExecutionResult = v.InferOutput<typeof ExecutionResult>;

export const Task = v.looseObject({
  id: v.pipe(v.string(), v.minLength(1)),
  task: v.optional(v.nullable(v.string()), ''),
  owner: Text,
  context: Text,
  suggested_action: Text,
  suggested_tool: Text,
  status: v.string(),
  created_at: Text,
  excerpt: Text,
  evidence: TextList,
  link: Text,
  tags: TextList,
  tool_arguments: v.optional(v.nullable(AnyObject)),
  tool_argument_labels: v.optional(v.nullable(v.record(v.string(), v.unknown()))),
  execution_result: v.optional(v.nullable(ExecutionResult)),
});
export type Task = v.InferOutput<typeof Task>;

/** The task list; a row that repeats one of `held` (read before) by its id is taken as it was. */
export function taskList(held: readonly Task[] = []) {
  const byId = new Map<unknown, Task>();
  for (const t of held) byId.set(t.id, t);
  const before = (row: unknown) =>
    typeof row === 'object' && row !== null ? byId.get((row as { id?: unknown }).id) : undefined;
  return v.looseObject({
    tasks: uniqueItems(Task, (t) => t.id, byId.size ? before : undefined),
  });
}

export async function readTasks({
  silent = false,
  held = [],
}: { silent?: boolean; held?: readonly Task[] } = {}): Promise<Task[]> {
  return (await getChecked(taskList(held), '/tasks', { silent })).tasks;
}

export async function readTrash({ held = [] }: { held?: readonly Task[] } = {}): Promise<Task[]> {
  return (await getChecked(taskList(held), withQuery('/tasks', { status: 'rejected' }))).tasks;
}

export const setTaskStatus = (act: Act, id: string, status: string) =>
  request(apiPath`/tasks/${id}/status`, { method: 'POST', act, body: { status } });

export const patchTask = (act: Act, id: string, body: Record<string, unknown>) =>
  request(apiPath`/tasks/${id}`, { method: 'PATCH', act, body });

export const deleteTask = (act: Act, id: string) =>
  request(apiPath`/tasks/${id}`, { method: 'DELETE', act });

export const clearTrash = (act: Act) => request('/tasks/archive/clear', { method: 'POST', act });

const ExecuteAnswer = v.looseObject({
  task: v.optional(v.nullable(v.looseObject({ status: v.optional(v.string()) }))),
  result: v.optional(v.nullable(ExecutionResult)),
});
export type ExecuteAnswer = v.InferOutput<typeof ExecuteAnswer>;

export const executeTask = (act: Act, id: string) =>
  getChecked(ExecuteAnswer, apiPath`/tasks/${id}/execute`, { method: 'POST', act });

/** A JSON Schema of a tool's input, as far as the review form reads it. */
export const ToolSchema = v.looseObject({
  properties: v.optional(v.nullable(v.record(v.string(), AnyObject))),
  required: v.optional(v.nullable(validItems(v.string()))),
});
export type ToolSchema = v.InferOutput<typeof ToolSchema>;

const SchemaAnswer = v.looseObject({
  ok: Bool,
  schema: v.optional(v.nullable(ToolSchema)),
  tool: Text,
  server_id: Text,
});

export const readToolSchema = (id: string) =>
  getChecked(SchemaAnswer, apiPath`/tasks/${id}/tool-schema`);

export const Lookup = v.looseObject({ tool: v.string(), ok: Bool });
export type Lookup = v.InferOutput<typeof Lookup>;

const PrepareAnswer = v.looseObject({
  ok: Bool,
  error: Text,
  tool: Text,
  server_id: Text,
  arguments: v.optional(v.nullable(AnyObject)),
  missing: TextList,
  unverified: TextList,
  lookups: listOf(Lookup),
  schema: v.optional(v.nullable(ToolSchema)),
});
export type PrepareAnswer = v.InferOutput<typeof PrepareAnswer>;

export const prepareArgs = (act: Act, id: string) =>
  getChecked(PrepareAnswer, apiPath`/tasks/${id}/prepare`, { method: 'POST', act });

export const FieldOption = v.looseObject({
  value: v.union([v.string(), v.number(), v.boolean()]),
  label: v.optional(v.nullable(v.string())),
});
export type FieldOption = v.InferOutput<typeof FieldOption>;

const FieldOptionsAnswer = v.looseObject({
  ok: Bool,
  options: listOf(FieldOption),
  error: Text,
  needs_auth: Bool,
  tool: Text,
  lookup_tools: TextList,
  manual: Bool,
});
export type FieldOptionsAnswer = v.InferOutput<typeof FieldOptionsAnswer>;

export interface FieldOptionsQuery {
  field: string;
  query: string;
  tool: string | null;
  values: Record<string, unknown> | null;
  reset: boolean;
}

export const searchFieldOptions = (act: Act, id: string, body: FieldOptionsQuery) =>
  getChecked(FieldOptionsAnswer, apiPath`/tasks/${id}/field-options`, {
    method: 'POST',
    act,
    body,
  });

const McpServer = v.looseObject({ id: v.string(), enabled: Bool });
const McpConfig = v.looseObject({
  servers: listOf(McpServer),
  tools: v.optional(
    v.nullable(v.record(v.string(), validItems(v.looseObject({ name: v.string() })))),
  ),
});
export type McpConfig = v.InferOutput<typeof McpConfig>;

export const readMcpConfig = () => getChecked(McpConfig, '/config/mcp');

// A tool server's sign-in is the one the MCP Tools section starts.
export { startMcpAuth, readMcpAuth as readMcpAuthStatus } from './settings';

const Execution = v.looseObject({ dry_run: v.optional(v.boolean(), true) });
export const readExecution = () => getChecked(Execution, '/config/execution');
export const writeExecution = (act: Act, dryRun: boolean) =>
  request('/config/execution', { method: 'PUT', act, body: { dry_run: dryRun } });
