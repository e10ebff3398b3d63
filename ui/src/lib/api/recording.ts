// The backend's recording paths: status (with the event cursor), devices and
// the standing consent. The recording screen adds start, stop, mute... here.
import { getChecked } from './backend';
import { v, validItems } from './schema';
import { withQuery } from './path';

export const AudioDevice = v.looseObject({
  id: v.union([v.number(), v.string()]),
  name: v.string(),
  default: v.optional(v.boolean()),
  virtual: v.optional(v.boolean()),
});
export type AudioDevice = v.InferOutput<typeof AudioDevice>;

export const RecordingStatus = v.looseObject({
  state: v.string(),
  seconds: v.optional(v.number(), 0),
  ev: v.optional(v.number()),
  mic_muted: v.optional(v.boolean()),
});
export type RecordingStatus = v.InferOutput<typeof RecordingStatus>;

const Devices = v.looseObject({ devices: validItems(AudioDevice) });
const Consent = v.looseObject({ others_dont_ask: v.optional(v.boolean(), false) });

export async function readDevices(): Promise<AudioDevice[]> {
  return (await getChecked(Devices, '/recording/devices')).devices;
}

export const readStatus = (sinceEv: number) =>
  getChecked(RecordingStatus, withQuery('/recording/status', { since_ev: sinceEv }), {
    silent: true,
  });

export const readConsent = () => getChecked(Consent, '/config/consent');

export const setMicMuted = (muted: boolean) =>
  getChecked(RecordingStatus, '/recording/mic_muted', { method: 'POST', body: { muted } });

export type QuickNoteKind = 'summary' | 'question';

const QuickNote = v.looseObject({
  note: v.optional(v.nullable(v.looseObject({ text: v.optional(v.nullable(v.string())) }))),
  message: v.optional(v.nullable(v.string())),
});

export const requestQuickNote = (kind: QuickNoteKind) =>
  getChecked(QuickNote, '/recording/quick_note', { method: 'POST', body: { kind } });
