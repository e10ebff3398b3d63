// The job runner against the real stand-in backend, relayed the way the
// shell relays it (status and body text).
import { spawn, type ChildProcess } from 'node:child_process';
import { permit } from '../../test/permit';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../../test/fakeShell';

const DEVBACKEND = resolve(__dirname, '../../../../devbackend');
let child: ChildProcess;
let info: { host: string; port: number; token: string };

function relay(method: string, path: string, body: unknown) {
  return new Promise<{ status: number; body: string }>((ok, fail) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    const req = httpRequest(
      {
        host: info.host,
        port: info.port,
        method,
        path,
        headers: {
          Authorization: `Bearer ${info.token}`,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(data),
          Connection: 'close',
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => ok({ status: res.statusCode ?? 0, body: text }));
      },
    );
    req.on('error', fail);
    req.end(data);
  });
}

beforeAll(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'velmar-jobs-'));
  const runtime = join(dir, 'backend-runtime.json');
  child = spawn('python3', ['-m', 'backend.server', '--token-file', runtime], {
    cwd: DEVBACKEND,
    env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1', VELMAR_DEVBACKEND_DATA_DIR: dir },
    stdio: 'ignore',
  });
  const deadline = Date.now() + 25_000;
  while (!existsSync(runtime)) {
    if (Date.now() > deadline) throw new Error('the stand-in backend did not report');
    await new Promise((r) => setTimeout(r, 50));
  }
  info = JSON.parse(readFileSync(runtime, 'utf8'));
  fakeShell({ backend: relay }).install();
});

afterAll(() => {
  child?.kill();
  vi.unstubAllGlobals();
});

describe('runJob with the stand-in backend', () => {
  it('reports rising progress and returns the done answer', async () => {
    const { runJob } = await import('./backend');
    const progress: number[] = [];
    const done = await runJob(
      permit(),
      '/dev/jobs',
      { duration_ms: 600, result: { sessions: 2 } },
      {
        pollMs: 100,
        onProgress: (p) => progress.push(p),
      },
    );
    expect(done).toMatchObject({ status: 'done', sessions: 2 });
    expect(progress.length).toBeGreaterThan(1);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
  });

  it.each([
    [{ duration_ms: 100, error: 'boom', code: 'E42' }, 'E42 boom'],
    [{ duration_ms: 100, error: null, code: null, result: {} }, null],
    [{ first: 'error', error: 'no disk' }, 'no disk'],
    [{ first: 'running-without-id' }, 'the backend started a job without an id'],
    [{ forget: true }, 'the backend no longer knows this job'],
  ])('%j ends with %j', async (body, text) => {
    const { runJob } = await import('./backend');
    const outcome = await runJob(permit(), '/dev/jobs', body, { pollMs: 50 }).then(
      () => null,
      (e: Error) => e.message,
    );
    expect(outcome).toBe(text);
  });

  it('a job error without code or text is "job failed"', async () => {
    const { runJob } = await import('./backend');
    await expect(runJob(permit(), '/dev/jobs', { first: 'error' })).rejects.toThrow('job failed');
  });

  it('session export answers sessions, skipped and path', async () => {
    const { runJob } = await import('./backend');
    const done = await runJob(
      permit(),
      '/sessions/export',
      { path: '/tmp/s.zip' },
      { pollMs: 200 },
    );
    expect(done).toMatchObject({ status: 'done', sessions: 3, skipped: 0, path: '/tmp/s.zip' });
  });

  it('errorText shows the backend detail of a refused request', async () => {
    const { request, errorText } = await import('./backend');
    const err = (await request('/sessions/export', {
      method: 'POST',
      act: permit(),
      body: { path: 5 },
    }).catch((e) => e)) as Error;
    expect(err.message).toBe('422 {"detail": "path must be text"}');
    expect(errorText(err)).toBe('path must be text');
  });
});
