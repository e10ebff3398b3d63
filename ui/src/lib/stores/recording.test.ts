// The recording store: applying status answers (cursor, lines, alerts), the
// stop that lost its answer, consent and device choices.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function load() {
  vi.resetModules();
  return await import('./recording.svelte');
}

const line = (seq: number, ts: number, text = `l${seq}`) => ({
  seq,
  ts,
  text,
  at: '00:00',
  final: true,
});
const texts = (r: { lines: { lines: readonly { text?: string }[] } }) =>
  r.lines.lines.map((l) => l.text);

describe('applying status answers', () => {
  it('a new session resets the cursor even when its answer carries ev, and clears the lines', async () => {
    fakeShell().install();
    const { recording } = await load();
    recording.apply({
      state: 'recording',
      seconds: 1,
      session_id: 'a',
      ev: 5,
      lines: [line(1, 1)],
    });
    expect(recording.cursor).toBe(5);
    recording.apply({ state: 'recording', seconds: 2, session_id: 'b', ev: 9, events: [] });
    expect(recording.cursor).toBe(0);
    expect(recording.lines.size).toBe(0);
    // With the new session's full lines, its ev holds.
    recording.apply({
      state: 'recording',
      seconds: 2,
      session_id: 'c',
      ev: 3,
      lines: [line(1, 1)],
    });
    expect(recording.cursor).toBe(3);
    expect(texts(recording)).toEqual(['l1']);
  });

  it('events add, replace and retract; an unknown retract changes nothing; order is ts then seq', async () => {
    fakeShell().install();
    const { recording } = await load();
    recording.apply({
      state: 'recording',
      seconds: 0,
      session_id: 's',
      ev: 1,
      lines: [line(5, 10)],
    });
    recording.apply({
      state: 'recording',
      seconds: 0,
      ev: 4,
      events: [
        { type: 'line', line: line(7, 3) },
        { type: 'line', line: line(6, 3) },
        { type: 'line', line: { ...line(5, 1), text: 'five again' } },
        { type: 'retract', seq: 99 },
        { type: 'line', line: line(8, 20) },
        { type: 'retract', seq: 8 },
        { type: 'line', line: { text: 'no seq', final: true } },
      ],
    });
    expect(texts(recording)).toEqual(['five again', 'l6', 'l7']);
    expect(recording.cursor).toBe(4);
  });

  it('one poll at a time, and an answer asked before a newer applied one is dropped', async () => {
    const gates: Array<(v: unknown) => void> = [];
    fakeShell({
      backend: (_m, path) =>
        path.startsWith('/recording/status')
          ? new Promise((r) => gates.push(r as (v: unknown) => void))
          : json(200, { devices: [{ id: 0, name: 'Mic' }] }),
    }).install();
    const { recording } = await load();
    void recording.poll();
    void recording.poll(); // ignored: one is in flight
    await settle();
    expect(gates).toHaveLength(1);
    // A toggle's fresh read overtakes the slow poll.
    const toggle = recording.toggle();
    await settle();
    expect(gates).toHaveLength(2);
    gates[1](json(200, { state: 'idle', seconds: 0, session_id: 's', ev: 8, lines: [line(1, 1)] }));
    await settle();
    gates[0](json(200, { state: 'idle', seconds: 0, session_id: 's', ev: 2, lines: [] }));
    await settle();
    expect(recording.cursor).toBe(8);
    expect(recording.lines.size).toBe(1);
    void toggle;
  });

  it('call-audio loss notifies once; a question alert notifies once per question', async () => {
    const s = fakeShell({
      commands: {
        'plugin:notification|is_permission_granted': () => true,
        'plugin:notification|notify': () => null,
        append_frontend_log: () => null,
      },
      backend: () => json(200, {}),
    }).install();
    const { recording } = await load();
    recording.captureOthers = true;
    const lost = { state: 'recording', seconds: 1, system_audio_error: { kind: 'device_gone' } };
    const ask = { kind: 'question', text: 'Can you send it?' };
    recording.apply({ ...lost, alerts: [ask] });
    recording.apply({ ...lost, alerts: [ask] });
    recording.apply({ ...lost, alerts: [ask, { kind: 'question', text: 'And the deck?' }] });
    await settle(40);
    const sent = s.calls
      .filter((c) => c.name === 'plugin:notification|notify')
      .map((c) => c.args.title);
    expect(sent).toEqual(['Recording issue', 'Question for you', 'Question for you']);
    expect(recording.captureOthers).toBe(false);
    expect(recording.note).toBe('Question for you: And the deck?');
  });

  it('a permission-kind call-audio error opens the system dialog', async () => {
    fakeShell({ backend: () => json(200, {}) }).install();
    const { recording } = await load();
    recording.apply({
      state: 'recording',
      seconds: 1,
      system_audio_error: { kind: 'screen_recording_permission' },
    });
    expect(recording.permissionPrompt).toBe('system');
  });
});

