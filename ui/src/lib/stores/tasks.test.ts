import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle, type BackendAnswer } from '../../test/fakeShell';

import type { Task } from '../api/tasks';

const TASK: Task = {
  id: 't1',
  evidence: [],
  tags: [],
  task: 'File it',
  status: 'approved',
  suggested_tool: 'create_issue',
  tool_arguments: { title: 'A' },
  tool_argument_labels: {},
};
const SCHEMA = {
  properties: { title: { type: 'string' }, project: { type: 'string' }, n: { type: 'integer' } },
  required: ['title', 'project'],
};

type Handler = (body: unknown) => BackendAnswer | Promise<BackendAnswer>;

async function setup(routes: Record<string, Handler> = {}) {
  vi.resetModules();
  const list = { tasks: [structuredClone(TASK)] };
  const shell = fakeShell({
    backend: (method, path, body) => {
      const key = `${method} ${path.split('?')[0]}`;
      if (routes[key]) return routes[key](body);
      if (key === 'GET /tasks') return json(200, list);
      if (key === 'GET /tasks/t1/tool-schema')
        return json(200, { ok: true, schema: SCHEMA, tool: 'create_issue', server_id: 'tr' });
      return json(200, { ok: true });
    },
    commands: { 'plugin:opener|open_url': () => null, append_frontend_log: () => null },
  }).install();
  const mod = await import('./tasks.svelte');
  const confirm = await import('./confirm.svelte');
  return { shell, list, tasks: new mod.Tasks(), mod, confirm };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the task store', () => {
  it('a transport failure of an execution says the outcome is unknown and refreshes', async () => {
    const { tasks, shell } = await setup({
      'POST /tasks/t1/execute': () => {
        throw 'backend read failed';
      },
    });
    await tasks.execute('t1');
    expect(tasks.error).toMatch(/^Execution outcome unknown: backend read failed\./);
    expect(shell.requests()).toEqual(['POST /tasks/t1/execute', 'GET /tasks']);
    expect(tasks.executing).toBe(false);
  });

  it.each([
    ['Unapprove', 'pending'],
    ['Delete', 'rejected'],
  ])(
    'while its %s is on its way the card runs nothing (Execute, Retry)',
    async (_label, status) => {
      let answer!: () => void;
      const { tasks, shell } = await setup({
        'POST /tasks/t1/status': () =>
          new Promise<BackendAnswer>((r) => (answer = () => r(json(200, { ok: true })))),
      });
      await tasks.refresh();
      const move = tasks.setStatus('t1', status);
      await settle();
      expect(tasks.acts.pending('status:t1')).toBe(true);
      await tasks.execute('t1');
      await tasks.retry('t1');
      answer();
      await move;
      expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual([
        'POST /tasks/t1/status',
      ]);
      expect(tasks.acts.pending('status:t1')).toBe(false);
    },
  );

  it('until the board shows a status change, the card runs nothing', async () => {
    let reread: (() => void) | undefined;
    let holding = false;
    const { tasks, shell, list } = await setup({
      'GET /tasks': () =>
        holding
          ? new Promise<BackendAnswer>((r) => (reread = () => r(json(200, list))))
          : json(200, list),
    });
    await tasks.refresh();
    holding = true;
    const move = tasks.setStatus('t1', 'pending');
    await vi.waitFor(() => expect(reread).toBeDefined());
    // The change itself has ended; the card is still drawn as approved.
    expect(tasks.acts.pending('status:t1')).toBe(false);
    expect(tasks.cardBusy('t1')).toBe(true);
    await tasks.execute('t1');
    reread!();
    await move;
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual(['POST /tasks/t1/status']);
    expect(tasks.cardBusy('t1')).toBe(false);
  });

  it("a card's failed status change stays shown when another card's change or run succeeds", async () => {
    const { tasks, list, shell } = await setup({
      'POST /tasks/t1/status': () => json(503, { detail: 'busy' }),
    });
    list.tasks.push({ ...structuredClone(TASK), id: 't2' });
    await tasks.refresh();
    await tasks.setStatus('t1', 'pending');
    const failure = 'Could not change status: busy';
    expect([tasks.error, tasks.cardError('t1')]).toEqual([failure, failure]);
    await tasks.execute('t2');
    await tasks.setStatus('t2', 'pending');
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual([
      'POST /tasks/t1/status',
      'POST /tasks/t2/execute',
      'POST /tasks/t2/status',
    ]);
    expect([tasks.error, tasks.cardError('t1'), tasks.cardError('t2')]).toEqual([
      failure,
      failure,
      undefined,
    ]);
  });

  it('a status change asked while the card runs is refused', async () => {
    let answer!: () => void;
    const { tasks, shell } = await setup({
      'POST /tasks/t1/execute': () =>
        new Promise<BackendAnswer>(
          (r) => (answer = () => r(json(200, { task: { status: 'executed' } }))),
        ),
    });
    const run = tasks.execute('t1');
    await settle();
    expect(tasks.acts.pending('execute:t1')).toBe(true);
    await tasks.setStatus('t1', 'pending');
    answer();
    await run;
    expect(shell.requests().filter((r) => r.startsWith('POST'))).toEqual([
      'POST /tasks/t1/execute',
    ]);
  });

  it('a run the backend refused is a failure, not an unknown outcome', async () => {
    const { tasks } = await setup({
      'POST /tasks/t1/execute': () =>
        json(409, { detail: 'only an approved task can be executed' }),
    });
    await tasks.execute('t1');
    expect(tasks.error).toBe('Execution failed: only an approved task can be executed');
  });

  it('a retry the backend refuses to put back says so and runs nothing', async () => {
    const { tasks, shell } = await setup({
      'POST /tasks/t1/status': () => json(409, { detail: 'task is gone' }),
    });
    await tasks.retry('t1');
    expect(tasks.error).toBe('Could not retry: task is gone');
    expect(shell.requests()).toEqual(['POST /tasks/t1/status', 'GET /tasks']);
    expect(tasks.executing).toBe(false);
  });

  it('a failed run names its error', async () => {
    const { tasks } = await setup({
      'POST /tasks/t1/execute': () =>
        json(200, { task: { status: 'failed' }, result: { error: 'channel not found' } }),
    });
    await tasks.execute('t1');
    expect(tasks.error).toBe('Execution failed: channel not found');
  });

  it('opens a task with arguments without asking the AI, with the missing fields', async () => {
    const { tasks, shell } = await setup();
    await tasks.reviewArgs(structuredClone(TASK));
    expect(shell.requests()).toEqual(['GET /tasks/t1/tool-schema']);
    expect(tasks.reviewing?.missing).toEqual(['project']);
    expect(tasks.reviewing?.mode).toBe('form');
  });

  it('refuses a second review while one is being prepared', async () => {
    let release!: () => void;
    const { tasks, shell } = await setup({
      'POST /tasks/t1/prepare': () =>
        new Promise(
          (ok) => (release = () => ok(json(200, { ok: true, arguments: {}, schema: SCHEMA }))),
        ),
    });
    const first = tasks.reviewArgs({ ...structuredClone(TASK), tool_arguments: {} });
    await settle();
    await tasks.reviewArgs({ ...structuredClone(TASK), tool_arguments: {} });
    expect(shell.requests().filter((r) => r.includes('prepare'))).toHaveLength(1);
    release();
    await first;
    expect(tasks.reviewing?.tool).toBe('create_issue');
  });

  it('notices a change under the review and does not save over it unasked', async () => {
    const { tasks, list, shell } = await setup();
    await tasks.refresh();
    await tasks.reviewArgs(tasks.tasks[0]);
    tasks.setField('project', 'P1');
    list.tasks[0].tool_arguments = { title: 'Changed elsewhere' };
    await tasks.refresh();
    expect(tasks.reviewing?.changed).toBe(true);
    expect(await tasks.saveReviewedArgs()).toBe(false);
    expect(tasks.reviewing?.error).toBe(
      tasks.reviewing && (await import('./tasks.svelte')).STALE_REVIEW_TEXT,
    );
    expect(shell.requests()).not.toContain('PATCH /tasks/t1');
    expect(await tasks.saveReviewedArgs()).toBe(true);
    const patch = shell.calls.find((c) => c.args.method === 'PATCH');
    expect(JSON.parse(String(patch?.args.body))).toEqual({
      tool_arguments: { title: 'A', project: 'P1' },
      tool_argument_labels: {},
    });
  });

  it('an unchanged refresh does not mark the review', async () => {
    const { tasks } = await setup();
    await tasks.refresh();
    await tasks.reviewArgs(tasks.tasks[0]);
    await tasks.refresh();
    expect(tasks.reviewing?.changed).toBe(false);
  });

  it('only the newest lookup answer of a field counts', async () => {
    const waiting: Array<(a: BackendAnswer) => void> = [];
    const { tasks } = await setup({
      'POST /tasks/t1/field-options': () => new Promise((ok) => waiting.push(ok)),
    });
    await tasks.reviewArgs(structuredClone(TASK));
    const older = tasks.searchFieldOptions('t1', 'project', 'p', null, false);
    const newer = tasks.searchFieldOptions('t1', 'project', 'pay', null, false);
    await settle();
    waiting[1](json(200, { ok: true, options: [{ value: 'PRJ-2', label: 'Payments' }] }));
    await newer;
    waiting[0](json(200, { ok: true, options: [{ value: 'OLD', label: 'Old' }] }));
    await older;
    expect(tasks.fieldLookups.project.options.map((o) => o.value)).toEqual(['PRJ-2']);
    tasks.pickOption('project', tasks.fieldLookups.project.options[0]);
    expect(tasks.reviewing?.labels).toEqual({ project: 'Payments' });
    tasks.setField('project', 'PRJ-9');
    expect(tasks.reviewing?.labels).toEqual({});
  });

  it('a sign-in that never finishes ends with the time-out text', async () => {
    const { tasks } = await setup({
      'GET /config/mcp': () => json(200, { servers: [{ id: 'tr', url: 'x' }] }),
      'POST /config/mcp/auth/start': () =>
        json(200, { ok: true, authorize_url: 'https://auth.example/a' }),
      'GET /config/mcp/auth/status': () => json(200, { status: 'pending' }),
    });
    let now = 0;
    tasks.clock = { now: () => now, sleep: async (ms) => void (now += ms) };
    const reports: string[] = [];
    expect(await tasks.signIn('tr', (t) => reports.push(t))).toBe(false);
    expect(reports).toEqual(['Timed out waiting for the browser sign-in.']);
  });

  it.each([[{ servers: [] }, 'Server "tr" is no longer configured.']])(
    'sign-in to a server that is gone',
    async (config, want) => {
      const { tasks } = await setup({ 'GET /config/mcp': () => json(200, config) });
      const reports: string[] = [];
      expect(await tasks.signIn('tr', (t) => reports.push(t))).toBe(false);
      expect(reports).toEqual([want]);
    },
  );

  it('the tools of enabled servers, each once', async () => {
    const { tasks } = await setup({
      'GET /config/mcp': () =>
        json(200, {
          servers: [{ id: 'a' }, { id: 'b', enabled: true }, { id: 'c', enabled: false }],
          tools: { a: [{ name: 'x' }], b: [{ name: 'x' }, { name: 'y' }], c: [{ name: 'z' }] },
        }),
    });
    await tasks.loadMcpTools();
    expect(tasks.mcpTools).toEqual(['x', 'y']);
  });

  it('restoring from the Trash reloads the board and the Trash; a failure says so', async () => {
    const { tasks, shell } = await setup({
      'POST /tasks/t9/status': () => json(404, { detail: 'no such task' }),
    });
    await tasks.setStatus('t1', 'pending', true);
    expect(shell.requests()).toEqual([
      'POST /tasks/t1/status',
      'GET /tasks',
      'GET /tasks?status=rejected',
    ]);
    await tasks.setStatus('t9', 'pending', true);
    expect(tasks.error).toBe('Could not change status: no such task');
  });

  it("the Trash screen's read fills the trash; a failure shows on the error line", async () => {
    let fail = false;
    const { tasks } = await setup({
      'GET /tasks': () =>
        fail
          ? json(500, { detail: 'disk gone' })
          : json(200, { tasks: [{ ...structuredClone(TASK), status: 'rejected' }] }),
    });
    await tasks.showTrash();
    expect(tasks.trash.map((t) => t.status)).toEqual(['rejected']);
    expect(tasks.error).toBe('');
    fail = true;
    await tasks.showTrash();
    expect(tasks.error).toBe('Could not load the Trash: disk gone');
    expect(tasks.trash).toHaveLength(1); // what was shown stays
  });

  it('deleting forever asks first and does nothing on Cancel', async () => {
    const { tasks, shell, confirm } = await setup();
    const done = tasks.confirmHardDelete({ ...structuredClone(TASK), status: 'rejected' });
    await settle();
    expect(confirm.confirmDialog.title).toBe('Permanently delete “File it”?');
    confirm.confirmDialog.cancel();
    await done;
    expect(shell.requests()).toEqual([]);
  });

  it('Save in the edit dialog clicked twice while the first is on its way sends one PATCH', async () => {
    const waiting: Array<() => void> = [];
    const { tasks, shell } = await setup({
      'PATCH /tasks/t1': () => new Promise((ok) => waiting.push(() => ok(json(200, { ok: true })))),
    });
    tasks.openEdit(structuredClone(TASK));
    const changes = { task: 'File it now', owner: 'Sam', suggested_tool: 'create_issue' };
    const first = tasks.saveEdit(changes);
    const second = tasks.saveEdit(changes);
    await settle();
    for (const w of waiting) w();
    await Promise.all([first, second]);
    expect(shell.requests().filter((r) => r === 'PATCH /tasks/t1')).toHaveLength(1);
    expect(tasks.editing).toBeNull();
  });

  it('"Edit args" clicked twice while the schema is slow opens once and keeps what was typed', async () => {
    const waiting: Array<(a: BackendAnswer) => void> = [];
    const { tasks, shell } = await setup({
      'GET /tasks/t1/tool-schema': () => new Promise((ok) => waiting.push(ok)),
    });
    const answer = json(200, { ok: true, schema: SCHEMA, tool: 'create_issue', server_id: 'tr' });
    const first = tasks.reviewArgs(structuredClone(TASK));
    const second = tasks.reviewArgs(structuredClone(TASK));
    await settle();
    waiting[0](answer);
    await first;
    tasks.setField('project', 'PRJ-7');
    waiting[1]?.(answer);
    await second;
    expect(tasks.reviewing?.fields.find((f) => f.key === 'project')?.value).toBe('PRJ-7');
    expect(shell.requests().filter((r) => r.endsWith('/tool-schema'))).toHaveLength(1);
  });

  it('"Rebuild with AI" then Cancel: the late draft opens nothing, and the board is read again', async () => {
    let release!: () => void;
    const { tasks, shell } = await setup({
      'POST /tasks/t1/prepare': () =>
        new Promise(
          (ok) =>
            (release = () =>
              ok(json(200, { ok: true, arguments: { title: 'B' }, schema: SCHEMA }))),
        ),
    });
    await tasks.reviewArgs(structuredClone(TASK));
    const rebuild = tasks.reviewArgs(tasks.reviewing!.task, { rebuild: true });
    await settle();
    tasks.closeReview();
    release();
    await rebuild;
    await settle();
    expect(tasks.reviewing).toBeNull();
    expect(tasks.preparing()).toBe(false);
    expect(tasks.error).toBe('');
    const after = shell.requests().slice(shell.requests().indexOf('POST /tasks/t1/prepare'));
    expect(after).toContain('GET /tasks');
  });

  it('"Edit" opened while "Edit args" still reads the schema: the review does not open over it', async () => {
    let release!: () => void;
    const { tasks } = await setup({
      'GET /tasks/t1/tool-schema': () =>
        new Promise((ok) => (release = () => ok(json(200, { ok: true, schema: SCHEMA })))),
    });
    const review = tasks.reviewArgs(structuredClone(TASK));
    await settle();
    expect(tasks.reviewBusy).toBe(true);
    tasks.openEdit(structuredClone(TASK));
    release();
    await review;
    expect(tasks.reviewing).toBeNull();
    expect(tasks.editing?.id).toBe('t1');
  });
});
