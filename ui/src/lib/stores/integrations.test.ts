import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';
import type { Integration } from '../api/integrations';
import { buildPatch, calendarGroups, editorFrom, statusBadge } from './integrationsForm';

type Handler = (body: unknown) => BackendAnswer | Promise<BackendAnswer>;

const item = (over: Partial<Integration> = {}): Integration => ({
  instance_id: 'i1',
  provider: 'google',
  display_name: 'Work',
  capabilities: ['email'],
  health: { status: 'ok', capabilities: { email: { last_sync_at: 100 } } },
  ...over,
});

async function setup(routes: Record<string, Handler> = {}) {
  vi.resetModules();
  const shell = fakeShell({
    backend: (method, path, body) => {
      const key = `${method} ${path}`;
      if (routes[key]) return routes[key](body);
      return json(200, {});
    },
    commands: { 'plugin:opener|open_url': () => null },
  }).install();
  const mod = await import('./integrations.svelte');
  const confirm = await import('./confirm.svelte');
  const s = new mod.Integrations();
  let now = 0;
  s.clock = { now: () => now, sleep: async (ms) => void (now += ms) };
  return { shell, s, mod, confirm, elapsed: () => now };
}

afterEach(() => vi.unstubAllGlobals());

describe('the integrations store', () => {
  it('a sync that never shows a newer time ends quietly after 45 s', async () => {
    const { s, elapsed } = await setup({ 'GET /integrations/i1': () => json(200, item()) });
    s.integrations = [item()];
    await s.syncNow(item());
    expect(s.error).toBe('');
    expect(elapsed()).toBeGreaterThanOrEqual(45_000);
    expect(s.busy('i1')).toBe(false);
  });

  it('a sync ends when the card shows a newer sync and replaces it', async () => {
    let reads = 0;
    const { s } = await setup({
      'GET /integrations/i1': () =>
        json(
          200,
          item({
            health: {
              status: 'ok',
              capabilities: { email: { last_sync_at: ++reads > 1 ? 200 : 100 } },
            },
          }),
        ),
    });
    s.integrations = [item()];
    await s.syncNow(item());
    expect(s.error).toBe('');
    expect(s.integrations[0].health?.capabilities?.email.last_sync_at).toBe(200);
  });

  it.each([
    [
      'with a URL',
      'https://login.example/a',
      5 * 60_000,
      'timed out waiting for the browser sign-in',
    ],
    ['without a URL', null, 30_000, 'Still waiting for the provider — check again later'],
  ])('a grant-access wait %s that runs out says so', async (_what, url, limit, text) => {
    const { s, elapsed, shell } = await setup({
      'POST /integrations/i1/auth': () =>
        json(200, { authorize_url: url, needs_user_action: true }),
      'GET /integrations/i1': () => json(200, item({ health: { status: 'needs_auth' } })),
    });
    await s.grantAccess(item({ health: { status: 'needs_auth' } }));
    expect(s.error).toBe(text);
    expect(elapsed()).toBeGreaterThanOrEqual(limit);
    expect(elapsed()).toBeLessThan(limit + 3000);
    expect(shell.calls.filter((c) => c.name === 'plugin:opener|open_url')).toHaveLength(
      url ? 1 : 0,
    );
  });

  it('each card has its own busy mark', async () => {
    let release!: () => void;
    const { s, shell } = await setup({
      'POST /integrations/i1/pause': () =>
        new Promise((ok) => (release = () => ok(json(200, item({ paused: true }))))),
      'POST /integrations/i2/pause': () => json(200, item({ instance_id: 'i2', paused: true })),
    });
    s.integrations = [item(), item({ instance_id: 'i2' })];
    const first = s.togglePause(item());
    await settle();
    expect([s.busy('i1'), s.busy('i2')]).toEqual([true, false]);
    await s.togglePause(item()); // refused while its own operation runs
    await s.togglePause(item({ instance_id: 'i2' }));
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual([
      'POST /integrations/i1/pause',
      'POST /integrations/i2/pause',
    ]);
    release();
    await first;
    expect([s.busy('i1'), s.busy('i2')]).toEqual([false, false]);
    expect(s.integrations.map((i) => i.paused)).toEqual([true, true]);
  });

  it("the error line goes with the next success of the failed operation, not another's", async () => {
    let pauses = 0;
    const { s } = await setup({
      'POST /integrations/i1/pause': () =>
        ++pauses === 1 ? json(503, { detail: 'provider busy' }) : json(200, item({ paused: true })),
      'POST /integrations/i2/pause': () => json(200, item({ instance_id: 'i2', paused: true })),
      'GET /integrations': () => json(500, { detail: 'list broken' }),
    });
    s.integrations = [item(), item({ instance_id: 'i2' })];
    await s.togglePause(item());
    expect(s.error).toBe('provider busy');
    await s.togglePause(item({ instance_id: 'i2' })); // another card's success
    expect(s.error).toBe('provider busy');
    await s.togglePause(item());
    expect(s.error).toBe('');
    await s.load();
    expect(s.error).toBe('list broken');
    expect(s.loaded).toBe(false);
  });

  it('"Connect" needs a capability; a failure keeps the form', async () => {
    const { s, mod, shell } = await setup({
      'POST /integrations': () => json(422, { detail: 'nope' }),
    });
    s.providers = [{ provider: 'google', label: 'Google', capabilities: ['email', 'calendar'] }];
    s.openAdd();
    expect(s.adding?.capabilities).toEqual(['email', 'calendar']);
    s.toggleAddCapability('email');
    s.toggleAddCapability('calendar');
    await s.connect();
    expect(s.error).toBe(mod.NO_CAPABILITY_TEXT);
    expect(shell.requests()).toEqual([]);
    s.toggleAddCapability('email');
    await s.connect();
    expect(s.error).toBe('nope');
    expect(s.adding).not.toBeNull();
  });

  it('"Connect" clicked twice while the first is on its way creates one integration', async () => {
    const waiting: Array<() => void> = [];
    const { s, shell } = await setup({
      'POST /integrations': () =>
        new Promise((ok) => waiting.push(() => ok(json(200, item({ instance_id: 'i9' }))))),
    });
    s.providers = [{ provider: 'google', label: 'Google', capabilities: ['email'] }];
    s.openAdd();
    const first = s.connect();
    const second = s.connect();
    await settle();
    for (const w of waiting) w();
    await Promise.all([first, second]);
    expect(shell.requests().filter((r) => r === 'POST /integrations')).toHaveLength(1);
    expect(s.integrations.map((i) => i.instance_id)).toEqual(['i9']);
    expect(s.adding).toBeNull();
  });

  it('a client ID typed while the sign-in settings are read is kept; the tenant read fills in', async () => {
    let release!: () => void;
    const { s } = await setup({
      'GET /integrations': () => json(200, { integrations: [] }),
      'GET /integrations/providers': () => json(200, { providers: [] }),
      'GET /config/provider-auth': () =>
        new Promise(
          (ok) =>
            (release = () =>
              ok(json(200, { provider_auth: { msgraph: { client_id: '', tenant: 'contoso' } } }))),
        ),
    });
    const load = s.load();
    await settle(50);
    s.msgraphClientId = '11111111-2222-3333-4444-555555555555';
    release();
    await load;
    expect(s.msgraphClientId).toBe('11111111-2222-3333-4444-555555555555');
    expect(s.msgraphTenant).toBe('contoso');
  });

  it('a client ID typed while the list loads, before the sign-in settings are asked for, is kept', async () => {
    let release!: () => void;
    const { s } = await setup({
      'GET /integrations': () =>
        new Promise((ok) => (release = () => ok(json(200, { integrations: [] })))),
      'GET /integrations/providers': () => json(200, { providers: [] }),
      'GET /config/provider-auth': () =>
        json(200, { provider_auth: { msgraph: { client_id: '', tenant: 'common' } } }),
    });
    const load = s.load();
    await settle();
    s.msgraphClientId = 'typed-while-the-list-loads';
    release();
    await load;
    expect(s.msgraphClientId).toBe('typed-while-the-list-loads');
  });

  it('"Saved" shows only beside the client ID the save wrote', async () => {
    let release!: () => void;
    const { s } = await setup({
      'PUT /config/provider-auth': () =>
        new Promise((ok) => (release = () => ok(json(200, { ok: true })))),
    });
    s.msgraphClientId = 'first-id';
    const saving = s.saveProviderAuth();
    await settle();
    s.msgraphClientId = 'second-id'; // typed while the save is on its way
    release();
    await saving;
    expect(s.providerAuthSaved).toBe(false);
    s.msgraphClientId = ' first-id '; // back to what was saved (trimmed, as saved)
    expect(s.providerAuthSaved).toBe(true);
  });

  it('a failed save of the sign-in settings shows beside its Save, not in the line a list read can overwrite', async () => {
    const { s } = await setup({
      'PUT /config/provider-auth': () => json(503, { detail: 'injected fault 3' }),
      'GET /integrations': () => json(500, { detail: 'list unreadable' }),
    });
    s.msgraphClientId = 'id';
    await s.saveProviderAuth();
    await s.load(); // its failure takes the section's line
    expect(s.providerAuthError).toBe('injected fault 3');
    expect(s.providerAuthSaved).toBe(false);
  });

  it('a failed read of the list after a change says so in the section', async () => {
    let reads = 0;
    const { s } = await setup({
      'GET /integrations': () =>
        ++reads === 1
          ? json(200, { integrations: [item()] })
          : json(500, { detail: 'list unreadable' }),
      'GET /integrations/providers': () => json(200, { providers: [] }),
      'POST /integrations/i1/pause': () => json(200, item({ paused: true })),
    });
    await s.load();
    await s.togglePause(item());
    expect(s.listError).toBe("Couldn't read the integrations again: list unreadable");
    expect(s.error).toBe('');
    expect(s.integrations.map((i) => i.paused)).toEqual([true]); // the change's own answer stays
  });

  it('removing asks first', async () => {
    const { s, shell, confirm } = await setup();
    s.integrations = [item()];
    const done = s.remove(item());
    await settle();
    expect(confirm.confirmDialog.title).toBe('Remove “Work”?');
    confirm.confirmDialog.cancel();
    await done;
    expect(shell.requests()).toEqual([]);
    expect(s.integrations).toHaveLength(1);
  });
});

