// The backend paths of the voice profiles (people the backend recognises).
import { getChecked, request } from './backend';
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

export const renamePerson = (id: string | number, name: string) =>
  request(apiPath`/people/${id}/rename`, { method: 'POST', body: { name } });

export const mergePeople = (keepId: string | number, dropId: string | number) =>
  request('/people/merge', { method: 'POST', body: { keep_id: keepId, drop_id: dropId } });

export const forgetPerson = (id: string | number) =>
  request(apiPath`/people/${id}`, { method: 'DELETE' });
