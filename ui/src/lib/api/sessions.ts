// The backend paths of sessions, transcripts, the player and the trash: one
// function per path, answers checked with a schema, ids through apiPath.
import type { Act } from './actions.svelte';
import { getChecked, request, runJob, type JobOptions } from './backend';
import { apiPath } from './path';
import { AnyObject, checked, uniqueItems, v, validItems } from './schema';

const Text = v.optional(v.nullable(v.string()));
const Num = v.optional(v.nullable(v.number()));

export const Summary = v.looseObject({
  text: v.optional(v.string(), ''),
  provider: Text,
  model: Text,
  auto: v.optional(v.nullable(v.boolean())),
  created_at: Text,
});
export type Summary = v.InferOutput<typeof Summary>;

export const AskEntry = v.looseObject({
  question: v.optional(v.string(), ''),
  answer: v.optional(v.string(), ''),
  scope: Text,
  sessions_searched: v.optional(v.nullable(v.union([v.number(), v.string()]))),
  sessions_read: v.optional(v.nullable(v.array(v.unknown()))),
});
export type AskEntry = v.InferOutput<typeof AskEntry>;

const Track = v.looseObject({ track: v.string() });

export const Session = v.looseObject({
  id: v.pipe(v.string(), v.minLength(1)),
  started_at: Text,
  label: Text,
  meeting: Text,
  transcript: v.optional(v.nullable(v.boolean())),
  audio: v.optional(v.nullable(validItems(Track))),
  meta: v.optional(
    v.nullable(
      v.looseObject({
        turns: v.optional(
          v.nullable(
            v.looseObject({
              total: Num,
              by_speaker: v.optional(v.nullable(v.record(v.string(), v.unknown()))),
            }),
          ),
        ),
        duration_seconds: Num,
        words_total: Num,
      }),
    ),
  ),
  summary: v.optional(v.nullable(Summary)),
  speaker_names: v.optional(v.nullable(v.record(v.string(), v.unknown()))),
  speaker_suggestions: v.optional(v.nullable(v.record(v.string(), v.unknown()))),
  ask: v.optional(v.nullable(validItems(AskEntry))),
  combined_from: v.optional(v.unknown()),
});
export type Session = v.InferOutput<typeof Session>;

const SessionList = v.looseObject({
  sessions: uniqueItems(Session, (s) => s.id),
  storage: v.optional(v.nullable(v.looseObject({ total_bytes: Num, audio_bytes: Num })), null),
});
export type SessionList = v.InferOutput<typeof SessionList>;

export const Engine = v.looseObject({
  id: v.string(),
  label: Text,
  available: v.optional(v.boolean(), false),
  default_model: Text,
});
export type Engine = v.InferOutput<typeof Engine>;

export const WaveLane = v.looseObject({
  id: v.optional(v.union([v.string(), v.number()])),
  label: Text,
  speaker: Text,
  peaks: validItems(v.number()),
});
export type WaveLane = v.InferOutput<typeof WaveLane>;

export const Waveform = v.looseObject({
  duration: v.optional(v.number(), 0),
  lanes: validItems(WaveLane),
  speaker_timing: Text,
});
export type Waveform = v.InferOutput<typeof Waveform>;

export const TrashedSession = v.looseObject({
  id: v.pipe(v.string(), v.minLength(1)),
  started_at: Text,
  deleted_at: Text,
  transcript: v.optional(v.nullable(v.boolean())),
  audio: v.optional(v.nullable(v.array(v.unknown()))),
});
export type TrashedSession = v.InferOutput<typeof TrashedSession>;

const Trash = v.looseObject({
  trash: uniqueItems(TrashedSession, (t) => t.id),
  retention_days: v.optional(v.number(), 0),
});

const Playback = v.looseObject({ b64: v.string(), mime: v.optional(v.nullable(v.string())) });

