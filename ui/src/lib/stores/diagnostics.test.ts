import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeShell, json, settle, type BackendRoute } from '../../test/fakeShell';

async function load() {
  vi.resetModules();
  const d = await import('./diagnostics.svelte');
  const external = await import('../external');
  return { ...d, ...external };
}

function backend(
  overrides: Record<string, ReturnType<BackendRoute> | (() => ReturnType<BackendRoute>)> = {},
) {
  const seen: Array<{ method: string; path: string; body: unknown }> = [];
  const route: BackendRoute = (method, path, body) => {
    seen.push({ method, path, body });
    const key = `${method} ${path.split('?')[0]}`;
    const o = overrides[key];
    if (o) return typeof o === 'function' ? o() : o;
    if (key === 'GET /config/diagnostics') {
      return json(200, { crash_prompt_enabled: true, logs_dir: '/logs', retention_days: 14 });
    }
    if (key === 'POST /diagnostics/export') return json(200, { path: '/out/bundle.zip' });
    return json(200, { ok: true });
  };
  return { seen, route };
}

function shellWith(
  route: BackendRoute,
  crash: unknown = { crashed: false, reports: 0, last_kind: null },
) {
  return fakeShell({
    backend: route,
    commands: {
      crash_state: () => crash,
      acknowledge_crash: () => null,
      reveal_path: () => null,
      export_diagnostics_bundle: () => '/shell/bundle.zip',
      'plugin:opener|open_url': () => null,
    },
  }).install();
}

function openedUrls(shell: ReturnType<typeof fakeShell>): string[] {
  return shell.calls
    .filter((c) => c.name === 'plugin:opener|open_url')
    .map((c) => c.args.url as string);
}

