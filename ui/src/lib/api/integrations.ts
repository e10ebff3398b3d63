// The backend paths of connected accounts (mail, calendar, messages,
// issues): the list and the providers, adding, pausing, settings, syncing,
// granting access, removing, the local mail app's sources, and the
// Microsoft sign-in settings.
import { getChecked, request } from './backend';
import { AnyObject, uniqueItems, v, validItems } from './schema';
import type { Act } from './actions.svelte';
import { apiPath } from './path';

const Text = v.optional(v.nullable(v.string()));
const Num = v.optional(v.nullable(v.number()));

export const CapabilityHealth = v.looseObject({
  status: Text,
  last_error: Text,
  last_sync_at: Num,
});

export const Integration = v.looseObject({
  instance_id: v.pipe(v.string(), v.minLength(1)),
  provider: v.string(),
  display_name: Text,
  sync_interval_min: Num,
  capabilities: v.optional(v.nullable(validItems(v.string()))),
  paused: v.optional(v.nullable(v.boolean())),
  config: v.optional(v.nullable(AnyObject)),
  health: v.optional(
    v.nullable(
      v.looseObject({
        status: Text,
        detail: Text,
        capabilities: v.optional(v.nullable(v.record(v.string(), CapabilityHealth))),
      }),
    ),
  ),
});
export type Integration = v.InferOutput<typeof Integration>;

export const Provider = v.looseObject({
  provider: v.string(),
  label: Text,
  capabilities: v.optional(v.nullable(validItems(v.string()))),
});
export type Provider = v.InferOutput<typeof Provider>;

export const readIntegrations = async ({ silent = false }: { silent?: boolean } = {}) =>
  (
    await getChecked(
      v.looseObject({ integrations: uniqueItems(Integration, (i) => i.instance_id) }),
      '/integrations',
      {
        silent,
      },
    )
  ).integrations;

/** The newest sync time (seconds) over one integration's capabilities; 0 when none. */
export function lastSync(i: Integration): number {
  let newest = 0;
  for (const c of Object.values(i.health?.capabilities ?? {})) {
    const t = c.last_sync_at;
    if (typeof t === 'number' && Number.isFinite(t) && t > newest) newest = t;
  }
  return newest;
}

/** The newest sync time over all integrations; 0 when unknown. */
export const newestSync = (list: readonly Integration[]) =>
  list.reduce((n, i) => Math.max(n, lastSync(i)), 0);

export const readProviders = async () =>
  (
    await getChecked(
      v.looseObject({ providers: uniqueItems(Provider, (p) => p.provider) }),
      '/integrations/providers',
    )
  ).providers;

export const createIntegration = (
  act: Act,
  body: {
    provider: string;
    display_name: string;
    capabilities: string[];
  },
) => getChecked(Integration, '/integrations', { method: 'POST', act, body });

export const readIntegration = (id: string, silent = false) =>
  getChecked(Integration, apiPath`/integrations/${id}`, { silent });

export const pauseIntegration = (act: Act, id: string, paused: boolean) =>
  getChecked(
    Integration,
    paused ? apiPath`/integrations/${id}/pause` : apiPath`/integrations/${id}/resume`,
    { method: 'POST', act },
  );

export const patchIntegration = (act: Act, id: string, body: Record<string, unknown>) =>
  getChecked(Integration, apiPath`/integrations/${id}`, { method: 'PATCH', act, body });

export const syncIntegration = (act: Act, id: string) =>
  request(apiPath`/sync/${id}`, { method: 'POST', act });

export const authorizeIntegration = (act: Act, id: string) =>
  getChecked(
    v.looseObject({ authorize_url: Text, needs_user_action: v.optional(v.nullable(v.boolean())) }),
    apiPath`/integrations/${id}/auth`,
    { method: 'POST', act },
  );

export const deleteIntegration = (act: Act, id: string) =>
  request(apiPath`/integrations/${id}`, { method: 'DELETE', act });

export const Sources = v.looseObject({
  accounts: v.optional(v.nullable(validItems(v.string()))),
  calendars: v.optional(v.nullable(validItems(v.looseObject({ account: Text, name: v.string() })))),
});
export type Sources = v.InferOutput<typeof Sources>;

export const readSources = (id: string) =>
  getChecked(Sources, apiPath`/integrations/${id}/sources`);

export const readProviderAuth = () =>
  getChecked(
    v.looseObject({
      provider_auth: v.optional(
        v.nullable(
          v.looseObject({
            msgraph: v.optional(v.nullable(v.looseObject({ client_id: Text, tenant: Text }))),
          }),
        ),
      ),
    }),
    '/config/provider-auth',
  );

export const writeProviderAuth = (act: Act, clientId: string, tenant: string) =>
  request('/config/provider-auth', {
    method: 'PUT',
    act,
    body: { provider: 'msgraph', client_id: clientId, tenant },
  });