export const readSessions = ({ silent = false }: { silent?: boolean } = {}) =>
  getChecked(SessionList, '/sessions', { silent });

export const readTranscript = async (id: string) =>
  (
    await getChecked(
      v.looseObject({ text: v.optional(v.string(), '') }),
      apiPath`/sessions/${id}/transcript`,
    )
  ).text;

export const renameSession = async (act: Act, id: string, label: string) =>
  (
    await getChecked(v.looseObject({ label: Text }), apiPath`/sessions/${id}/label`, {
      method: 'POST',
      act,
      body: { label },
    })
  ).label ?? label;

export const trashSession = (act: Act, id: string) =>
  request(apiPath`/sessions/${id}`, { method: 'DELETE', act });

export const combineSessions = async (act: Act, ids: string[], mergeAudio: boolean) =>
  (
    await getChecked(v.looseObject({ id: v.string() }), '/sessions/combine', {
      method: 'POST',
      act,
      body: { session_ids: [...ids].sort(), merge_audio: mergeAudio },
    })
  ).id;

export const splitSession = async (act: Act, id: string, atSeconds: number) =>
  (
    await getChecked(
      v.looseObject({ audio_split: v.optional(v.boolean(), true) }),
      apiPath`/sessions/${id}/split`,
      {
        method: 'POST',
        act,
        body: { at_seconds: atSeconds },
      },
    )
  ).audio_split;

export const mergeAudio = (act: Act, id: string) =>
  request(apiPath`/sessions/${id}/merge-audio`, { method: 'POST', act });

export const saveSpeakers = async (act: Act, id: string, names: Record<string, string>) =>
  (
    await getChecked(
      v.looseObject({ speaker_names: v.optional(v.nullable(v.record(v.string(), v.unknown()))) }),
      apiPath`/sessions/${id}/speakers`,
      { method: 'POST', act, body: { names } },
    )
  ).speaker_names ?? {};

export const readEngines = async () =>
  (
    await getChecked(
      v.looseObject({ engines: uniqueItems(Engine, (e) => e.id) }),
      '/models/engines',
    )
  ).engines;

/** A session job; its final answer checked as an object. */
export async function sessionJob(
  act: Act,
  id: string,
  op: 'retranscribe' | 'diarize' | 'summarize' | 'ask',
  body: unknown,
  options: JobOptions = {},
): Promise<Record<string, unknown>> {
  const path = apiPath`/sessions/${id}/${op}`;
  const answer = await runJob(act, path, body, options);
  return checked(AnyObject, answer, `POST ${path}`);
}

export const cancelAsk = (act: Act, requestId: string) =>
  request('/sessions/ask/cancel', { method: 'POST', act, body: { request_id: requestId } });

export const clearThread = (act: Act, id: string) =>
  request(apiPath`/sessions/${id}/ask`, { method: 'DELETE', act });

export const readPlayback = (id: string) => getChecked(Playback, apiPath`/sessions/${id}/playback`);

export const readWaveform = (id: string) => getChecked(Waveform, apiPath`/sessions/${id}/waveform`);

export const readTrash = () => getChecked(Trash, '/sessions/trash');

export const restoreSession = (act: Act, id: string) =>
  request(apiPath`/sessions/${id}/restore`, { method: 'POST', act });

export const deleteTrashed = (act: Act, id: string) =>
  request(apiPath`/sessions/trash/${id}`, { method: 'DELETE', act });

export const emptySessionTrash = (act: Act) =>
  request('/sessions/trash', { method: 'DELETE', act });

// Session backup: the archive export and import jobs.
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
export async function runBackup(act: Act, kind: BackupKind, path: string): Promise<BackupResult> {
  const answer = await runJob(
    act,
    `/sessions/${kind}`,
    { path },
    { timeoutMs: BACKUP_TIMEOUT_MS, pollMs: BACKUP_POLL_MS },
  );
  return checked(BackupResult, answer, `POST /sessions/${kind}`);
}
