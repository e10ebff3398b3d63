// The backend's configuration groups ("/config/{group}") that the settings
// store loads and saves as a whole. A section with its own paths (models,
// MCP discovery, the registry...) adds its functions to its area's module.
import { getChecked, request } from './backend';
import { AnyObject } from './schema';
import { apiPath } from './path';

export type GroupName = 'llm' | 'storage' | 'triggers' | 'tags' | 'mcp' | 'prompts' | 'execution';

export const readGroup = (group: GroupName) => getChecked(AnyObject, apiPath`/config/${group}`);

export const writeGroup = (group: GroupName, body: AnyObject) =>
  request(apiPath`/config/${group}`, { method: 'PUT', body });
