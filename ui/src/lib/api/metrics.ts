// The backend paths the metrics panel reads: the process and disk figures,
// and the recorded sessions' lengths and word counts.
import { getChecked, request } from './backend';
import { salvaged, v, validItems } from './schema';

const Num = v.optional(v.nullable(v.number()));
const Text = v.optional(v.nullable(v.string()));

export const Metrics = v.looseObject({
  memory: v.optional(
    v.nullable(
      v.looseObject({
        backend: v.optional(v.nullable(v.looseObject({ total_bytes: Num, peak_rss_bytes: Num }))),
        ui: v.optional(v.nullable(v.looseObject({ bytes: Num, name: Text }))),
        metric: Text,
        source: Text,
        system_used_bytes: Num,
        system_total_bytes: Num,
        system_percent: Num,
        mlx: v.optional(v.nullable(v.looseObject({ active_bytes: Num, cache_bytes: Num }))),
      }),
    ),
  ),
  disk: v.optional(
    v.nullable(
      v.looseObject({
        total_bytes: Num,
        free_bytes: Num,
        percent: Num,
        output_dir: Text,
        output_dir_bytes: Num,
        models_bytes: Num,
        app_bundle_bytes: Num,
        app_total_bytes: Num,
      }),
    ),
  ),
  engine: v.optional(
    v.nullable(
      v.looseObject({ memory_bytes: Num, children_bytes: Num, self_bytes: Num, models_bytes: Num }),
    ),
  ),
});
export type Metrics = v.InferOutput<typeof Metrics>;

/** The report; a figure of the wrong kind costs that figure only (see `flaws`). */
export const readMetrics = async () =>
  salvaged(Metrics, await request('/metrics', { silent: true }), 'GET /metrics');

const SessionMeta = v.looseObject({
  meta: v.optional(v.nullable(v.looseObject({ duration_seconds: Num, words_total: Num }))),
});
export type SessionMeta = v.InferOutput<typeof SessionMeta>;

/** The sessions as the panel counts them (only their lengths and word counts). */
export const readSessionFigures = async () =>
  (
    await getChecked(v.looseObject({ sessions: validItems(SessionMeta) }), '/sessions', {
      silent: true,
    })
  ).sessions;
