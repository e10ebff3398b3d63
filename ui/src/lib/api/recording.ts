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
