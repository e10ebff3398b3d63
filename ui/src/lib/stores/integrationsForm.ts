// The integrations section's rules as plain functions: names and badges of a
// card, the settings editor seeded from an integration, and the PATCH body
// built back from it (keys the form did not show are never added).
import type { Integration, Provider, Sources } from '../api/integrations';

const CAPABILITY_LABELS: Record<string, string> = {
  email: 'Email',
  calendar: 'Calendar',
  messages: 'Messages',
  issues: 'Issues',
};

export const capabilityLabel = (c: string) => CAPABILITY_LABELS[c] ?? c;

export type Tone = 'success' | 'destructive' | 'warning' | 'muted' | 'info';

export function statusBadge(i: Integration): { text: string; tone: Tone } {
  if (i.paused) return { text: 'Paused', tone: 'muted' };
  switch (i.health?.status) {
    case 'ok':
      return { text: 'Connected', tone: 'success' };
    case 'error':
      return { text: 'Error', tone: 'destructive' };
    case 'needs_auth':
      return { text: 'Needs access', tone: 'warning' };
    default:
      return { text: 'Not checked', tone: 'muted' };
  }
}

export function capabilityTone(status: string | null | undefined): Tone {
  if (status === 'ok') return 'success';
  if (status === 'error') return 'destructive';
  if (status === 'needs_auth') return 'warning';
  return 'muted';
}

export interface Editor {
  name: string;
  interval: string;
  capabilities: string[];
  exclude: string;
  mailApp: string;
  mailLimit: string;
  backDays: string;
  forwardDays: string;
  accounts: string[];
  calendars: Array<{ account: string; name: string }>;
}

const numText = (x: unknown, fallback: number) =>
  String(typeof x === 'number' && Number.isFinite(x) ? x : fallback);

const strings = (x: unknown): string[] =>
  Array.isArray(x) ? x.filter((s): s is string => typeof s === 'string') : [];

export function editorFrom(i: Integration): Editor {
  const c = (i.config ?? {}) as Record<string, unknown>;
  const calendars = Array.isArray(c.calendars)
    ? c.calendars
        .filter(
          (x): x is Record<string, unknown> =>
            typeof x === 'object' &&
            x !== null &&
            typeof (x as { name?: unknown }).name === 'string',
        )
        .map((x) => ({
          account: typeof x.account === 'string' ? x.account : '',
          name: x.name as string,
        }))
    : [];
  return {
    name: i.display_name ?? '',
    interval: numText(i.sync_interval_min, 10),
    capabilities: [...(i.capabilities ?? [])],
    exclude: strings(c.exclude_senders).join('\n'),
    mailApp: c.mail_app === 'Microsoft Outlook' ? 'Microsoft Outlook' : 'Mail',
    mailLimit: numText(c.mail_limit, 100),
    backDays: numText(c.calendar_back_days, 7),
    forwardDays: numText(c.calendar_forward_days, 30),
    accounts: strings(c.accounts),
    calendars,
  };
}

function positive(text: string, fallback: number): number {
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

/** The PATCH body: the stored configuration with the form's keys set or removed. */
export function buildPatch(i: Integration, e: Editor): Record<string, unknown> {
  const config: Record<string, unknown> = { ...(i.config ?? {}) };
  const exclude = e.exclude
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (exclude.length) config.exclude_senders = exclude;
  else delete config.exclude_senders;
  if (i.provider === 'local_outlook') {
    config.mail_app = e.mailApp;
    config.mail_limit = positive(e.mailLimit, 100);
    config.calendar_back_days = positive(e.backDays, 7);
    config.calendar_forward_days = positive(e.forwardDays, 30);
    if (e.accounts.length) config.accounts = [...e.accounts];
    else delete config.accounts;
    if (e.calendars.length) config.calendars = e.calendars.map((c) => ({ ...c }));
    else delete config.calendars;
  }
  return {
    display_name: e.name.trim() || i.provider,
    sync_interval_min: positive(e.interval, 10),
    capabilities: [...e.capabilities],
    config,
  };
}

/** Calendars grouped by account ("Other" for those without one). */
export function calendarGroups(
  sources: Sources | null,
): Array<{ account: string; names: string[] }> {
  const groups = new Map<string, string[]>();
  for (const c of sources?.calendars ?? []) {
    const account = c.account || 'Other';
    if (!groups.has(account)) groups.set(account, []);
    groups.get(account)!.push(c.name);
  }
  return [...groups].map(([account, names]) => ({ account, names }));
}

export function toggle<T>(
  list: readonly T[],
  item: T,
  same: (a: T, b: T) => boolean = (a, b) => a === b,
): T[] {
  return list.some((x) => same(x, item)) ? list.filter((x) => !same(x, item)) : [...list, item];
}

export function providerOf(providers: readonly Provider[], id: string): Provider | undefined {
  return providers.find((p) => p.provider === id);
}