describe('record and stop', () => {
  function backend(over: Record<string, (body: unknown) => unknown> = {}) {
    const state = { value: 'idle' };
    return {
      state,
      route: (method: string, path: string, body: unknown) => {
        const key = `${method} ${path.split('?')[0]}`;
        if (over[key]) return over[key](body) as ReturnType<typeof json>;
        if (key === 'GET /recording/devices')
          return json(200, {
            devices: [
              { id: 0, name: 'Mic', default: true },
              { id: 'usb-2', name: 'Odd USB' },
              { id: 'system', name: 'System', virtual: true },
            ],
          });
        if (key === 'GET /recording/status')
          return json(200, { state: state.value, seconds: 0, session_id: 'S1', ev: 1 });
        if (key === 'POST /recording/start') {
          state.value = 'recording';
          return json(200, { state: 'recording', seconds: 0, session_id: 'S1', ev: 1 });
        }
        if (key.startsWith('POST /recording/preflight')) return json(200, { granted: true });
        if (key === 'GET /tasks') return json(200, { tasks: [] });
        return json(200, {});
      },
    };
  }

  it.each([
    ['the backend answers the re-reads', false],
    ['the re-reads fail', true],
  ])(
    'a stop whose answer was lost is reported saved, then the status and tasks are read six times over a minute (%s)',
    async (_name, rereadsFail) => {
      const b = backend({
        'POST /recording/stop': () => {
          throw 'backend read failed: connection reset';
        },
      });
      b.state.value = 'recording';
      const s = fakeShell({
        backend: b.route,
        commands: { append_frontend_log: () => null },
      }).install();
      const { recording, STOP_BACKGROUND_TEXT } = await load();
      await recording.toggle();
      expect(recording.note).toBe('Transcript saved · finishing summary in the background…');
      expect(STOP_BACKGROUND_TEXT).toBe(recording.note);
      expect(recording.noteIsError).toBe(false);
      const reads = () => s.requests().filter((r) => r === 'GET /recording/status').length;
      const tasks = () => s.requests().filter((r) => r.startsWith('GET /tasks')).length;
      const first = { reads: reads(), tasks: tasks() }; // the toggle's own read
      if (rereadsFail)
        s.setBackend((m, p, body) => {
          if (p.startsWith('/recording/status') || p.startsWith('/tasks'))
            throw 'backend not ready';
          return b.route(m, p, body);
        });
      else b.state.value = 'idle';
      await vi.advanceTimersByTimeAsync(4999);
      expect(reads()).toBe(first.reads);
      await vi.advanceTimersByTimeAsync(1);
      expect(reads()).toBe(first.reads + 1);
      // The note clears itself meanwhile; the re-reads go on regardless.
      await vi.advanceTimersByTimeAsync(5 * 10_000);
      expect(reads()).toBe(first.reads + 6);
      expect(tasks()).toBe(first.tasks + 6);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(reads()).toBe(first.reads + 6);
      expect(recording.note).toBe('');
    },
  );

  it('a device id that is not a number is refused, never recorded as the default', async () => {
    const b = backend();
    const s = fakeShell({ backend: b.route }).install();
    const { recording } = await load();
    await recording.loadDevices();
    recording.selectedDevice = 'usb-2';
    await recording.toggle();
    expect(s.requests()).not.toContain('POST /recording/start');
    expect(recording.note).toMatch(/Odd USB/);
    expect(recording.noteIsError).toBe(true);
    recording.selectedDevice = '0';
    await recording.toggle();
    const start = s.calls.find((c) => c.args.path === '/recording/start');
    expect(JSON.parse(String(start?.args.body))).toEqual({ device: 0, system_device: null });
  });

  it.each([
    ['the microphone is granted', true],
    ['the microphone is refused', false],
  ])(
    'closing the consent dialog of a waiting Record records the microphone only, after its check (%s)',
    async (_name, granted) => {
      const b = backend({
        'POST /recording/preflight_mic': () => json(200, { granted }),
      });
      const s = fakeShell({
        backend: b.route,
        commands: { append_frontend_log: () => null },
      }).install();
      const { recording, MIC_ONLY_TEXT } = await load();
      await recording.loadDevices();
      // Turned on and off again without a Record waiting: closing starts nothing.
      await recording.requestCaptureOthers(true);
      expect(recording.consentOpen).toBe(true);
      await recording.consentCancelled();
      expect(recording.captureOthers).toBe(false);
      expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual([]);

      recording.captureOthers = true; // left on from an earlier recording, consent not given now
      await recording.toggle();
      expect(recording.consentOpen).toBe(true);
      expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual([]);
      await recording.consentCancelled();
      expect(recording.consentOpen).toBe(false);
      expect(recording.captureOthers).toBe(false);
      if (granted) {
        expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual([
          'POST /recording/preflight_mic',
          'POST /recording/start',
        ]);
        const start = s.calls.find((c) => c.args.path === '/recording/start');
        expect(JSON.parse(String(start?.args.body))).toEqual({ device: null, system_device: null });
        expect(recording.note).toBe(MIC_ONLY_TEXT);
        expect(MIC_ONLY_TEXT).toBe("Recording without other participants' audio.");
      } else {
        expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual([
          'POST /recording/preflight_mic',
        ]);
        expect(recording.permissionPrompt).toBe('mic');
      }
    },
  );

  it('Enable with a pending start checks both permissions and records the call audio', async () => {
    const b = backend();
    const s = fakeShell({
      backend: b.route,
      commands: { append_frontend_log: () => null },
    }).install();
    const { recording } = await load();
    await recording.loadDevices();
    recording.captureOthers = true;
    await recording.toggle();
    await recording.consentConfirmed(false);
    expect(s.requests().filter((r) => r.startsWith('POST'))).toEqual([
      'POST /recording/preflight_mic',
      'POST /recording/preflight_system_audio',
      'POST /recording/start',
    ]);
    const start = s.calls.find((c) => c.args.path === '/recording/start');
    expect(JSON.parse(String(start?.args.body)).system_device).toBe('system');
  });

  it('mute and quick notes do nothing without a recording; a failed mute restores the state', async () => {
    const b = backend({
      'POST /recording/mic_muted': () => json(500, { detail: 'no' }),
    });
    const s = fakeShell({ backend: b.route }).install();
    const { recording } = await load();
    await recording.requestMicMute(true);
    await recording.quickNote('summary');
    expect(s.requests()).toEqual([]);
    recording.apply({ state: 'recording', seconds: 1 });
    await recording.requestMicMute(true);
    expect(recording.micMuted).toBe(false);
    // the backend's detail, not its raw answer
    expect(recording.note).toBe('Could not mute: no');
  });
});

