// The MCP Tools section's actions on the servers of the settings store:
// discovery, browser sign-in, and the registry to add servers from.
import { errorText } from '../api/backend';
import { discoverTools, logoutMcp, searchRegistry, type RegistryEntry } from '../api/settings';
import { NewestWins, STALE } from '../api/newest';
import { Actions } from '../api/actions.svelte';
import { mcpSignIns, toolNames, type SignInTexts } from './mcpSignIn.svelte';
import { settings } from './settings.svelte';
import {
  newServer,
  serverFromConfig,
  serverId,
  serverToConfig,
  type McpServer,
} from './settingsForms';

export const AUTH_TIMEOUT_TEXT = 'timed out waiting for the browser sign-in';

/** The configuration of a row as the backend needs it, its id computed when it has none. */
function config(row: McpServer) {
  const others = settings.mcp.form.servers.filter((s) => s !== row && s.id).map((s) => s.id);
  return serverToConfig(row, serverId(row, others));
}

/** Discovery and sign-out, per row. */
const acts = new Actions();
const rowKeys = new WeakMap<McpServer, number>();
let rows = 0;
function rowKey(row: McpServer, action: string): string {
  let n = rowKeys.get(row);
  if (n === undefined) rowKeys.set(row, (n = ++rows));
  return `${action}:${n}`;
}

export async function discover(row: McpServer): Promise<boolean> {
  row.discoverStatus = 'loading';
  row.discoverError = '';
  try {
    const a = await acts.run(rowKey(row, 'discover'), (act) => discoverTools(act, config(row)), {
      replace: true,
    });
    if (typeof a !== 'object') return false;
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

const SIGN_IN_TEXTS: SignInTexts = {
  notStarted: (error) => error || 'could not start authorization',
  denied: (error) => error || 'authorization failed',
  timedOut: AUTH_TIMEOUT_TEXT,
  failed: (err) => errorText(err),
  maxFailures: 10,
};

/** The server id of a row: its own, else the one computed from its name. */
const idOf = (row: McpServer) => String(config(row).id);

/** Whether the row's server is being signed in to (from here or from the board). */
export const signingIn = (row: McpServer) => mcpSignIns.pending(idOf(row));

/** Why the last sign-in to the row's server failed (it outlives a read of the servers). */
export const signInFailure = (row: McpServer) =>
  row.authStatus === 'authenticated' ? '' : (mcpSignIns.error(idOf(row)) ?? '');

/** The row was removed: its sign-in's answer has nowhere to go. */
export const forgetSignIn = (row: McpServer) => mcpSignIns.cancel('settings', idOf(row));

/**
 * Browser sign-in for a row's server. The answer goes to the row that has
 * the server's id when it comes (a reload replaces the rows), and the
 * servers are read again after it.
 */
export async function signIn(row: McpServer): Promise<void> {
  const cfg = config(row);
  const id = String(cfg.id);
  if (mcpSignIns.pending(id)) return;
  row.authError = '';
  await mcpSignIns.run(id, {
    asker: 'settings',
    server: () => cfg,
    texts: SIGN_IN_TEXTS,
    touches: [settings.touched(settings.mcp)],
    done: (end) => {
      const now = settings.mcp.form.servers.find((s) => idOf(s) === id);
      if (!now) return;
      if (end.ok) {
        now.authStatus = 'authenticated';
        now.authError = '';
        now.tools = end.tools;
        now.discoverStatus = 'ok';
      } else {
        now.authStatus = 'needs_auth';
        now.authError = end.error;
      }
    },
  });
}

export async function signOut(row: McpServer): Promise<void> {
  try {
    await acts.run(rowKey(row, 'sign-out'), (act) => logoutMcp(act, config(row)), {
      replace: true,
    });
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
