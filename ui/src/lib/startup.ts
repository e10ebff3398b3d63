// The start sequence: the connection record, the health wait, then every
// store that needs the backend, in its order. It sits above the stores it
// starts. Run at mount and by the recovery screen.
import { getBackendInfo, waitForHealth } from './api/backend';
import { connection } from './api/connection.svelte';
import { logError } from './log/frontendLog';
import { diagnostics } from './stores/diagnostics.svelte';
import { recording } from './stores/recording.svelte';
import { shortcuts } from './stores/shortcuts.svelte';
import { settings } from './stores/settings.svelte';
import { engine } from './stores/engine.svelte';
import { onboarding } from './stores/onboarding.svelte';
import { updater } from './stores/updater.svelte';
import { tasks } from './stores/tasks.svelte';

function background(work: () => unknown): void {
  try {
    void Promise.resolve(work()).catch(() => {});
  } catch {
    // a store that fails to start leaves the others running
  }
}

export async function startSequence(): Promise<void> {
  connection.state = 'connecting';
  try {
    await getBackendInfo();
  } catch {
    connection.state = 'no-backend';
    logError('backend_unreachable', { stage: 'info' });
    background(() => diagnostics.initCrashWatch());
    return;
  }
  if (!(await waitForHealth())) {
    connection.state = 'offline';
    logError('backend_unreachable', { stage: 'health' });
    background(() => diagnostics.initCrashWatch());
    return;
  }
  connection.state = 'connected';
  background(() => recording.init());
  background(() => shortcuts.init());
  background(() => diagnostics.initCrashWatch());
  background(() => settings.load());
  background(() => engine.initCrashWatch());
  background(() => engine.autoStartIfConfigured());
  background(() => onboarding.load());
  background(() => updater.init());
  try {
    await tasks.refresh({ silent: true });
  } catch {
    // the periodic refresh tries again
  }
}
