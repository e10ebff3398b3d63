import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';

type Handler = (body: unknown, path: string) => BackendAnswer | Promise<BackendAnswer>;

async function setup(routes: Record<string, Handler> = {}) {
  vi.resetModules();
  const shell = fakeShell({
    backend: (method, path, body) => {
      const key = `${method} ${path.split('?')[0]}`;
      if (routes[key]) return routes[key](body, path);
      return json(200, {});
    },
    commands: { append_frontend_log: () => null },
  }).install();
  const mod = await import('./digest.svelte');
  const d = new mod.Digest();
  let now = 0;
  d.clock = { now: () => now, sleep: async (ms) => void (now += ms) };
  return { shell, d, mod, elapsed: () => now };
}

const integrations = (at: number) =>
  json(200, {
    integrations: [
      {
        instance_id: 'a',
        provider: 'p',
        health: { capabilities: { email: { last_sync_at: at } } },
      },
    ],
  });

afterEach(() => vi.unstubAllGlobals());

describe('the digest', () => {
  it('asks over the week when the period is today, and trims the question', async () => {
    const bodies: unknown[] = [];
    const { d } = await setup({
      'POST /integrations/ask': (b) => {
        bodies.push(b);
        return json(200, { status: 'done', answer: 'ok' });
      },
    });
    d.askInput = '  Any conflicts?  ';
    await d.ask();
    d.briefingPeriod = 'yesterday';
    await d.ask();
    expect(bodies).toEqual([
      { question: 'Any conflicts?', period: 'week' },
      { question: 'Any conflicts?', period: 'yesterday' },
    ]);
    expect(d.askAnswer).toBe('ok');
  });

  it('a refresh whose sync starts nothing reloads the feed at once', async () => {
    const { d, shell } = await setup({
      'GET /integrations': () => integrations(100),
      'POST /sync': () => json(200, { count: 0 }),
      'GET /integrations/items': () => json(200, { items: [{ item_id: 1, capability: 'email' }] }),
    });
    await d.refresh();
    expect(shell.requests()).toEqual([
      'GET /integrations',
      'POST /sync',
      'GET /integrations/items?limit=100',
    ]);
    expect(d.items).toHaveLength(1);
  });

  it('waits for a newer sync, at most 45 s, then reloads the feed', async () => {
    let reads = 0;
    const { d, shell, elapsed } = await setup({
      'GET /integrations': () => integrations(++reads >= 3 ? 200 : 100),
      'POST /sync': () => json(200, { count: 2 }),
      'GET /integrations/items': () => json(200, { items: [] }),
    });
    await d.refresh();
    expect(elapsed()).toBe(3000);
    expect(shell.requests().at(-1)).toBe('GET /integrations/items?limit=100');

    const never = await setup({
      'GET /integrations': () => integrations(100),
      'POST /sync': () => json(200, { count: 1 }),
      'GET /integrations/items': () => json(200, { items: [] }),
    });
    await never.d.refresh();
    expect(never.elapsed()).toBeLessThanOrEqual(45_000 + 1500);
    expect(never.elapsed()).toBeGreaterThanOrEqual(45_000);
    expect(never.shell.requests().at(-1)).toBe('GET /integrations/items?limit=100');
    expect(never.d.error).toBe('');
  });

  it('a sync is sent once per intent; a failed feed stays said while it runs', async () => {
    let sync!: (a: BackendAnswer) => void;
    let feedFails = true;
    const { d, shell } = await setup({
      'GET /integrations': () => integrations(100),
      'POST /sync': () => new Promise((ok) => (sync = ok)),
      'GET /integrations/items': () =>
        feedFails
          ? json(500, { detail: 'feed unreadable' })
          : json(200, { items: [{ item_id: 1, capability: 'email' }] }),
    });
    await d.loadFeed();
    expect(d.error).toContain('feed unreadable');
    const first = d.refresh();
    const second = d.refresh();
    await settle();
    await second;
    expect(shell.requests().filter((r) => r === 'POST /sync')).toHaveLength(1);
    expect(d.syncing).toBe(true);
    // Never "Nothing synced yet" over a feed that could not be read.
    expect(d.error).toContain('feed unreadable');
    feedFails = false;
    sync(json(200, { count: 0 }));
    await first;
    expect([d.syncing, d.error, d.items.length]).toEqual([false, '', 1]);
  });

  it('a failed sync says so and the feed is read again; a read begun meanwhile is replaced', async () => {
    const feeds: Array<(a: BackendAnswer) => void> = [];
    let sync!: (a: BackendAnswer) => void;
    const { d, shell } = await setup({
      'GET /integrations': () => integrations(100),
      'POST /sync': () => new Promise((ok) => (sync = ok)),
      'GET /integrations/items': () => new Promise((ok) => feeds.push(ok)),
    });
    const run = d.refresh();
    await settle();
    const older = d.loadFeed(); // begun before the sync's end: its answer is stale
    await settle();
    sync(json(502, { detail: 'connectors unreachable' }));
    await settle();
    expect(d.syncError).toContain('connectors unreachable');
    expect(shell.requests().filter((r) => r.startsWith('GET /integrations/items'))).toHaveLength(2);
    feeds[1](json(200, { items: [{ item_id: 'new', capability: 'email' }] }));
    await run;
    feeds[0](json(200, { items: [{ item_id: 'old', capability: 'email' }] }));
    await older;
    expect(d.items.map((i) => i.item_id)).toEqual(['new']);
    expect(d.syncError).toContain('connectors unreachable');
  });

  it('only the newest briefing counts when an older one answers late', async () => {
    const waiting: Array<{ period: string; ok: (a: BackendAnswer) => void }> = [];
    const { d } = await setup({
      'POST /integrations/digest': (b) =>
        new Promise((ok) => waiting.push({ period: (b as { period: string }).period, ok })),
      'GET /integrations/briefings': () => json(200, { briefings: [] }),
    });
    const first = d.setPeriod('yesterday');
    const second = d.setPeriod('week');
    await settle();
    waiting[1].ok(json(200, { status: 'done', digest: 'week', item_count: 1 }));
    await second;
    waiting[0].ok(json(200, { status: 'done', digest: 'yesterday', item_count: 9 }));
    await first;
    expect([d.briefing, d.briefingCount, d.briefingLoading]).toEqual(['week', 1, false]);
  });

  it('only the newest feed filter counts', async () => {
    const waiting: Array<(a: BackendAnswer) => void> = [];
    const { d } = await setup({
      'GET /integrations/items': () => new Promise((ok) => waiting.push(ok)),
    });
    const a = d.setCapability('email');
    const b = d.setCapability('calendar');
    await settle();
    waiting[1](json(200, { items: [{ item_id: 'cal', capability: 'calendar' }] }));
    await b;
    waiting[0](json(200, { items: [{ item_id: 'mail', capability: 'email' }] }));
    await a;
    expect(d.items.map((i) => i.item_id)).toEqual(['cal']);
    expect(d.loading).toBe(false);
  });

  it("a filter whose read fails shows its error over an empty feed, not the last filter's items", async () => {
    const { d } = await setup({
      'GET /integrations/items': (_b, path) =>
        path.includes('capability=calendar')
          ? json(503, { detail: 'calendar connector down' })
          : json(200, { items: [{ item_id: 'mail', capability: 'email' }] }),
    });
    await d.setCapability('email');
    expect(d.items.map((i) => i.item_id)).toEqual(['mail']);
    await d.setCapability('calendar');
    expect(d.error).toContain('calendar connector down');
    expect(d.items).toEqual([]);
    expect(d.loading).toBe(false);
  });

  it('names an item without a subject by its kind', async () => {
    const { mod } = await setup();
    expect(mod.itemTitle({ item_id: 1, capability: 'calendar' })).toBe('(untitled event)');
    expect(mod.itemTitle({ item_id: 1, capability: 'email' })).toBe('(no subject)');
    expect(mod.itemCountText(1)).toBe('across 1 item');
    expect(mod.itemCountText(0)).toBe('across 0 items');
  });
});
