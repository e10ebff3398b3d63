// The session backup: the archive chooser of the shell, then the backend's
// export or import job.
import { errorText } from '../api/backend';
import { runBackup, type BackupKind, type BackupResult } from '../api/sessions';
import { Actions, type Act, type RunOptions } from '../api/actions.svelte';
import { insideShell, invoke } from '../shell';
import { sessions } from './sessions.svelte';

export const OUTSIDE_SHELL_BACKUP_TEXT = "Open Velmar's desktop app to choose a backup file.";

/** The archive path the user chose, or null when they cancelled. */
export async function chooseSessionArchive(exporting: boolean): Promise<string | null> {
  if (!insideShell()) throw new Error(OUTSIDE_SHELL_BACKUP_TEXT);
  const path = await invoke<unknown>('choose_session_archive', { exporting });
  if (path === null || path === undefined) return null;
  if (typeof path !== 'string') throw new Error('unexpected answer from the file chooser');
  return path;
}

const KEY = 'backup';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** What the section says after a finished job. */
export function backupMessage(kind: BackupKind, result: BackupResult): string {
  if (kind === 'export') return `Exported ${plural(result.sessions, 'session')}.`;
  return (
    `Restored ${plural(result.sessions, 'session')}. ` +
    `${plural(result.skipped, 'existing session')} skipped. Open Sessions to view them.`
  );
}

class Backup {
  busy = $state<BackupKind | null>(null);
  message = $state('');
  error = $state('');
  exportedPath = $state('');
  /** The chooser and the job after it: one operation at a time, whichever button. */
  readonly acts = new Actions();

  /** An operation is on its way, its chooser open included (both buttons wait). */
  get pending(): boolean {
    return this.acts.pending(KEY);
  }

  /** Asks for the archive, then runs the job; a cancelled chooser ends it quietly. */
  async choose(kind: BackupKind): Promise<void> {
    await this.acts.run(
      KEY,
      async (act) => {
        const path = await chooseSessionArchive(kind === 'export');
        return path === null ? null : this.#job(act, kind, path);
      },
      this.#answer(kind),
    );
  }

  async run(kind: BackupKind, path: string): Promise<void> {
    await this.acts.run(KEY, (act) => this.#job(act, kind, path), this.#answer(kind));
  }

  async #job(act: Act, kind: BackupKind, path: string): Promise<BackupResult> {
    this.busy = kind;
    this.message = '';
    this.error = '';
    this.exportedPath = '';
    try {
      return await runBackup(act, kind, path);
    } finally {
      this.busy = null;
    }
  }

  /** What the section shows of the end; an import adds sessions, so their list is read again. */
  #answer(kind: BackupKind): RunOptions<BackupResult | null> {
    return {
      touches: kind === 'import' ? [sessions.listTouch] : [],
      done: (result) => {
        if (result === null) return;
        this.exportedPath = result.path;
        this.message = backupMessage(kind, result);
      },
      failed: (err) => (this.error = errorText(err)),
    };
  }
}

export const backup = new Backup();
