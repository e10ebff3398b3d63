// The recording bar's and badge's texts, from the status and the store's
// fields: kept out of the components so they can be tested as a table.
import type { RecordingStatus } from './api/recording';
import { formatDuration } from './format';

export const CALL_AUDIO_MISSING =
  'Call audio needs system-audio capture or a loopback input device. Heads up: recording other participants may require their consent.';
export const CALL_AUDIO_ON =
  'Recording other participants — this may require their consent depending on your location.';
export const LLM_UNREACHABLE_TITLE =
  "The configured LLM isn't responding — live cards and questions are being skipped. Click to check AI provider settings.";

export function recordLabel(state: string, active: boolean): string {
  if (active) return 'Stop';
  return state === 'error' ? 'Retry' : 'Record';
}

/** The status line: the error, the model being prepared, the note or the warning. */
export function statusLine(s: RecordingStatus, note: string): string {
  if (s.state === 'error') {
    return `${s.error || 'unknown error'} — details in out/recorder-errors.log`;
  }
  if (s.state === 'starting' && s.model) {
    let text = `Preparing model "${s.model}"`;
    const elapsed =
      typeof s.loading_seconds === 'number' ? ` · ${formatDuration(s.loading_seconds)}` : '';
    if (typeof s.download_mb === 'number') {
      text += ` — ${Math.round(s.download_mb)} MB on disk${elapsed} (one-time download)`;
    } else {
      text += ` — first run downloads it${elapsed}`;
    }
    return text;
  }
  return note || s.warning || '';
}

export function callAudioNote(captureOthers: boolean, native: boolean, loopbacks: number): string {
  if (!captureOthers) return '';
  return !native && loopbacks === 0 ? CALL_AUDIO_MISSING : CALL_AUDIO_ON;
}

export interface Level {
  name: string;
  label: string;
  value: number;
  lit: boolean;
}

export function levels(s: RecordingStatus): Level[] {
  return Object.entries(s.levels ?? {})
    .filter((e): e is [string, number] => typeof e[1] === 'number' && Number.isFinite(e[1]))
    .map(([name, value]) => ({
      name,
      label: name === 'input' ? 'mic' : name,
      value,
      lit: value > 0.02,
    }));
}

export function echoText(n: number | null | undefined): string {
  if (typeof n !== 'number' || n <= 0) return '';
  return `${n} echo line${n === 1 ? '' : 's'} dropped`;
}

/** The badge's word outside "recording" (none while idle). */
export function badgeWord(state: string): string {
  switch (state) {
    case 'starting':
      return 'loading model…';
    case 'stopping':
      return 'finishing…';
    case 'error':
      return 'error';
    default:
      return 'idle';
  }
}
