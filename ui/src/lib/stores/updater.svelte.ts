// The application's version and the update check.
import {
  appVersion,
  checkForUpdate,
  downloadAndInstall,
  insideShell,
  relaunch,
  type DownloadEvent,
} from '../shell';
import { errorText } from '../api/backend';
import { flush, log } from '../log/frontendLog';

export type UpdaterPhase =
  'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'ready' | 'error';

export const DESKTOP_ONLY_TEXT = 'In-app updates are only available in the desktop app.';

class Updater {
  phase = $state<UpdaterPhase>('idle');
  currentVersion = $state('');
  newVersion = $state('');
  notes = $state('');
  error = $state('');
  /** Whole percent; null while the size is unknown. */
  progress = $state<number | null>(null);
  #pending = false;
  #total = 0;
  #received = 0;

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
        this.#pending = true;
        this.newVersion = update.version;
        this.notes = update.body;
        this.phase = 'available';
        log('update_available', { version: update.version });
      } else {
        this.#pending = false;
        this.phase = 'uptodate';
        log('update_check_uptodate');
      }
    } catch (err) {
      this.phase = 'error';
      this.error = `Couldn't check for updates: ${errorText(err)}`;
      log('update_check_failed');
    }
  }

  /** Downloads and installs the pending update, then restarts the app. */
  async downloadAndInstall(): Promise<void> {
    if (!this.#pending || this.phase === 'downloading' || this.phase === 'ready') return;
    this.phase = 'downloading';
    this.progress = 0;
    this.error = '';
    this.#total = 0;
    this.#received = 0;
    try {
      await downloadAndInstall((e) => this.onProgress(e));
    } catch (err) {
      this.phase = 'error';
      this.error = `Update failed: ${errorText(err)}`;
      log('update_install_failed');
      return;
    }
    this.#pending = false;
    this.phase = 'ready';
    log('update_installed', { version: this.newVersion });
    // The restart ends this page: the entry must reach the log first.
    try {
      await flush();
    } catch {
      // the restart goes ahead
    }
    try {
      await relaunch();
    } catch {
      // silent: the new version runs on the next start
    }
  }

  onProgress(e: DownloadEvent): void {
    if (e.event === 'Started') {
      this.#total = e.data.contentLength ?? 0;
      if (this.#total === 0) this.progress = null;
    } else if (e.event === 'Progress') {
      this.#received += e.data.chunkLength;
      this.progress =
        this.#total > 0 ? Math.min(100, Math.floor((this.#received / this.#total) * 100)) : null;
    } else {
      this.progress = 100;
    }
  }
}

export const updater = new Updater();
