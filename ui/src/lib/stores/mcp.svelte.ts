// The MCP Tools section's actions on the servers of the settings store:
// discovery, browser sign-in, and the registry to add servers from.
import { errorText } from '../api/backend';
import {
  discoverTools,
  logoutMcp,
  readMcpAuth,
  searchRegistry,
  startMcpAuth,
  type RegistryEntry,
} from '../api/settings';
import { NewestWins, STALE } from '../api/newest';
import { poll } from '../api/poll';
import { openExternal } from '../external';
import { settings } from './settings.svelte';
import {
  newServer,
  serverFromConfig,
  serverId,
  serverToConfig,
  type McpServer,
} from './settingsForms';

export const AUTH_POLL_MS = 1500;
export const AUTH_DEADLINE_MS = 5 * 60_000;
export const AUTH_TIMEOUT_TEXT = 'timed out waiting for the browser sign-in';

const toolNames = (tools: unknown[]) =>
  tools
    .map((t) => (typeof t === 'string' ? t : (t as { name?: unknown })?.name))
    .filter((n): n is string => typeof n === 'string' && n !== '');

/** The configuration of a row as the backend needs it, its id computed when it has none. */
function config(row: McpServer) {
  const others = settings.mcp.form.servers.filter((s) => s !== row && s.id).map((s) => s.id);
  return serverToConfig(row, serverId(row, others));
}

export async function discover(row: McpServer): Promise<boolean> {
  row.discoverStatus = 'loading';
  row.discoverError = '';
  try {
    const a = await discoverTools(config(row));
    if (a.ok) {
      row.tools = toolNames(a.tools);
      row.discoverStatus = 'ok';
      return row.tools.length > 0;
    }
    if (a.needs_auth) {
      row.tools = [];
      row.discoverStatus = 'idle';
      row.authStatus = 'needs_auth';
      return false;
    }
    row.discoverStatus = 'error';
    row.discoverError = a.error || 'discovery failed';
  } catch (err) {
    row.discoverStatus = 'error';
    row.discoverError = errorText(err);
  }
  return false;
}

export async function signIn(row: McpServer): Promise<void> {
  row.authStatus = 'authenticating';
  row.authError = '';
  try {
    const cfg = config(row);
    const a = await startMcpAuth(cfg);
    if (!a.ok || !a.authorize_url) {
      row.authStatus = 'needs_auth';
      row.authError = a.error || 'could not start authorization';
      return;
    }
    await openExternal(a.authorize_url);
    const end = await poll({
      read: () => readMcpAuth(String(cfg.id)),
      check: (s) =>
        s.status === 'ok'
          ? { ok: true as const, tools: toolNames(s.tools) }
          : s.status === 'error'
            ? { ok: false as const, error: s.error || 'authorization failed' }
            : undefined,
      intervalMs: AUTH_POLL_MS,
      deadlineMs: AUTH_DEADLINE_MS,
      maxFailures: 10,
      deadlineText: AUTH_TIMEOUT_TEXT,
    });
    if (end.ok) {
      row.authStatus = 'authenticated';
      row.tools = end.tools;
      row.discoverStatus = 'ok';
    } else {
      row.authStatus = 'needs_auth';
      row.authError = end.error;
    }
  } catch (err) {
    row.authStatus = 'needs_auth';
    row.authError = errorText(err);
  }
}

export async function signOut(row: McpServer): Promise<void> {
  try {
    await logoutMcp(config(row));
    row.authStatus = 'none';
    row.tools = [];
    row.discoverStatus = 'idle';
  } catch (err) {
    row.authError = errorText(err);
  }
}

/** A server from the registry is added switched off: nothing it names runs until the user turns it on. */
export function addFromRegistry(entry: RegistryEntry): McpServer | null {
  if (!entry.config) return null;
  const row = serverFromConfig({ ...entry.config, id: '', enabled: false });
  if (!row.name.trim()) row.name = entry.title || entry.name;
  settings.mcp.form.servers.push(row);
  settings.scheduleSave();
  return row;
}

export const alreadyAdded = (entry: RegistryEntry) => {
  const name = (entry.config?.name ?? entry.title ?? entry.name) as string;
  const key = String(name).trim().toLowerCase();
  return settings.mcp.form.servers.some((s) => s.name.trim().toLowerCase() === key);
};

export function addManually(): McpServer {
  const row = newServer();
  settings.mcp.form.servers.push(row);
  return row;
}

class Registry {
  open = $state(false);
  query = $state('');
  results = $state<RegistryEntry[]>([]);
  searched = $state(false);
  searching = $state(false);
  error = $state('');
  #newest = new NewestWins();

  async search(): Promise<void> {
    this.searching = true;
    this.error = '';
    try {
      const a = await this.#newest.run(() => searchRegistry(this.query.trim()));
      if (a === STALE) return;
      this.results = a.ok ? a.servers : [];
      this.error = a.ok ? '' : a.error || 'registry search failed';
      this.searched = true;
    } catch (err) {
      this.results = [];
      this.error = errorText(err);
    } finally {
      this.searching = false;
    }
  }
}

export const registry = new Registry();
