// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';

const TOOLS = [{ name: 'read_file' }, { name: 'search_files' }];

/** A backend whose sign-in start and status answers can be held back. */
function backend() {
  const held: Record<string, Array<(a: BackendAnswer) => void>> = { start: [], status: [] };
  const hold = { start: false, status: false };
  let signedIn = false;
  const mcp = () => ({
    servers: [{ id: 'fs', name: 'Files', transport: 'http', url: 'https://files.example/auth' }],
    tools: signedIn ? { fs: TOOLS } : {},
    authenticated: { fs: signedIn },
  });
  const answer = (which: 'start' | 'status', a: () => BackendAnswer) =>
    hold[which] ? new Promise<BackendAnswer>((ok) => held[which].push(ok)) : a();
  const route = (method: string, path: string): BackendAnswer | Promise<BackendAnswer> => {
    const p = path.split('?')[0];
    if (p === '/config/mcp/auth/start') {
      return answer('start', () =>
        json(200, { ok: true, authorize_url: 'https://auth.example/a' }),
      );
    }
    if (p === '/config/mcp/auth/status') {
      return answer('status', () => {
        signedIn = true;
        return json(200, { status: 'ok', tools: TOOLS });
      });
    }
    if (method === 'GET' && p === '/config/mcp') return json(200, mcp());
    if (method === 'GET' && p === '/tasks') return json(200, { tasks: [] });
    if (method === 'GET' && p.startsWith('/tasks/t1/tool-schema')) {
      return json(200, {
        ok: true,
        tool: 'search_files',
        server_id: 'fs',
        schema: { properties: { path: { type: 'string' } } },
      });
    }
    if (method === 'GET') return json(200, {});
    return json(200, { ok: true, needs_auth: true, options: [] });
  };
  const shell = fakeShell({
    backend: route,
    commands: { 'plugin:opener|open_url': () => null, append_frontend_log: () => null },
  }).install();
  const count = (what: string) => shell.requests().filter((r) => r.split('?')[0] === what).length;
  return { shell, held, hold, count };
}

async function load() {
  vi.resetModules();
  const { settings } = await import('./settings.svelte');
  const mcp = await import('./mcp.svelte');
  const { Tasks } = await import('./tasks.svelte');
  const tasks = new Tasks();
  let now = 0;
  tasks.clock = { now: () => now, sleep: async (ms) => void (now += ms) };
  return { settings, mcp, tasks };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('MCP sign-in', () => {
  it('one sign-in per server, whoever asks, shown as busy for that server everywhere', async () => {
    vi.useFakeTimers();
    const b = backend();
    const { settings, mcp, tasks } = await load();
    await settings.load();
    const row = settings.mcp.form.servers[0];
    b.hold.start = true;
    const first = mcp.signIn(row);
    const again = mcp.signIn(row);
    const board = tasks.signIn('fs', () => {});
    await settle();
    expect(b.count('POST /config/mcp/auth/start')).toBe(1);
    expect(mcp.signingIn(row)).toBe(true);
    expect(tasks.signingIn('fs')).toBe(true);
    expect(tasks.signingIn('other')).toBe(false);
    await again;
    expect(await board).toBe(false);
    b.held.start[0](json(200, { ok: false, error: null }));
    await first;
    expect(row.authError).toBe('could not start authorization');
    expect(mcp.signingIn(row)).toBe(false);
  });

  it('a failed start stays said on the row after the servers are read again', async () => {
    vi.useFakeTimers();
    const b = backend();
    const { settings, mcp } = await load();
    await settings.load();
    b.hold.start = true;
    const run = mcp.signIn(settings.mcp.form.servers[0]);
    await settle();
    b.held.start[0](json(503, { detail: 'injected fault 1' }));
    await run;
    const row = settings.mcp.form.servers[0]; // a new row: the servers were read again
    expect(row.authError).toBe('');
    expect(mcp.signInFailure(row)).toBe('injected fault 1');
  });

  it('lands on the row of its server and reads the servers again', async () => {
    vi.useFakeTimers();
    const b = backend();
    const { settings, mcp } = await load();
    await settings.load();
    const reads = b.count('GET /config/mcp');
    const run = mcp.signIn(settings.mcp.form.servers[0]);
    await vi.advanceTimersByTimeAsync(1500);
    await run;
    expect(b.count('GET /config/mcp') - reads).toBe(1);
    const row = settings.mcp.form.servers[0];
    expect([row.authStatus, row.discoverStatus, row.tools]).toEqual([
      'authenticated',
      'ok',
      ['read_file', 'search_files'],
    ]);
  });

  it('leaving the settings drops the answer and ends the wait', async () => {
    vi.useFakeTimers();
    const b = backend();
    const { settings, mcp } = await load();
    await settings.load();
    const row = settings.mcp.form.servers[0];
    row.authStatus = 'needs_auth';
    b.hold.status = true;
    const run = mcp.signIn(row);
    await vi.advanceTimersByTimeAsync(1500);
    expect(b.count('GET /config/mcp/auth/status')).toBe(1);
    await settings.leave();
    b.held.status[0](json(200, { status: 'pending' }));
    await vi.advanceTimersByTimeAsync(30_000);
    await run;
    expect(b.count('GET /config/mcp/auth/status')).toBe(1);
    expect(settings.mcp.form.servers[0].authStatus).not.toBe('authenticated');
    expect(mcp.signingIn(row)).toBe(false);
  });

  it("a closed review drops its lookup's sign-in; the board's re-reads the tools", async () => {
    const b = backend();
    const { tasks } = await load();
    await tasks.reviewArgs({
      id: 't1',
      task: 'Find it',
      status: 'approved',
      suggested_tool: 'search_files',
      tool_arguments: { path: '' },
      evidence: [],
      tags: [],
      tool_argument_labels: {},
    });
    tasks.openLookup('path');
    await settle();
    expect(tasks.fieldLookups.path.needsAuth).toBe(true);
    b.hold.status = true;
    const looked = tasks.lookupSignIn('path');
    const twice = tasks.lookupSignIn('path');
    await settle();
    await twice;
    expect(b.count('POST /config/mcp/auth/start')).toBe(1);
    const searches = b.count('POST /tasks/t1/field-options');
    tasks.closeReview();
    b.held.status[0](json(200, { status: 'ok', tools: TOOLS }));
    await looked;
    expect(b.count('POST /tasks/t1/field-options')).toBe(searches);
    expect(tasks.signingIn('fs')).toBe(false);

    b.hold.status = false;
    const reports: string[] = [];
    expect(await tasks.signIn('fs', (t) => reports.push(t))).toBe(true);
    expect(reports).toEqual([]);
    expect(tasks.mcpTools).toEqual(['read_file', 'search_files']);
  });
});
