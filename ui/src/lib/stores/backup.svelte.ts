// The session backup: the archive chooser of the shell, then the backend's
// export or import job.
import { errorText } from '../api/backend';
import { runBackup, type BackupKind, type BackupResult } from '../api/sessions';
import { insideShell, invoke } from '../shell';

export const OUTSIDE_SHELL_BACKUP_TEXT = "Open Velmar's desktop app to choose a backup file.";

/** The archive path the user chose, or null when they cancelled. */
export async function chooseSessionArchive(exporting: boolean): Promise<string | null> {
  if (!insideShell()) throw new Error(OUTSIDE_SHELL_BACKUP_TEXT);
  const path = await invoke<unknown>('choose_session_archive', { exporting });
  if (path === null || path === undefined) return null;
  if (typeof path !== 'string') throw new Error('unexpected answer from the file chooser');
  return path;
}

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

  async choose(kind: BackupKind): Promise<void> {
    if (this.busy !== null) return;
    try {
      const path = await chooseSessionArchive(kind === 'export');
      if (path === null) return;
      await this.run(kind, path);
    } catch (err) {
      this.error = errorText(err);
    }
  }

  async run(kind: BackupKind, path: string): Promise<void> {
    if (this.busy !== null) return;
    this.busy = kind;
    this.message = '';
    this.error = '';
    this.exportedPath = '';
    try {
      const result = await runBackup(kind, path);
      this.exportedPath = result.path;
      this.message = backupMessage(kind, result);
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = null;
    }
  }
}

export const backup = new Backup();
