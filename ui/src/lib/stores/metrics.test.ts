// The metrics panel's reads: only the newest answer is shown.
import { afterEach, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

afterEach(() => vi.unstubAllGlobals());

it('a late /metrics answer does not replace a newer one', async () => {
  vi.resetModules();
  const answers: Array<(bytes: number) => void> = [];
  fakeShell({
    backend: (_m, p) =>
      p === '/metrics'
        ? new Promise((r) =>
            answers.push((bytes) => r(json(200, { memory: { backend: { total_bytes: bytes } } }))),
          )
        : json(200, { sessions: [] }),
  }).install();
  const { metricsPanel } = await import('./metrics.svelte');
  const older = metricsPanel.load();
  const newer = metricsPanel.load();
  await settle();
  answers[1](200);
  await newer;
  answers[0](100);
  await older;
  expect(metricsPanel.metrics?.memory?.backend?.total_bytes).toBe(200);
  expect(metricsPanel.samples).toHaveLength(1);
});
