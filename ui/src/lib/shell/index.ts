// The only module of the UI that touches the shell. Everything else imports
// from here, so tests and the browser outside the shell behave predictably.
import { bridge, type InvokeArgs } from './bridge';

export type { InvokeArgs, VelmarBridge } from './bridge';

export const OUTSIDE_SHELL_MESSAGE = 'not running inside the Velmar shell';

/** True when the shell's `__VELMAR__` object is present. */
export function insideShell(): boolean {
  return bridge() !== undefined;
}

/**
 * Turns whatever the shell rejected with into an Error. The shell rejects
 * with the command's error text, a string, which becomes the message as is
 * so that screens can show `err.message`.
 */
export function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (
    typeof reason === 'object' &&
    reason !== null &&
    typeof (reason as { message?: unknown }).message === 'string'
  ) {
    return new Error((reason as { message: string }).message);
  }
  let text: string;
  try {
    text = JSON.stringify(reason) ?? String(reason);
  } catch {
    text = String(reason);
  }
  return new Error(text);
}

/**
 * Invokes a shell command (or a plugin operation by its key, such as
 * "plugin:opener|open_url"). Omitted arguments are sent as an empty object.
 */
export async function invoke<T = unknown>(name: string, args?: InvokeArgs): Promise<T> {
  const shell = bridge();
  if (!shell) throw new Error(OUTSIDE_SHELL_MESSAGE);
  try {
    return (await shell.invoke(name, args ?? {})) as T;
  } catch (reason) {
    throw toError(reason);
  }
}

/**
 * Subscribes to an application event of the shell. Resolves with the
 * unsubscribe function; outside the shell nothing is delivered and the
 * unsubscribe function does nothing.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const shell = bridge();
  if (!shell) return () => {};
  const unsubscribe = shell.listen(event, (payload) => handler(payload as T));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    unsubscribe();
  };
}

/** Page-side plugin operations, invoked by their keys (granted to the window "main"). */
export const PLUGIN = {
  openUrl: 'plugin:opener|open_url',
  appVersion: 'plugin:app|version',
  updaterCheck: 'plugin:updater|check',
} as const;

/** Opens an address with the system's default handler (opener plugin). */
export async function openUrl(url: string): Promise<void> {
  await invoke(PLUGIN.openUrl, { url });
}

/** The application's version as the framework reports it. */
export async function appVersion(): Promise<string> {
  const v = await invoke<unknown>(PLUGIN.appVersion);
  if (typeof v !== 'string') throw new Error('unexpected application version');
  return v;
}

/** An available update as the updater plugin's check describes it. */
export interface UpdateInfo {
  version: string;
  body: string;
  date: string | null;
}

/** Asks the updater plugin for a newer version; null when there is none. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const found = await invoke<unknown>(PLUGIN.updaterCheck);
  if (found === null || found === undefined) return null;
  if (typeof found !== 'object' || typeof (found as { version?: unknown }).version !== 'string') {
    throw new Error('unexpected answer from the update check');
  }
  const f = found as { version: string; body?: unknown; date?: unknown };
  return {
    version: f.version,
    body: typeof f.body === 'string' ? f.body : '',
    date: typeof f.date === 'string' ? f.date : null,
  };
}
