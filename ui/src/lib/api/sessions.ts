// The backend paths of sessions, transcripts, the player and the trash: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
import { runJob } from './backend';
import { checked, v } from './schema';

export type BackupKind = 'export' | 'import';

export const BACKUP_TIMEOUT_MS = 3_600_000;
export const BACKUP_POLL_MS = 1200;

// Without a count the page would say "Exported undefined sessions.".
export const BackupResult = v.looseObject({
  sessions: v.pipe(v.number(), v.integer(), v.minValue(0)),
  skipped: v.optional(v.pipe(v.number(), v.integer(), v.minValue(0)), 0),
  path: v.optional(v.string(), ''),
});
export type BackupResult = v.InferOutput<typeof BackupResult>;

/** Writes the sessions to a ZIP archive at `path`, or restores them from one. */
export async function runBackup(kind: BackupKind, path: string): Promise<BackupResult> {
  const answer = await runJob(
    `/sessions/${kind}`,
    { path },
    { timeoutMs: BACKUP_TIMEOUT_MS, pollMs: BACKUP_POLL_MS },
  );
  return checked(BackupResult, answer, `POST /sessions/${kind}`);
}
