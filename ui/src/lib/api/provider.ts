// The backend paths of the AI provider: its configuration, API keys, the model
// list, the quick test, the step-by-step check and the official clients.
import { getChecked, request, runJob, type JobAnswer } from './backend';
import type { Act } from './actions.svelte';
import { apiPath, withQuery } from './path';
import { AnyObject, v, validItems } from './schema';

const optText = v.optional(v.nullable(v.string()));
const optBool = v.optional(v.nullable(v.boolean()));

export const LlmConfig = v.looseObject({
  provider: v.optional(v.string(), 'codex'),
  model: v.optional(v.nullable(v.string())),
  base_url: optText,
  api_key_env: optText,
  engine_context_length: v.optional(v.nullable(v.number())),
  disable_thinking: optBool,
  managed_local: optBool,
  profiles: v.optional(v.nullable(v.record(v.string(), AnyObject))),
  api_key_present: optBool,
  api_key_source: optText,
  key_storage_backend: optText,
});
export type LlmConfig = v.InferOutput<typeof LlmConfig>;

export interface LlmWrite {
  provider: string;
  model: string;
  base_url: string | null;
  api_key_env: string;
  engine_context_length: number;
  disable_thinking: boolean;
  managed_local: boolean;
  profiles: Record<string, AnyObject>;
}

const Reasoning = v.looseObject({
  default: v.optional(v.nullable(v.string())),
  can_disable: optBool,
});
const ModelName = v.union([
  v.pipe(v.string(), v.nonEmpty()),
  v.pipe(
    v.looseObject({ name: v.pipe(v.string(), v.nonEmpty()) }),
    v.transform((m) => m.name),
  ),
]);
const Models = v.looseObject({
  ok: v.optional(v.boolean(), false),
  models: v.optional(validItems(ModelName), []),
  reasoning: v.optional(v.nullable(v.record(v.string(), Reasoning))),
  error: optText,
});
export type ReasoningInfo = v.InferOutput<typeof Reasoning>;

const TestAnswer = v.looseObject({
  ok: v.optional(v.boolean(), false),
  error: optText,
  ms: v.optional(v.nullable(v.number())),
});

export const CheckStep = v.looseObject({
  id: v.optional(v.string(), ''),
  label: v.optional(v.string(), ''),
  status: v.optional(v.string(), 'waiting'),
  detail: v.optional(v.nullable(v.string())),
});
export type CheckStep = v.InferOutput<typeof CheckStep>;
export const CheckSteps = validItems(CheckStep);

const ClientState = v.looseObject({ installed: optBool, authenticated: optBool });
export const ClientUpdates = v.looseObject({
  version: optText,
  latest_version: optText,
  update_available: optBool,
  checked_at: v.optional(v.nullable(v.number())),
  error: optText,
  message: optText,
  auto_update: optBool,
});
export type ClientUpdates = v.InferOutput<typeof ClientUpdates>;

export const readLlm = () => getChecked(LlmConfig, '/config/llm');
export const writeLlm = (act: Act, body: LlmWrite) =>
  request('/config/llm', { method: 'PUT', act, body });
export const saveKey = (act: Act, provider: string, apiKey: string) =>
  request('/config/llm/key', { method: 'PUT', act, body: { provider, api_key: apiKey } });
export const clearKey = (act: Act, provider: string) =>
  request(withQuery('/config/llm/key', { provider }), { method: 'DELETE', act });
export const listModels = (
  act: Act,
  body: {
    provider: string;
    base_url: string | null;
    api_key_env: string;
  },
) => getChecked(Models, '/config/llm/models', { method: 'POST', act, body });
export const testLlm = (act: Act) =>
  getChecked(TestAnswer, '/config/llm/test', { method: 'POST', act });
export const runCheck = (act: Act, onUpdate: (a: JobAnswer) => void) =>
  runJob(act, '/config/llm/check', undefined, { pollMs: 400, onUpdate });

export const readClient = (p: string) => getChecked(ClientState, apiPath`/config/llm/client/${p}`);
export const readClientUpdates = (p: string) =>
  getChecked(ClientUpdates, apiPath`/config/llm/client/${p}/updates`);
export const writeClientUpdates = (act: Act, p: string, autoUpdate: boolean) =>
  getChecked(ClientUpdates, apiPath`/config/llm/client/${p}/updates`, {
    method: 'PUT',
    act,
    body: { auto_update: autoUpdate },
  });
export const CLIENT_JOB_TIMEOUT_MS = 330_000;
export const runClientAction = (act: Act, p: string, action: string) =>
  runJob(act, apiPath`/config/llm/client/${p}/${action}`, undefined, {
    timeoutMs: CLIENT_JOB_TIMEOUT_MS,
  });
export const cancelLogin = (act: Act, p: string) =>
  request(apiPath`/config/llm/client/${p}/cancel-login`, { method: 'POST', act });
