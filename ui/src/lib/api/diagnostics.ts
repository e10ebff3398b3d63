// The backend's diagnostics paths: settings, the feed of recent events, the
// log bundle and the verbose session.
import { getChecked, request } from './backend';
import { v, validItems } from './schema';
import type { Act } from './actions.svelte';
import { withQuery } from './path';

export const DiagnosticsConfig = v.looseObject({
  usage_stats_enabled: v.optional(v.boolean(), false),
  crash_prompt_enabled: v.optional(v.boolean(), true),
  verbose: v.optional(v.boolean(), false),
  retention_days: v.optional(v.number(), 14),
  consented_at: v.optional(v.nullable(v.string()), null),
  logs_dir: v.optional(v.string(), ''),
});
export type DiagnosticsConfig = v.InferOutput<typeof DiagnosticsConfig>;

export interface DiagnosticsWrite {
  usage_stats_enabled: boolean;
  crash_prompt_enabled: boolean;
  verbose: boolean;
  retention_days: number;
}

export const FeedEntry = v.looseObject({
  ts: v.optional(v.string()),
  level: v.optional(v.string()),
  source: v.optional(v.string()),
  event: v.optional(v.string()),
  fields: v.optional(v.unknown()),
});
export type FeedEntry = v.InferOutput<typeof FeedEntry>;

const Feed = v.looseObject({ entries: validItems(FeedEntry) });
const SaveAnswer = v.looseObject({ consented_at: v.optional(v.nullable(v.string())) });
const Bundle = v.looseObject({
  path: v.pipe(v.string(), v.nonEmpty('the backend gave no bundle path')),
});

export const readDiagnosticsConfig = () => getChecked(DiagnosticsConfig, '/config/diagnostics');

/** PUT of some or all keys: a partial body changes only those keys. */
export const writeDiagnosticsConfig = (act: Act, body: Partial<DiagnosticsWrite>) =>
  getChecked(SaveAnswer, '/config/diagnostics', { method: 'PUT', act, body });

export interface FeedFilter {
  limit: number;
  level?: string;
  source?: string;
  q?: string;
}

export async function readFeed(filter: FeedFilter): Promise<FeedEntry[]> {
  const path = withQuery('/diagnostics/logs', { ...filter });
  return (await getChecked(Feed, path, { silent: true })).entries;
}

export async function exportBundle(act: Act): Promise<string> {
  return (await getChecked(Bundle, '/diagnostics/export', { method: 'POST', act })).path;
}

export const setVerboseSession = (act: Act, enabled: boolean) =>
  request('/diagnostics/verbose-session', { method: 'POST', act, body: { enabled } });
