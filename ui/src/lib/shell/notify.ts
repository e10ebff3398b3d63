// Desktop notifications through the notification plugin. Inside the shell
// only; every failure is ignored (a missing notification never breaks the
// action that wanted it).
import { insideShell, invoke, PLUGIN } from './index';

export async function notify(title: string, body: string): Promise<void> {
  if (!insideShell()) return;
  try {
    let granted = (await invoke<unknown>(PLUGIN.notificationGranted)) === true;
    if (!granted) granted = (await invoke<unknown>(PLUGIN.notificationRequest)) === 'granted';
    if (!granted) return;
    await invoke(PLUGIN.notify, { title, body });
  } catch {
    // ignored
  }
}
