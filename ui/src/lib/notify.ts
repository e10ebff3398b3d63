// Desktop notifications (notification plugin), for the recording features.
import { insideShell, isPermissionGranted, requestPermission, sendNotification } from './shell';

/** Shows a notification inside the shell; every failure is ignored. */
export async function notify(title: string, body: string): Promise<void> {
  if (!insideShell()) return;
  try {
    let granted = await isPermissionGranted();
    if (!granted) granted = (await requestPermission()) === 'granted';
    if (granted) await sendNotification(title, body);
  } catch {
    // a missing notification must never disturb the caller
  }
}