describe("an action's late answer", () => {
  const provisional = { ...line(2, 2, 'draft two'), final: false };
  // The Mute answer was taken before these polls; it is released after them.
  const cases = [
    {
      name: 'while recording: final lines, retractions and newer lines stay',
      polls: [
        {
          state: 'recording',
          session_id: 'S',
          ev: 9,
          mic_muted: true,
          events: [
            { type: 'line', line: line(2, 2, 'final two') },
            { type: 'retract', seq: 3 },
            { type: 'line', line: line(4, 4) },
            { type: 'line', line: line(6, 6) },
          ],
        },
      ],
      texts: ['l1', 'final two', 'l4', 'l6'],
      active: true,
      questions: 0,
    },
    {
      name: 'across a Stop: the bar stays stopped',
      polls: [{ state: 'idle', session_id: 'S', ev: 9, events: [] }],
      texts: ['l1', 'draft two', 'l3'],
      active: false,
      questions: 0,
    },
    {
      name: "across a new Record: the new session's question is not notified again",
      polls: [
        {
          state: 'recording',
          session_id: 'T',
          ev: 2,
          lines: [line(1, 1, 'new one')],
          alerts: [{ kind: 'question', text: 'Can you send it?' }],
        },
      ],
      texts: ['new one'],
      active: true,
      questions: 1,
    },
  ];
  it.each(cases)('$name', async ({ polls, texts: want, active, questions }) => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const queue = [...polls];
    const sinces: string[] = [];
    const s = fakeShell({
      commands: {
        'plugin:notification|is_permission_granted': () => true,
        'plugin:notification|notify': () => null,
        append_frontend_log: () => null,
      },
      backend: async (method, path) => {
        if (path.startsWith('/recording/status')) {
          sinces.push(path);
          const next = queue.shift() ?? {
            state: polls.at(-1)!.state,
            session_id: polls.at(-1)!.session_id,
            ev: polls.at(-1)!.ev,
            events: [],
          };
          return json(200, { seconds: 1, ...next });
        }
        if (method === 'POST' && path === '/recording/mic_muted') {
          await held;
          // Taken before the polls: a whole list with seq 2 provisional and seq 3, a later ev.
          return json(200, {
            state: 'recording',
            seconds: 1,
            session_id: 'S',
            ev: 12,
            mic_muted: true,
            lines: [line(1, 1), provisional, line(3, 3)],
            alerts: [{ kind: 'question', text: 'Can you send it?' }],
          });
        }
        return json(200, {});
      },
    }).install();
    const { recording } = await load();
    recording.apply({
      state: 'recording',
      seconds: 1,
      session_id: 'S',
      ev: 3,
      lines: [line(1, 1), provisional, line(3, 3)],
      alerts: [{ kind: 'question', text: 'Can you send it?' }],
    });
    const mute = recording.requestMicMute(true);
    await settle();
    await recording.poll();
    release();
    await mute;
    expect(texts(recording)).toEqual(want);
    expect(recording.active).toBe(active);
    // The cursor is the polls' own: the re-read goes on from there.
    expect(recording.cursor).toBe(polls.at(-1)!.ev);
    await recording.poll();
    expect(sinces.at(-1)).toBe(`/recording/status?since_ev=${polls.at(-1)!.ev}`);
    await settle(40);
    const notified = s.calls.filter((c) => c.name === 'plugin:notification|notify').length;
    expect(notified).toBe(1 + questions);
  });
});

