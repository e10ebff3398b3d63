// The backend paths of the voice profiles (people the backend recognises).
import { getChecked, request } from './backend';
import type { Act } from './actions.svelte';
import { uniqueItems, v } from './schema';
import { apiPath } from './path';

export const Person = v.looseObject({
  id: v.union([v.string(), v.number()]),
  name: v.optional(v.nullable(v.string()), ''),
  samples: v.optional(v.nullable(v.number()), 0),
});
export type Person = v.InferOutput<typeof Person>;

export const readPeople = async () =>
  (await getChecked(v.looseObject({ people: uniqueItems(Person, (p) => p.id) }), '/people')).people;

export const renamePerson = (act: Act, id: string | number, name: string) =>
  request(apiPath`/people/${id}/rename`, { method: 'POST', act, body: { name } });

export const mergePeople = (act: Act, keepId: string | number, dropId: string | number) =>
  request('/people/merge', { method: 'POST', act, body: { keep_id: keepId, drop_id: dropId } });

export const forgetPerson = (act: Act, id: string | number) =>
  request(apiPath`/people/${id}`, { method: 'DELETE', act });
