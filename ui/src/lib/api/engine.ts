// The backend's view of the local engine: its status, install, model pulls,
// search and the recommendation for this computer.
import { getChecked, request } from './backend';
import type { Act } from './actions.svelte';
import { withQuery } from './path';
import { v, validItems } from './schema';

const optNum = v.optional(v.nullable(v.number()));
const optText = v.optional(v.nullable(v.string()));

export const EngineStatus = v.looseObject({
  running: v.optional(v.boolean(), false),
  installed: v.optional(v.boolean(), false),
  models: v.optional(validItems(v.string()), []),
  active_model: optText,
});
export type EngineStatus = v.InferOutput<typeof EngineStatus>;

const Progress = v.looseObject({
  percent: optNum,
  status: optText,
  error: optText,
  done: v.optional(v.nullable(v.boolean())),
  installed: v.optional(v.nullable(v.boolean())),
  cancelled: v.optional(v.nullable(v.boolean())),
});
export type EngineProgress = v.InferOutput<typeof Progress>;

const SearchResult = v.looseObject({
  id: v.pipe(v.string(), v.nonEmpty()),
  pull: v.pipe(v.string(), v.nonEmpty()),
  downloads: optNum,
});
export type SearchResult = v.InferOutput<typeof SearchResult>;
const Search = v.looseObject({
  ok: v.optional(v.boolean(), false),
  results: v.optional(validItems(SearchResult), []),
  error: optText,
});

const Recommend = v.looseObject({
  recommended: optText,
  ram_bytes: optNum,
});
export type Recommendation = v.InferOutput<typeof Recommend>;

export const readEngineStatus = () => getChecked(EngineStatus, '/engine/status', { silent: true });
export const startInstall = (act: Act) => request('/engine/install', { method: 'POST', act });
export const readInstallStatus = () =>
  getChecked(Progress, '/engine/install/status', { silent: true });
export const startPullRequest = (act: Act, model: string) =>
  request('/engine/pull', { method: 'POST', act, body: { model } });
export const readPullStatus = () => getChecked(Progress, '/engine/pull/status', { silent: true });
export const cancelPullRequest = (act: Act) =>
  request('/engine/pull/cancel', { method: 'POST', act });
export const selectEngineModel = (act: Act, model: string) =>
  request('/engine/select-model', { method: 'POST', act, body: { model } });
export const deleteEngineModel = (act: Act, model: string) =>
  request('/engine/delete-model', { method: 'POST', act, body: { model } });
export const searchModels = (q: string) => getChecked(Search, withQuery('/engine/search', { q }));
export const readRecommendation = () => getChecked(Recommend, '/engine/recommend');
export const warmEngine = (act: Act) =>
  request('/engine/warm', { method: 'POST', act, silent: true });