it('a line sent with a value of the wrong kind is shown as far as it can be, and the next poll reads the whole list', async () => {
  const paths: string[] = [];
  const answers = [
    { state: 'recording', session_id: 'S', ev: 1, lines: [line(1, 1)] },
    {
      state: 'recording',
      session_id: 'S',
      ev: 2,
      events: [{ type: 'line', line: { ...line(2, 2), text: 12345 } }],
    },
    { state: 'recording', session_id: 'S', ev: 2, lines: [line(1, 1), line(2, 2, 'two')] },
  ];
  fakeShell({
    backend: (_m, p) => {
      paths.push(p);
      return json(200, { seconds: 1, ...(answers.shift() ?? answers[0]) });
    },
  }).install();
  const { recording } = await load();
  await recording.poll();
  await recording.poll();
  expect(recording.lines.size).toBe(2);
  await recording.poll();
  expect(paths).toEqual([
    '/recording/status?since_ev=0',
    '/recording/status?since_ev=1',
    '/recording/status',
  ]);
  expect(texts(recording)).toEqual(['l1', 'two']);
});

it('a mute that reaches the backend after the Stop says nothing about the ended recording', async () => {
  let release!: () => void;
  const state = { value: 'recording' };
  fakeShell({
    commands: { append_frontend_log: () => null },
    backend: async (_method, path) => {
      if (path === '/recording/mic_muted') {
        await new Promise<void>((r) => (release = r));
        return json(409, { detail: 'not recording' });
      }
      if (path === '/recording/stop') {
        state.value = 'idle';
        return json(200, { transcript_path: 'x', extraction: null });
      }
      if (path.startsWith('/recording/status'))
        return json(200, { state: state.value, seconds: 1, session_id: 'S', ev: 1 });
      return json(200, { tasks: [] });
    },
  }).install();
  const { recording } = await load();
  recording.apply({ state: 'recording', seconds: 1, session_id: 'S' });
  const mute = recording.requestMicMute(true);
  await settle();
  await recording.toggle(); // Stop
  release();
  await mute;
  expect(recording.note).toBe('Transcript saved');
  expect(recording.noteIsError).toBe(false);
  expect(recording.micBusy).toBe(false);
});

