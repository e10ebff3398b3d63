// The backend's recording paths: status (with the event cursor), start, stop,
// mute, quick notes, the call-audio device, the permission checks, devices and
// the standing consent.
import type { Act } from './actions.svelte';
import { getChecked, request } from './backend';
import { v, validItems } from './schema';
import { withQuery } from './path';

export const AudioDevice = v.looseObject({
  id: v.union([v.number(), v.string()]),
  name: v.string(),
  default: v.optional(v.boolean()),
  virtual: v.optional(v.boolean()),
});
export type AudioDevice = v.InferOutput<typeof AudioDevice>;

const Text = v.optional(v.nullable(v.string()));
const Num = v.optional(v.nullable(v.number()));

export const TranscriptLine = v.looseObject({
  seq: v.optional(v.number()),
  ts: Num,
  at: Text,
  speaker: Text,
  text: v.optional(v.string(), ''),
  final: v.optional(v.boolean(), true),
});
export type TranscriptLine = v.InferOutput<typeof TranscriptLine>;

export const LineEvent = v.looseObject({
  type: Text,
  seq: v.optional(v.number()),
  line: v.optional(TranscriptLine),
});
export type LineEvent = v.InferOutput<typeof LineEvent>;

const Alert = v.looseObject({ kind: Text, text: Text });

export const RecordingStatus = v.looseObject({
  state: v.string(),
  seconds: v.optional(v.number(), 0),
  session_id: Text,
  ev: v.optional(v.number()),
  lines: v.optional(validItems(TranscriptLine)),
  events: v.optional(validItems(LineEvent)),
  reset: v.optional(v.boolean()),
  mic_muted: v.optional(v.nullable(v.boolean())),
  system_audio_error: v.optional(v.nullable(v.looseObject({ kind: Text }))),
  mic_error: v.optional(v.unknown()),
  alerts: v.optional(validItems(Alert)),
  levels: v.optional(v.nullable(v.record(v.string(), v.unknown()))),
  suppressed_lines: Num,
  llm: v.optional(v.nullable(v.looseObject({ reachable: v.optional(v.boolean()), error: Text }))),
  error: Text,
  model: Text,
  loading_seconds: Num,
  download_mb: Num,
  warning: Text,
  system_device: v.optional(v.nullable(v.union([v.string(), v.number()]))),
});
export type RecordingStatus = v.InferOutput<typeof RecordingStatus>;

const Devices = v.looseObject({ devices: validItems(AudioDevice) });
const Consent = v.looseObject({ others_dont_ask: v.optional(v.boolean(), false) });
const StopAnswer = v.looseObject({ transcript_path: Text, extraction: Text });
const QuickNote = v.looseObject({
  note: v.optional(v.nullable(v.looseObject({ text: Text }))),
  message: Text,
});
const Preflight = v.looseObject({ granted: v.optional(v.boolean(), true) });

export async function readDevices(): Promise<AudioDevice[]> {
  return (await getChecked(Devices, '/recording/devices')).devices;
}

export const readStatus = (sinceEv?: number) =>
  getChecked(
    RecordingStatus,
    sinceEv === undefined
      ? '/recording/status'
      : withQuery('/recording/status', { since_ev: sinceEv }),
    { silent: true },
  );

export const readConsent = () => getChecked(Consent, '/config/consent');

export const writeConsent = (act: Act, othersDontAsk: boolean) =>
  request('/config/consent', { method: 'PUT', act, body: { others_dont_ask: othersDontAsk } });

export const startRecording = (
  act: Act,
  device: number | null,
  systemDevice: string | number | null,
) =>
  getChecked(RecordingStatus, '/recording/start', {
    method: 'POST',
    act,
    body: { device, system_device: systemDevice },
  });

export const stopRecording = (act: Act) =>
  getChecked(StopAnswer, '/recording/stop', { method: 'POST', act });

export const setMicMuted = (act: Act, muted: boolean) =>
  getChecked(RecordingStatus, '/recording/mic_muted', { method: 'POST', act, body: { muted } });

export const askQuickNote = (act: Act, kind: 'summary' | 'question') =>
  getChecked(QuickNote, '/recording/quick_note', { method: 'POST', act, body: { kind } });

export const setSystemDevice = (act: Act, systemDevice: string | number | null) =>
  getChecked(RecordingStatus, '/recording/system_device', {
    method: 'POST',
    act,
    body: { system_device: systemDevice },
  });

/** The permission check is a POST: it runs as part of the intent that needs it. */
export async function preflight(act: Act, kind: 'mic' | 'system_audio'): Promise<boolean> {
  return (await getChecked(Preflight, `/recording/preflight_${kind}`, { method: 'POST', act }))
    .granted;
}
