// The application's version and the update check.
import { appVersion, checkForUpdate, insideShell, toError } from '../shell';
import { log } from '../log/frontendLog';

export type UpdaterPhase =
  'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'ready' | 'error';

export const DESKTOP_ONLY_TEXT = 'In-app updates are only available in the desktop app.';

class Updater {
  phase = $state<UpdaterPhase>('idle');
  currentVersion = $state('');
  newVersion = $state('');
  notes = $state('');
  error = $state('');

  get supported(): boolean {
    return insideShell();
  }

  async init(): Promise<void> {
    if (this.currentVersion || !insideShell()) return;
    try {
      this.currentVersion = await appVersion();
    } catch {
      // the version stays unknown
    }
  }

  async check(): Promise<void> {
    if (!insideShell()) {
      this.phase = 'error';
      this.error = DESKTOP_ONLY_TEXT;
      return;
    }
    this.phase = 'checking';
    this.error = '';
    try {
      const update = await checkForUpdate();
      if (update) {
        this.newVersion = update.version;
        this.notes = update.body;
        this.phase = 'available';
        log('update_available', { version: update.version });
      } else {
        this.phase = 'uptodate';
        log('update_check_uptodate');
      }
    } catch (err) {
      this.phase = 'error';
      this.error = `Couldn't check for updates: ${toError(err).message}`;
      log('update_check_failed');
    }
  }
}

export const updater = new Updater();