it.each([
  ['fails', json(409, { detail: 'not recording' })],
  ['answers', json(200, { note: { text: 'We agreed on the 14th.' } })],
])(
  'a quick note that %s after the Stop says nothing: the stop made it moot',
  async (_name, late) => {
    let release!: () => void;
    const state = { value: 'recording' };
    const s = fakeShell({
      commands: {
        append_frontend_log: () => null,
        'plugin:notification|is_permission_granted': () => true,
        'plugin:notification|notify': () => null,
      },
      backend: async (_method, path) => {
        if (path === '/recording/quick_note') {
          await new Promise<void>((r) => (release = r));
          return late;
        }
        if (path === '/recording/stop') {
          state.value = 'idle';
          return json(200, { transcript_path: 'x', extraction: '2 tasks extracted' });
        }
        if (path.startsWith('/recording/status'))
          return json(200, { state: state.value, seconds: 1, session_id: 'S', ev: 1 });
        return json(200, { tasks: [] });
      },
    }).install();
    const { recording } = await load();
    recording.apply({ state: 'recording', seconds: 1, session_id: 'S' });
    const quick = recording.quickNote('summary');
    await settle();
    expect(recording.note).toBe('Summarizing the last 5 minutes…');
    await recording.toggle(); // Stop
    expect(recording.note).toBe('Transcript saved · 2 tasks extracted');
    release();
    await quick;
    await settle(40);
    expect(recording.note).toBe('Transcript saved · 2 tasks extracted');
    expect(recording.noteIsError).toBe(false);
    expect(recording.quickBusy).toBe('');
    expect(s.calls.filter((c) => c.name === 'plugin:notification|notify')).toEqual([]);
  },
);

it('loopback inputs are found by name, a sound server monitor among them; a virtual device is never one', async () => {
  fakeShell({
    backend: () =>
      json(200, {
        devices: [
          { id: 0, name: 'Built-in Microphone', default: true },
          { id: 3, name: 'Monitor of Built-in Audio Analog Stereo' },
          { id: 4, name: 'BlackHole 2ch' },
          { id: 5, name: 'Loopback Audio' },
          { id: 'x', name: 'Virtual loopback', virtual: true },
        ],
      }),
  }).install();
  const { recording } = await load();
  await recording.loadDevices();
  expect(recording.othersLoopbacks.map((d) => d.id)).toEqual([3, 4, 5]);
  expect(recording.selectedSystemDevice).toBe('3');
  recording.captureOthers = true;
  expect(recording.needsLoopbackPicker).toBe(true);
  expect(recording.systemDeviceValue()).toBe(3);
});

it('a poll sent while a mute is on its way, answered before the backend applied it, does not undo the mute', async () => {
  let release!: () => void;
  const polls: unknown[] = [];
  fakeShell({
    commands: { append_frontend_log: () => null },
    backend: async (_method, path) => {
      if (path === '/recording/mic_muted') {
        await new Promise<void>((r) => (release = r));
        return json(200, {
          state: 'recording',
          seconds: 2,
          session_id: 'S',
          ev: 3,
          mic_muted: true,
        });
      }
      const next = polls.shift() ?? { mic_muted: true };
      return json(200, { state: 'recording', seconds: 1, session_id: 'S', ev: 2, ...next });
    },
  }).install();
  const { recording } = await load();
  recording.apply({ state: 'recording', seconds: 1, session_id: 'S', ev: 1, mic_muted: false });
  const mute = recording.requestMicMute(true);
  await settle();
  polls.push({ mic_muted: false }); // the backend had not applied the mute yet
  await recording.poll();
  expect(recording.micMuted).toBe(true);
  polls.push({ mic_muted: false }); // sent before the mute's answer, answered after it
  const late = recording.poll();
  release();
  await mute;
  await late;
  expect(recording.micMuted).toBe(true);
  await recording.poll(); // a status asked after the mute ended counts again
  expect(recording.micMuted).toBe(true);
  polls.push({ mic_muted: false });
  await recording.poll();
  expect(recording.micMuted).toBe(false);
});

it("a Stop's failure stays in the bar when a question comes: the question is notified", async () => {
  const s = fakeShell({
    commands: {
      append_frontend_log: () => null,
      'plugin:notification|is_permission_granted': () => true,
      'plugin:notification|notify': () => null,
    },
    backend: (_m, path) => {
      if (path === '/recording/stop') return json(500, { detail: 'disk full' });
      return json(200, { state: 'recording', seconds: 1, session_id: 'S', ev: 1 });
    },
  }).install();
  const { recording } = await load();
  recording.apply({ state: 'recording', seconds: 1, session_id: 'S' });
  await recording.toggle();
  expect(recording.note).toBe('Recording error: disk full');
  recording.apply({
    state: 'recording',
    seconds: 2,
    session_id: 'S',
    alerts: [{ kind: 'question', text: 'Can you send it?' }],
  });
  await settle(40);
  expect(recording.note).toBe('Recording error: disk full');
  expect(s.calls.filter((c) => c.name === 'plugin:notification|notify')).toHaveLength(1);
});
