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
  updaterInstall: 'plugin:updater|download_and_install',
  restart: 'plugin:process|restart',
  shortcutRegister: 'plugin:global-shortcut|register',
  shortcutUnregister: 'plugin:global-shortcut|unregister',
  notificationGranted: 'plugin:notification|is_permission_granted',
  notificationRequest: 'plugin:notification|request_permission',
  notify: 'plugin:notification|notify',
} as const;

// Plugins answer progress and key presses as events on a channel that the
// call names; each call gets its own.
let channelCount = 0;
function newChannel(kind: string): string {
  channelCount += 1;
  return `${kind}:${Date.now().toString(36)}-${channelCount}`;
}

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

/** One progress event of the download: the shell's event and its data. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

function toDownloadEvent(payload: unknown): DownloadEvent | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { event, data } = payload as { event?: unknown; data?: unknown };
  const fields = (typeof data === 'object' && data !== null ? data : {}) as Record<string, unknown>;
  if (event === 'Started') {
    const n = fields.contentLength;
    return { event, data: { contentLength: typeof n === 'number' && n >= 0 ? n : null } };
  }
  if (event === 'Progress') {
    const n = fields.chunkLength;
    return typeof n === 'number' && n >= 0 ? { event, data: { chunkLength: n } } : null;
  }
  if (event === 'Finished') return { event };
  return null;
}

/**
 * Downloads and installs the update that the last check found, reporting its
 * progress. Resolves once the new version is in place.
 */
export async function downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = newChannel('updater');
  const stop = await listen(channel, (payload) => {
    const e = toDownloadEvent(payload);
    if (e) onEvent(e);
  });
  try {
    await invoke(PLUGIN.updaterInstall, { channel });
  } finally {
    stop();
  }
}

// Work that must finish before the shell ends the page on the page's own
// request (a restart): edits not yet saved.
const pageEndHooks = new Set<() => Promise<unknown>>();
export const PAGE_END_WAIT_MS = 3000;

/** Runs `hook` before a restart ends the page (waited for up to 3 s); returns the removal. */
export function beforePageEnds(hook: () => Promise<unknown>): () => void {
  pageEndHooks.add(hook);
  return () => pageEndHooks.delete(hook);
}

async function runPageEndHooks(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, PAGE_END_WAIT_MS)));
  const all = Promise.allSettled([...pageEndHooks].map((h) => Promise.resolve().then(h)));
  await Promise.race([all, limit]);
  clearTimeout(timer);
}

/** Restarts the application (after an update was installed); pending work is done first. */
export async function relaunch(): Promise<void> {
  await runPageEndHooks();
  await invoke(PLUGIN.restart);
}

/** A system-wide shortcut's key event. */
export interface ShortcutEvent {
  shortcut: string;
  state: 'Pressed' | 'Released';
}

const shortcutListeners = new Map<string, () => void>();

/**
 * Registers a system-wide shortcut; the handler hears its presses and
 * releases. Rejects with the shell's reason when the combination cannot be had.
 */
export async function registerShortcut(
  accelerator: string,
  handler: (e: ShortcutEvent) => void,
): Promise<void> {
  const channel = newChannel('shortcut');
  const stop = await listen(channel, (payload) => {
    const p = payload as { shortcut?: unknown; state?: unknown } | null;
    if (p && (p.state === 'Pressed' || p.state === 'Released')) {
      handler({
        shortcut: typeof p.shortcut === 'string' ? p.shortcut : accelerator,
        state: p.state,
      });
    }
  });
  try {
    await invoke(PLUGIN.shortcutRegister, { shortcut: accelerator, channel });
  } catch (err) {
    stop();
    throw err;
  }
  shortcutListeners.get(accelerator)?.();
  shortcutListeners.set(accelerator, stop);
}

/** Releases a system-wide shortcut; one never registered is no error. */
export async function unregisterShortcut(accelerator: string): Promise<void> {
  shortcutListeners.get(accelerator)?.();
  shortcutListeners.delete(accelerator);
  await invoke(PLUGIN.shortcutUnregister, { shortcut: accelerator });
}
