// The backend paths of the digest: the synced items, the briefings, syncing
// every connector, and the briefing and question jobs.
import { getChecked, runJob } from './backend';
import type { Act } from './actions.svelte';
import { checked, uniqueItems, v, validItems } from './schema';
import { withQuery } from './path';

const Text = v.optional(v.nullable(v.string()));

export const Item = v.looseObject({
  item_id: v.union([v.string(), v.number()]),
  capability: v.optional(v.nullable(v.string()), ''),
  subject: Text,
  author: Text,
  ts: v.optional(v.nullable(v.number())),
  summary: Text,
  preview: Text,
  tasks: v.optional(
    v.nullable(
      validItems(
        v.looseObject({
          id: v.optional(v.unknown()),
          status: v.optional(v.nullable(v.string())),
          task: v.optional(v.nullable(v.string())),
        }),
      ),
    ),
  ),
  url: Text,
});
export type Item = v.InferOutput<typeof Item>;

export const readItems = async (capability: string) =>
  (
    await getChecked(
      v.looseObject({ items: uniqueItems(Item, (i) => i.item_id) }),
      withQuery('/integrations/items', { limit: 100, capability }),
    )
  ).items;

export const Briefing = v.looseObject({
  id: v.union([v.string(), v.number()]),
  created_at: v.optional(v.nullable(v.number())),
  body: v.optional(v.nullable(v.string()), ''),
});
export type Briefing = v.InferOutput<typeof Briefing>;

export const readBriefings = async () =>
  (
    await getChecked(
      v.looseObject({ briefings: uniqueItems(Briefing, (b) => b.id) }),
      '/integrations/briefings',
    )
  ).briefings;

export const startSync = (act: Act) =>
  getChecked(v.looseObject({ count: v.optional(v.nullable(v.number())) }), '/sync', {
    method: 'POST',
    act,
  });

const DigestAnswer = v.looseObject({
  digest: v.optional(v.nullable(v.string()), ''),
  item_count: v.optional(v.nullable(v.number())),
});

export async function generateDigest(act: Act, period: string) {
  return checked(
    DigestAnswer,
    await runJob(act, '/integrations/digest', { period }),
    'job /integrations/digest',
  );
}

const AskAnswer = v.looseObject({ answer: v.optional(v.nullable(v.string()), '') });

export async function askInbox(act: Act, question: string, period: string) {
  return checked(
    AskAnswer,
    await runJob(act, '/integrations/ask', { question, period }),
    'job /integrations/ask',
  );
}
