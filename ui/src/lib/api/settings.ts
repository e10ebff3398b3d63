// The backend's configuration groups ("/config/{group}") that the settings
// store loads and saves, and the paths of the settings sections: speech
// models, speaker models, MCP discovery and sign-in, the MCP registry.
import { getChecked, request, runJob } from './backend';
import type { Act } from './actions.svelte';
import { AnyObject, checked, requestName, v, validItems } from './schema';
import { apiPath, withQuery } from './path';

export type GroupName =
  'llm' | 'storage' | 'triggers' | 'tags' | 'mcp' | 'prompts' | 'execution' | 'consent';

/**
 * A group's answer, checked first against `shape` (an answer that fails it
 * counts as not read, so a store never writes back what it made of one) and
 * kept whole: the store keeps keys it does not show.
 */
export async function readGroup(group: GroupName, shape?: v.GenericSchema): Promise<AnyObject> {
  const path = apiPath`/config/${group}`;
  const answer = await getChecked(AnyObject, path);
  if (shape) checked(shape, answer, requestName(path));
  return answer;
}

const list = v.optional(v.nullable(v.array(v.unknown())));

/** The groups whose lists a save writes whole: a list that is not one is no list to save. */
export const GroupShapes = {
  prompts: v.looseObject({
    prompts: v.array(v.looseObject({ id: v.pipe(v.string(), v.nonEmpty()) })),
  }),
  triggers: v.looseObject({ rules: list, user_names: list }),
  mcp: v.looseObject({ servers: list }),
  tags: v.looseObject({ tags: list }),
} satisfies Partial<Record<GroupName, v.GenericSchema>>;

export const writeGroup = (act: Act, group: GroupName, body: AnyObject) =>
  request(apiPath`/config/${group}`, { method: 'PUT', act, body });

// The system-wide shortcuts: action → accelerator text ("" = disabled).
const Hotkeys = v.looseObject({
  hotkeys: v.optional(v.record(v.string(), v.unknown()), {}),
});

/** The stored accelerators; values that are not text are left out. */
export async function readHotkeys(): Promise<Record<string, string>> {
  const answer = await getChecked(Hotkeys, '/config/hotkeys');
  const out: Record<string, string> = {};
  for (const [action, value] of Object.entries(answer.hotkeys)) {
    if (typeof value === 'string') out[action] = value;
  }
  return out;
}

export const writeHotkeys = (act: Act, hotkeys: Record<string, string>) =>
  request('/config/hotkeys', { method: 'PUT', act, body: { hotkeys } });

const optText = v.optional(v.nullable(v.string()));

const SpeechEngine = v.looseObject({
  id: v.pipe(v.string(), v.nonEmpty()),
  label: v.optional(v.string(), ''),
  available: v.optional(v.boolean(), true),
  reason: optText,
  default_model: optText,
});
export type SpeechEngine = v.InferOutput<typeof SpeechEngine>;
const Engines = v.looseObject({ engines: v.optional(validItems(SpeechEngine), []) });

const DownloadStatus = v.looseObject({
  status: optText,
  cached: v.optional(v.nullable(v.boolean())),
  error: optText,
  downloaded_mb: v.optional(v.nullable(v.number())),
});
export type DownloadStatus = v.InferOutput<typeof DownloadStatus>;

export const readSpeechEngines = () => getChecked(Engines, '/models/engines');
export const startModelDownload = (act: Act, model: string, engine: string) =>
  request('/models/download', { method: 'POST', act, body: { model, engine } });
export const readModelDownload = (model: string, engine: string) =>
  getChecked(DownloadStatus, withQuery('/models/download/status', { model, engine }), {
    silent: true,
  });
export const downloadSpeakerModels = (act: Act) => runJob(act, '/diarization/models/download');

const Discover = v.looseObject({
  ok: v.optional(v.boolean(), false),
  tools: v.optional(v.array(v.unknown()), []),
  needs_auth: v.optional(v.nullable(v.boolean())),
  error: optText,
});
const AuthStart = v.looseObject({
  ok: v.optional(v.boolean(), false),
  authorize_url: optText,
  error: optText,
});
const AuthStatus = v.looseObject({
  status: optText,
  tools: v.optional(v.array(v.unknown()), []),
  error: optText,
});

export const discoverTools = (act: Act, server: AnyObject) =>
  getChecked(Discover, '/config/mcp/discover', { method: 'POST', act, body: server });
export const startMcpAuth = (act: Act, server: AnyObject) =>
  getChecked(AuthStart, '/config/mcp/auth/start', { method: 'POST', act, body: server });
export const readMcpAuth = (id: string) =>
  getChecked(AuthStatus, withQuery('/config/mcp/auth/status', { id }), { silent: true });
export const logoutMcp = (act: Act, server: AnyObject) =>
  request('/config/mcp/auth/logout', { method: 'POST', act, body: server });

const RegistryEntry = v.looseObject({
  name: v.pipe(v.string(), v.nonEmpty()),
  title: optText,
  version: optText,
  description: optText,
  repository: optText,
  website: optText,
  config: v.optional(v.nullable(AnyObject)),
  unsupported: optText,
  requires: v.optional(validItems(v.string()), []),
});
export type RegistryEntry = v.InferOutput<typeof RegistryEntry>;
const Registry = v.looseObject({
  ok: v.optional(v.boolean(), false),
  servers: v.optional(validItems(RegistryEntry), []),
  error: optText,
});

export const searchRegistry = (search: string) =>
  getChecked(Registry, withQuery('/mcp/registry', { search, limit: 20 }));