describe('integration settings', () => {
  it('an empty exclusion list removes the key; other providers get no mail keys', () => {
    const i = item({ config: { exclude_senders: ['a@'], other: 1 } });
    const e = editorFrom(i);
    e.exclude = '  \n ';
    e.interval = '-3';
    e.name = '  ';
    expect(buildPatch(i, e)).toEqual({
      display_name: 'google',
      sync_interval_min: 10,
      capabilities: ['email'],
      config: { other: 1 },
    });
  });

  it('the local mail app gets its extras with defaults, and its sources when chosen', () => {
    const i = item({ provider: 'local_outlook', config: { accounts: ['Old'] } });
    const e = editorFrom(i);
    expect([e.mailApp, e.mailLimit, e.backDays, e.forwardDays]).toEqual(['Mail', '100', '7', '30']);
    e.accounts = [];
    e.calendars = [{ account: 'Work', name: 'Team' }];
    e.mailLimit = 'x';
    e.exclude = 'a@\n b@ ';
    expect(buildPatch(i, e).config).toEqual({
      exclude_senders: ['a@', 'b@'],
      mail_app: 'Mail',
      mail_limit: 100,
      calendar_back_days: 7,
      calendar_forward_days: 30,
      calendars: [{ account: 'Work', name: 'Team' }],
    });
  });

  it('groups calendars by account, "Other" without one', () => {
    expect(
      calendarGroups({
        calendars: [
          { account: 'W', name: 'a' },
          { account: null, name: 'b' },
          { account: 'W', name: 'c' },
        ],
      }),
    ).toEqual([
      { account: 'W', names: ['a', 'c'] },
      { account: 'Other', names: ['b'] },
    ]);
  });

  it.each([
    [{ paused: true }, 'Paused'],
    [{ health: { status: 'ok' } }, 'Connected'],
    [{ health: { status: 'error' } }, 'Error'],
    [{ health: { status: 'needs_auth' } }, 'Needs access'],
    [{ health: { status: 'unchecked' } }, 'Not checked'],
  ])('the badge of %o', (over, want) => {
    expect(statusBadge(item(over as Partial<Integration>)).text).toBe(want);
  });
});
