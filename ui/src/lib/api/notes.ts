// The backend paths of captured notes.
import type { Act } from './actions.svelte';
import { getChecked, request } from './backend';
import { uniqueItems, v } from './schema';
import { apiPath } from './path';

export const Note = v.looseObject({
  id: v.union([v.string(), v.number()]),
  label: v.optional(v.nullable(v.string())),
  category: v.optional(v.nullable(v.string())),
  at: v.optional(v.nullable(v.string())),
  text: v.optional(v.nullable(v.string()), ''),
  raw: v.optional(v.nullable(v.boolean())),
});
export type Note = v.InferOutput<typeof Note>;

const Notes = v.looseObject({ notes: uniqueItems(Note, (n) => n.id) });

export const readNotes = async () => (await getChecked(Notes, '/notes', { silent: true })).notes;

export const deleteNote = (act: Act, id: string | number) =>
  request(apiPath`/notes/${id}`, { method: 'DELETE', act });

export const clearNotes = (act: Act) => request('/notes', { method: 'DELETE', act });