beforeEach(() => {
  const store = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('crash watch', () => {
  it.each([
    ['panic', 'panic'],
    ['unclean_shutdown', 'unclean_shutdown'],
  ])('opens the prompt for a previous crash of kind %s', async (kind, want) => {
    const { route } = backend();
    const shell = shellWith(route, { crashed: true, reports: 1, last_kind: kind });
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    expect(diagnostics.crashOpen).toBe(true);
    expect(diagnostics.crashKind).toBe(want);
    expect(shell.listeners('sidecar-died')).toBe(1);
    expect(shell.listeners('backend-restored')).toBe(1);
    await diagnostics.initCrashWatch(); // once per page life
    expect(shell.listeners('sidecar-died')).toBe(1);
  });

  it('with prompts disabled neither the crash state nor "sidecar-died" opens it, and nothing is acknowledged', async () => {
    const { route } = backend({
      'GET /config/diagnostics': json(200, { crash_prompt_enabled: false }),
    });
    const shell = shellWith(route, { crashed: true, reports: 2, last_kind: 'panic' });
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    shell.emit('sidecar-died');
    expect(diagnostics.crashOpen).toBe(false);
    expect(shell.names()).not.toContain('acknowledge_crash');
  });

  it('a failed configuration read keeps prompts enabled', async () => {
    const { route } = backend({ 'GET /config/diagnostics': json(500, {}) });
    const shell = shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    expect(diagnostics.crashOpen).toBe(false);
    shell.emit('sidecar-died', { code: 1 });
    expect(diagnostics.crashOpen).toBe(true);
    expect(diagnostics.crashKind).toBe('sidecar_died');
  });

  it('"backend-restored" closes the prompt without acknowledging', async () => {
    const { route } = backend();
    const shell = shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    shell.emit('sidecar-died');
    expect(diagnostics.crashOpen).toBe(true);
    shell.emit('backend-restored');
    expect(diagnostics.crashOpen).toBe(false);
    await settle();
    expect(shell.names()).not.toContain('acknowledge_crash');
  });

  it('does nothing outside the shell', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('dismiss steps', () => {
  // "Don't ask again" reads the settings first (none were loaded here), then
  // writes them with only crash_prompt_enabled changed.
  it.each([
    [true, false, ['POST /diagnostics/verbose-session'], true],
    [false, true, ['GET /config/diagnostics', 'PUT /config/diagnostics'], true],
    [false, false, [], true],
    [
      true,
      true,
      ['GET /config/diagnostics', 'PUT /config/diagnostics', 'POST /diagnostics/verbose-session'],
      true,
    ],
  ])('verbose=%s dontAsk=%s sends %j and acknowledges', async (verbose, dontAsk, want) => {
    const { route, seen } = backend();
    const shell = shellWith(route);
    const { diagnostics } = await load();
    diagnostics.crashOpen = true;
    diagnostics.crashVerboseNextSession = verbose;
    diagnostics.crashDontAskAgain = dontAsk;
    void diagnostics.crashDismiss();
    await settle();
    expect(diagnostics.crashOpen).toBe(false);
    expect(seen.map((s) => `${s.method} ${s.path}`)).toEqual(want);
    if (verbose) expect(seen.at(-1)?.body).toEqual({ enabled: true });
    if (dontAsk) {
      expect(diagnostics.crashPromptEnabled).toBe(false);
      const put = seen.find((s) => s.method === 'PUT');
      expect(put?.body).toMatchObject({ crash_prompt_enabled: false, retention_days: 14 });
    }
    expect(shell.names()).toContain('acknowledge_crash');
  });

  it('failures of the verbose session and the acknowledgement are ignored', async () => {
    const shell = fakeShell({
      backend: () => json(500, {}),
      commands: {
        acknowledge_crash: () => {
          throw 'nope';
        },
      },
    }).install();
    const { diagnostics } = await load();
    diagnostics.crashOpen = true;
    void diagnostics.crashDismiss();
    await settle();
    expect(diagnostics.crashOpen).toBe(false);
    expect(shell.names()).toEqual(['backend_request', 'acknowledge_crash']);
  });
});

describe('a settings group that did not load is never written', () => {
  const USER = {
    usage_stats_enabled: true,
    crash_prompt_enabled: true,
    verbose: true,
    retention_days: 60,
    consented_at: '2025-01-02T03:04:05Z',
    logs_dir: '/logs',
  };

  it.each([
    ['fails again', 2, false],
    ['works the second time', 1, true],
  ])(
    '"Don\'t ask again" after a failed first load, when the load %s',
    async (_name, failures, saved) => {
      let left = failures;
      const { route, seen } = backend({
        'GET /config/diagnostics': () =>
          left-- > 0 ? json(500, { detail: 'config locked' }) : json(200, USER),
      });
      const shell = shellWith(route, { crashed: true, reports: 1, last_kind: 'panic' });
      const { diagnostics } = await load();
      await diagnostics.initCrashWatch(); // the first load fails here
      expect([diagnostics.loaded, diagnostics.crashOpen]).toEqual([false, true]);
      diagnostics.crashVerboseNextSession = false;
      diagnostics.crashDontAskAgain = true;
      await diagnostics.crashDismiss();
      const puts = seen.filter((s) => s.method === 'PUT');
      if (saved) {
        // The user's values go back unchanged; only the prompt is turned off.
        expect(puts.map((p) => p.body)).toEqual([
          {
            usage_stats_enabled: true,
            crash_prompt_enabled: false,
            verbose: true,
            retention_days: 60,
          },
        ]);
        expect(diagnostics.crashOpen).toBe(false);
        expect(diagnostics.crashSaveError).toBe('');
        expect(shell.names()).toContain('acknowledge_crash');
      } else {
        expect(puts).toEqual([]);
        expect(diagnostics.crashOpen).toBe(true);
        expect(diagnostics.crashPromptEnabled).toBe(true);
        expect(diagnostics.crashSaveError).toBe(
          "Couldn't save “Don't ask again”: the diagnostics settings did not load " +
            '(config locked). Untick it to close, or try again.',
        );
        expect(shell.names()).not.toContain('acknowledge_crash');
        // Unticked, the prompt closes and still writes nothing.
        diagnostics.crashDontAskAgain = false;
        await diagnostics.crashDismiss();
        expect(diagnostics.crashOpen).toBe(false);
        expect(seen.filter((s) => s.method === 'PUT')).toEqual([]);
      }
    },
  );

  it('a failed save keeps the prompt open, enabled, with the reason', async () => {
    const { route } = backend({
      'GET /config/diagnostics': json(200, USER),
      'PUT /config/diagnostics': json(422, { detail: 'read-only' }),
    });
    shellWith(route);
    const { diagnostics } = await load();
    diagnostics.crashOpen = true;
    diagnostics.crashDontAskAgain = true;
    await diagnostics.crashDismiss();
    expect(diagnostics.crashOpen).toBe(true);
    expect(diagnostics.crashPromptEnabled).toBe(true);
    expect(diagnostics.crashSaveError).toBe(
      "Couldn't save “Don't ask again”: read-only. Untick it to close, or try again.",
    );
  });

  it('the Logs & Diagnostics switches write nothing before a load succeeded', async () => {
    const { route, seen } = backend({
      'GET /config/diagnostics': json(500, { detail: 'config locked' }),
    });
    shellWith(route);
    const { diagnostics } = await load();
    await expect(diagnostics.load()).rejects.toThrow('500');
    expect(diagnostics.loadError).toBe("Couldn't load these settings: config locked");
    diagnostics.verbose = true;
    await expect(diagnostics.save()).rejects.toThrow('the diagnostics settings did not load');
    expect(seen.filter((s) => s.method === 'PUT')).toEqual([]);
  });
});

describe('export and share', () => {
  it('falls back to the shell, reveals the bundle and opens the crash e-mail', async () => {
    const { route } = backend({ 'POST /diagnostics/export': json(500, { detail: 'x' }) });
    const shell = shellWith(route);
    const { diagnostics, SUPPORT_ADDRESS } = await load();
    diagnostics.crashOpen = true;
    diagnostics.crashKind = 'sidecar_died';
    await diagnostics.crashExportAndShare();
    expect(diagnostics.lastBundlePath).toBe('/shell/bundle.zip');
    // The prompt closed: its status does not come back with the next one.
    expect(diagnostics.exportStatus.crash).toBe('');
    const reveal = shell.calls.find((c) => c.name === 'reveal_path');
    expect(reveal?.args).toEqual({ path: '/shell/bundle.zip' });
    const [url] = openedUrls(shell);
    expect(url).toBe(
      `mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent('[Velmar] Crash report')}&body=` +
        encodeURIComponent(
          'The app crashed (sidecar_died).\n\nPlease attach the log bundle that was just revealed:\n' +
            '/shell/bundle.zip\n\nWhat I was doing when it happened:\n',
        ),
    );
    expect(diagnostics.crashOpen).toBe(false);
    expect(shell.names()).toContain('acknowledge_crash');
  });

  it('a failed export keeps the prompt open with the failure and acknowledges nothing', async () => {
    const { route } = backend({ 'POST /diagnostics/export': json(500, {}) });
    const shell = shellWith(route);
    shell.commands.export_diagnostics_bundle = () => {
      throw 'create zip: No space left on device (os error 28)';
    };
    const { diagnostics } = await load();
    diagnostics.crashOpen = true;
    await diagnostics.crashExportAndShare();
    expect(diagnostics.crashOpen).toBe(true);
    expect(diagnostics.exportStatus).toEqual({
      settings: '',
      recovery: '',
      crash: 'Export failed: create zip: No space left on device (os error 28)',
      feedback: '',
    });
    expect(shell.names()).not.toContain('acknowledge_crash');
    expect(openedUrls(shell)).toEqual([]);
    expect(diagnostics.crashBusy).toBe(false);
  });

  it('outside the shell an export without backend fails with "no backend"', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    );
    const { diagnostics } = await load();
    await expect(diagnostics.exportBundle('settings')).resolves.toBeNull();
    expect(diagnostics.exportStatus.settings).toBe('Export failed: no backend');
  });

  it('an answer without a path is a failure, not a bundle', async () => {
    const { route } = backend({ 'POST /diagnostics/export': json(200, { path: '' }) });
    const shell = shellWith(route);
    shell.commands.export_diagnostics_bundle = () => null;
    const { diagnostics } = await load();
    await expect(diagnostics.exportBundle('recovery')).resolves.toBeNull();
    expect(diagnostics.exportStatus.recovery).toMatch(/^Export failed: /);
    expect(shell.names()).not.toContain('reveal_path');
  });
});

describe('a bundle export lands where it was asked for', () => {
  /** POST /diagnostics/export held until the test answers it. */
  function heldExport() {
    const answers: Array<ReturnType<typeof deferred<ReturnType<typeof json>>>> = [];
    const { route, seen } = backend({
      'POST /diagnostics/export': () => {
        const d = deferred<ReturnType<typeof json>>();
        answers.push(d);
        return d.promise;
      },
    });
    return { answers, seen, shell: shellWith(route) };
  }
  const exports = (seen: Array<{ method: string; path: string }>) =>
    seen.filter((s) => s.path === '/diagnostics/export').length;

  it('a second click while it builds sends nothing; the status shows at that place only', async () => {
    const { answers, seen, shell } = heldExport();
    const { diagnostics } = await load();
    const first = diagnostics.exportBundle('settings');
    await expect(diagnostics.exportBundle('settings')).resolves.toBeNull();
    expect(exports(seen)).toBe(1);
    expect(diagnostics.exporting('settings')).toBe(true);
    expect(diagnostics.exportStatus.settings).toBe('Building bundle…');
    answers[0].resolve(json(200, { path: '/out/one.zip' }));
    await expect(first).resolves.toBe('/out/one.zip');
    expect(diagnostics.exporting('settings')).toBe(false);
    expect(diagnostics.exportStatus).toEqual({
      settings: 'Saved to /out/one.zip',
      recovery: '',
      crash: '',
      feedback: '',
    });
    expect(shell.calls.find((c) => c.name === 'reveal_path')?.args).toEqual({
      path: '/out/one.zip',
    });
  });

  it.each([
    ['answered', () => json(200, { path: '/out/late.zip' })],
    ['failed', () => json(500, { detail: 'disk full' })],
  ])('an answer %s after the screen went away is not shown there', async (_n, answer) => {
    const { answers, shell } = heldExport();
    shell.commands.export_diagnostics_bundle = () => {
      throw 'no space';
    };
    const { diagnostics } = await load();
    const done = diagnostics.exportBundle('recovery');
    diagnostics.leave('recovery');
    expect(diagnostics.exportStatus.recovery).toBe('');
    answers[0].resolve(answer());
    await expect(done).resolves.toBeNull();
    expect(diagnostics.exportStatus.recovery).toBe('');
    expect(diagnostics.lastBundlePath).toBe('');
    expect(shell.names()).not.toContain('reveal_path');
    // A new visit exports again.
    void diagnostics.exportBundle('recovery');
    expect(answers).toHaveLength(2);
  });

  it('the crash prompt closed by "backend-restored" while the bundle builds opens no e-mail', async () => {
    const { answers, shell } = heldExport();
    const { diagnostics } = await load();
    await diagnostics.initCrashWatch();
    shell.emit('sidecar-died');
    const share = diagnostics.crashExportAndShare();
    expect(diagnostics.crashBusy).toBe(true);
    await diagnostics.crashExportAndShare(); // a second click: nothing
    shell.emit('backend-restored');
    expect(diagnostics.crashBusy).toBe(false);
    answers[0].resolve(json(200, { path: '/out/b.zip' }));
    await share;
    expect(answers).toHaveLength(1);
    expect(openedUrls(shell)).toEqual([]);
    expect(shell.names()).not.toContain('acknowledge_crash');
    expect(diagnostics.exportStatus.crash).toBe('');
  });

  it('the feedback dialog closed while the bundle builds opens no e-mail', async () => {
    const { answers, shell } = heldExport();
    const { diagnostics } = await load();
    diagnostics.openFeedback('bug');
    const send = diagnostics.sendFeedback('It froze');
    await diagnostics.sendFeedback('It froze'); // a second click: nothing
    expect(diagnostics.feedbackBusy).toBe(true);
    diagnostics.closeFeedback();
    answers[0].resolve(json(200, { path: '/out/f.zip' }));
    await send;
    expect(answers).toHaveLength(1);
    expect(openedUrls(shell)).toEqual([]);
    expect(diagnostics.feedbackOpen).toBe(false);
  });
});

describe('feedback', () => {
  it.each([
    ['bug', true],
    ['feedback', false],
  ] as const)(
    'opening for %s sets the include-logs box to %s and clears the status',
    async (kind, logs) => {
      const { diagnostics } = await load();
      diagnostics.feedbackStatus = 'old';
      diagnostics.openFeedback(kind);
      expect([
        diagnostics.feedbackOpen,
        diagnostics.feedbackKind,
        diagnostics.feedbackIncludeLogs,
        diagnostics.feedbackStatus,
      ]).toEqual([true, kind, logs, '']);
    },
  );

  it('a bug with logs attaches the bundle path', async () => {
    const { route } = backend();
    const shell = shellWith(route);
    const { diagnostics } = await load();
    diagnostics.openFeedback('bug');
    await diagnostics.sendFeedback('It froze');
    const [url] = openedUrls(shell);
    const body = decodeURIComponent(url.split('&body=')[1]);
    expect(decodeURIComponent(url.split('subject=')[1].split('&')[0])).toBe('[Velmar] Bug report');
    expect(body).toBe(
      'What happened / what I expected:\nIt froze\n\nPlease attach the log bundle that was just revealed:\n/out/bundle.zip\n',
    );
    expect(diagnostics.feedbackOpen).toBe(false);
  });

  it('feedback has no attachment and builds no bundle', async () => {
    const { route, seen } = backend();
    const shell = shellWith(route);
    const { diagnostics } = await load();
    diagnostics.openFeedback('feedback');
    await diagnostics.sendFeedback('Nice & fast?');
    const [url] = openedUrls(shell);
    expect(decodeURIComponent(url.split('&body=')[1])).toBe('Feedback:\nNice & fast?\n');
    expect(seen).toEqual([]);
  });

  it('a failed bundle says so and keeps the dialog open without opening the e-mail', async () => {
    const { route } = backend({ 'POST /diagnostics/export': json(500, {}) });
    const shell = shellWith(route);
    shell.commands.export_diagnostics_bundle = () => {
      throw 'finish zip: broken';
    };
    const { diagnostics } = await load();
    diagnostics.openFeedback('bug');
    await diagnostics.sendFeedback('It froze');
    expect(diagnostics.feedbackOpen).toBe(true);
    expect(diagnostics.feedbackStatus).toContain('Export failed: finish zip: broken');
    expect(openedUrls(shell)).toEqual([]);
  });

  it('a blank text sends nothing', async () => {
    const shell = shellWith(backend().route);
    const { diagnostics } = await load();
    diagnostics.openFeedback('feedback');
    await diagnostics.sendFeedback('   ');
    expect(shell.calls).toEqual([]);
    expect(diagnostics.feedbackOpen).toBe(true);
  });
});

describe('configuration and feed', () => {
  it('reads defaults for absent keys and writes a bad retention as 14', async () => {
    const { route, seen } = backend({
      'GET /config/diagnostics': json(200, { verbose: true, consented_at: '2025-01-02T03:04:05Z' }),
    });
    shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.load();
    expect([
      diagnostics.crashPromptEnabled,
      diagnostics.retentionDays,
      diagnostics.verbose,
    ]).toEqual([true, 14, true]);
    expect(diagnostics.consentedAt).toBe('2025-01-02T03:04:05Z');
    for (const bad of [0, -3, Number.NaN]) {
      diagnostics.retentionDays = bad;
      await diagnostics.save();
      expect((seen.at(-1)?.body as { retention_days: number }).retention_days).toBe(14);
    }
  });

  it('asks for the feed with limit, level, source and the trimmed search, in that order', async () => {
    const { route, seen } = backend({
      'GET /diagnostics/logs': json(200, { entries: [{ event: 'a' }, 'junk', { event: 'b' }] }),
    });
    const shell = shellWith(route);
    const { diagnostics } = await load();
    diagnostics.levelFilter = 'warn';
    diagnostics.sourceFilter = 'frontend';
    diagnostics.search = '  c++ & co ';
    await diagnostics.refreshFeed();
    expect(seen[0].path).toBe(
      '/diagnostics/logs?limit=300&level=warn&source=frontend&q=c%2B%2B%20%26%20co',
    );
    expect(diagnostics.entries).toEqual([{ event: 'a' }, { event: 'b' }]);
    // A background read: silent.
    expect(shell.calls[0].name).toBe('backend_request');

    shell.setBackend(() => json(500, { detail: 'x' }));
    await diagnostics.refreshFeed();
    expect(diagnostics.feedError).toBe("Couldn't load logs: x");
  });

  it('only the newest feed answer counts', async () => {
    const resolvers: Array<(v: { status: number; body: string }) => void> = [];
    shellWith(() => new Promise((r) => resolvers.push(r)));
    const { diagnostics } = await load();
    const older = diagnostics.refreshFeed();
    const newer = diagnostics.refreshFeed();
    resolvers[1](json(200, { entries: [{ event: 'new' }] }));
    await newer;
    resolvers[0](json(200, { entries: [{ event: 'old' }] }));
    await older;
    expect(diagnostics.entries).toEqual([{ event: 'new' }]);
  });

  it('keeps the local-time choice in storage', async () => {
    const { diagnostics, TIME_LOCAL_KEY } = await load();
    expect(diagnostics.timeLocal).toBe(false);
    diagnostics.setTimeLocal(true);
    expect(localStorage.getItem(TIME_LOCAL_KEY)).toBe('true');
    const again = await load();
    expect(again.diagnostics.timeLocal).toBe(true);
    localStorage.setItem(TIME_LOCAL_KEY, '{broken');
    expect((await load()).diagnostics.timeLocal).toBe(false);
  });
});

describe('feed formatting', () => {
  it.each([
    ['2025-03-04T05:06:07.089Z', false, '05:06:07.089'],
    [undefined, false, '??'],
    ['', true, '??'],
    ['not a time', true, '??'],
  ])('entryTime(%j, local=%s) = %j', async (ts, local, want) => {
    const { entryTime } = await load();
    expect(entryTime(ts, local)).toBe(want);
  });

  it('local times use the local clock with milliseconds', async () => {
    const { entryTime } = await load();
    const d = new Date(2025, 2, 4, 7, 8, 9, 5);
    expect(entryTime(d.toISOString(), true)).toBe('07:08:09.005');
  });

  it('fields are compact JSON cut to 160 characters', async () => {
    const { entryFields } = await load();
    expect(entryFields({ a: 1, b: 'x' })).toBe('{"a":1,"b":"x"}');
    expect(entryFields({})).toBe('');
    expect(entryFields(undefined)).toBe('');
    const long = entryFields({ t: 'y'.repeat(500) });
    expect(long).toHaveLength(161);
    expect(long.endsWith('…')).toBe(true);
  });

  it('the zone name falls back to "local"', async () => {
    const { zoneName } = await load();
    expect(zoneName()).not.toBe('');
    vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(function () {
      throw new Error('no intl');
    });
    expect(zoneName()).toBe('local');
    vi.restoreAllMocks();
  });
});

describe('Logs & Diagnostics switches', () => {
  const config = {
    crash_prompt_enabled: true,
    verbose: false,
    logs_dir: '/logs',
    retention_days: 14,
  };

  it('a switch flipped while the settings are read keeps its flip, and the next change writes it', async () => {
    const read = deferred<ReturnType<typeof json>>();
    let reads = 0;
    const { seen, route } = backend({
      'GET /config/diagnostics': () => (++reads === 2 ? read.promise : json(200, config)),
    });
    shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.load();
    const reloading = diagnostics.load(); // the section opened again
    await settle();
    diagnostics.verbose = true;
    await diagnostics.save();
    read.resolve(json(200, config)); // read before the write: verbose off
    await reloading;
    expect(diagnostics.verbose).toBe(true);
    diagnostics.usageStatsEnabled = true;
    await diagnostics.save();
    const puts = seen
      .filter((r) => r.method === 'PUT')
      .map((r) => r.body as Record<string, unknown>);
    expect(puts.map((b) => b.verbose)).toEqual([true, true]);
  });

  it('two quick flips are written in order: the backend ends as the screen shows', async () => {
    const first = deferred<ReturnType<typeof json>>();
    let held = true;
    const backendHolds: boolean[] = [];
    const { seen, route } = backend({
      'PUT /config/diagnostics': () => {
        const body = seen.at(-1)!.body as { verbose: boolean };
        const apply = () => {
          backendHolds.push(body.verbose);
          return json(200, {});
        };
        if (!held) return apply();
        held = false;
        return first.promise.then(apply);
      },
    });
    shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.load();
    diagnostics.verbose = true;
    const on = diagnostics.save();
    await settle();
    diagnostics.verbose = false;
    const off = diagnostics.save();
    await settle();
    expect(seen.filter((r) => r.method === 'PUT')).toHaveLength(1); // the second waits
    first.resolve(json(200, {}));
    await Promise.all([on, off]);
    expect(backendHolds).toEqual([true, false]);
    expect(diagnostics.verbose).toBe(false);
  });
});

describe('Logs & Diagnostics save failures', () => {
  it('a failed save says so in the section until the next save works', async () => {
    let puts = 0;
    const { route } = backend({
      'PUT /config/diagnostics': () =>
        ++puts === 1 ? json(500, { detail: 'disk full' }) : json(200, {}),
    });
    shellWith(route);
    const { diagnostics } = await load();
    await diagnostics.load();
    diagnostics.verbose = true;
    await expect(diagnostics.save()).rejects.toThrow();
    expect(diagnostics.saveError).toBe("Couldn't save these settings: disk full");
    expect(diagnostics.verbose).toBe(true); // the flip stays on screen, to be saved again
    diagnostics.usageStatsEnabled = true;
    await diagnostics.save();
    expect(diagnostics.saveError).toBe('');
  });
});
