// The changing calls of the sessions, recording and notes paths take the
// action helper's permit: made without one they do not type-check (svelte-check
// fails on the lines below if they ever do), and with one they send the
// change they name.
import { afterEach, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';
import { Actions, type Act } from './actions.svelte';
import * as notes from './notes';
import * as recording from './recording';
import * as sessions from './sessions';

afterEach(() => vi.unstubAllGlobals());

it('a change made without the permit does not type-check', () => {
  const unpermitted = [
    // @ts-expect-error a rename needs the permit
    () => sessions.renameSession('s', 'x'),
    // @ts-expect-error so does a trash
    () => sessions.trashSession('s'),
    // @ts-expect-error and a session job
    () => sessions.sessionJob('s', 'ask', {}),
    // @ts-expect-error and a start
    () => recording.startRecording(null, null),
    // @ts-expect-error and a quick note
    () => recording.askQuickNote('summary'),
    // @ts-expect-error and a permission check (a POST)
    () => recording.preflight('mic'),
    // @ts-expect-error and deleting a note
    () => notes.deleteNote('n'),
  ];
  expect(unpermitted).toHaveLength(7);
});

const calls: [string, (act: Act) => Promise<unknown>, string, unknown][] = [
  [
    'rename',
    (a) => sessions.renameSession(a, 's/1', 'X'),
    'POST /sessions/s%2F1/label',
    { label: 'X' },
  ],
  ['trash', (a) => sessions.trashSession(a, 's'), 'DELETE /sessions/s', null],
  [
    'combine',
    (a) => sessions.combineSessions(a, ['b', 'a'], false),
    'POST /sessions/combine',
    { session_ids: ['a', 'b'], merge_audio: false },
  ],
  ['split', (a) => sessions.splitSession(a, 's', 61), 'POST /sessions/s/split', { at_seconds: 61 }],
  ['merge', (a) => sessions.mergeAudio(a, 's'), 'POST /sessions/s/merge-audio', null],
  [
    'speakers',
    (a) => sessions.saveSpeakers(a, 's', { 'Speaker 1': 'Dana' }),
    'POST /sessions/s/speakers',
    { names: { 'Speaker 1': 'Dana' } },
  ],
  [
    'job',
    (a) => sessions.sessionJob(a, 's', 'summarize', undefined),
    'POST /sessions/s/summarize',
    null,
  ],
  [
    'cancel ask',
    (a) => sessions.cancelAsk(a, 'r1'),
    'POST /sessions/ask/cancel',
    { request_id: 'r1' },
  ],
  ['clear thread', (a) => sessions.clearThread(a, 's'), 'DELETE /sessions/s/ask', null],
  ['restore', (a) => sessions.restoreSession(a, 's'), 'POST /sessions/s/restore', null],
  ['delete trashed', (a) => sessions.deleteTrashed(a, 's'), 'DELETE /sessions/trash/s', null],
  ['empty trash', (a) => sessions.emptySessionTrash(a), 'DELETE /sessions/trash', null],
  [
    'backup',
    (a) => sessions.runBackup(a, 'export', '/tmp/x.zip'),
    'POST /sessions/export',
    { path: '/tmp/x.zip' },
  ],
  [
    'consent',
    (a) => recording.writeConsent(a, true),
    'PUT /config/consent',
    { others_dont_ask: true },
  ],
  [
    'start',
    (a) => recording.startRecording(a, 2, 'system'),
    'POST /recording/start',
    { device: 2, system_device: 'system' },
  ],
  ['stop', (a) => recording.stopRecording(a), 'POST /recording/stop', null],
  ['mute', (a) => recording.setMicMuted(a, true), 'POST /recording/mic_muted', { muted: true }],
  [
    'quick note',
    (a) => recording.askQuickNote(a, 'question'),
    'POST /recording/quick_note',
    { kind: 'question' },
  ],
  [
    'call audio',
    (a) => recording.setSystemDevice(a, null),
    'POST /recording/system_device',
    { system_device: null },
  ],
  ['mic check', (a) => recording.preflight(a, 'mic'), 'POST /recording/preflight_mic', null],
  ['delete note', (a) => notes.deleteNote(a, 7), 'DELETE /notes/7', null],
  ['clear notes', (a) => notes.clearNotes(a), 'DELETE /notes', null],
];

it.each(calls)('%s, with the permit, sends its change', async (_name, call, request, body) => {
  const s = fakeShell({
    backend: () =>
      json(200, {
        label: 'X',
        id: 'a',
        audio_split: true,
        speaker_names: {},
        state: 'idle',
        sessions: 1,
      }),
  }).install();
  await new Actions().run('k', call);
  expect(s.requests()).toEqual([request]);
  const sent = s.calls[0].args.body;
  expect(sent === null ? null : JSON.parse(String(sent))).toEqual(body);
});
