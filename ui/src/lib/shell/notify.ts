// Desktop notifications through the notification plugin. Inside the shell
// only; every failure is ignored (a missing notification never breaks the
// action that wanted it).
import { insideShell, invoke } from './index';

export const NOTIFY = {
  granted: 'plugin:notification|is_permission_granted',
  request: 'plugin:notification|request_permission',
  send: 'plugin:notification|notify',
} as const;

export async function notify(title: string, body: string): Promise<void> {
  if (!insideShell()) return;
  try {
    let granted = (await invoke<unknown>(NOTIFY.granted)) === true;
    if (!granted) granted = (await invoke<unknown>(NOTIFY.request)) === 'granted';
    if (!granted) return;
    await invoke(NOTIFY.send, { title, body });
  } catch {
    // ignored
  }
}
