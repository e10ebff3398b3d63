// The backend's configuration groups ("/config/{group}") that the settings
// store loads and saves as a whole. A section with its own paths (models,
// MCP discovery, the registry...) adds its functions to its area's module.
import { getChecked, request } from './backend';
import { AnyObject, v } from './schema';
import { apiPath } from './path';

export type GroupName = 'llm' | 'storage' | 'triggers' | 'tags' | 'mcp' | 'prompts' | 'execution';

export const readGroup = (group: GroupName) => getChecked(AnyObject, apiPath`/config/${group}`);

export const writeGroup = (group: GroupName, body: AnyObject) =>
  request(apiPath`/config/${group}`, { method: 'PUT', body });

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

export const writeHotkeys = (hotkeys: Record<string, string>) =>
  request('/config/hotkeys', { method: 'PUT', body: { hotkeys } });
