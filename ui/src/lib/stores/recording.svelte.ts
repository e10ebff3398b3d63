// The recording store's start: devices, the standing consent choice and the
// status poll. Status polls are silent background work.
import { toError } from '../api/backend';
import {
  readConsent,
  readDevices,
  readStatus,
  requestQuickNote,
  setMicMuted,
  type AudioDevice,
  type QuickNoteKind,
  type RecordingStatus,
} from '../api/recording';
import { notify } from '../notify';

export type { AudioDevice, RecordingStatus };

export const POLL_ACTIVE_MS = 300;
export const POLL_IDLE_MS = 1000;
export const MAX_FAST_FAILURES = 20;
export const NOTE_CLEAR_MS = 6000;

class Recording {
  status = $state<RecordingStatus>({ state: 'idle', seconds: 0 });
  devices = $state<AudioDevice[]>([]);
  devicesOk = $state(true);
  deviceError = $state('');
  consentDontAsk = $state(false);
  note = $state('');
  noteIsError = $state(false);
  quickNoteBusy = $state<QuickNoteKind | null>(null);
  #muting = false;
  #noteTimer: ReturnType<typeof setTimeout> | null = null;
  #cursor = 0;
  #failures = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #started = false;

  get active(): boolean {
    return this.status.state === 'starting' || this.status.state === 'recording';
  }

  get micMuted(): boolean {
    return this.status.mic_muted === true;
  }

  setNote(text: string, { isError = false, autoClear = false } = {}): void {
    this.note = text;
    this.noteIsError = isError;
    if (this.#noteTimer !== null) clearTimeout(this.#noteTimer);
    this.#noteTimer = null;
    if (autoClear) {
      this.#noteTimer = setTimeout(() => {
        this.#noteTimer = null;
        this.note = '';
        this.noteIsError = false;
      }, NOTE_CLEAR_MS);
    }
  }

  /** Mutes or unmutes the microphone of the running recording. */
  async requestMicMute(muted: boolean): Promise<void> {
    if (!this.active || this.#muting) return;
    this.#muting = true;
    const before = this.status;
    this.status = { ...before, mic_muted: muted };
    try {
      this.status = await setMicMuted(muted);
    } catch (err) {
      this.status = { ...this.status, mic_muted: before.mic_muted };
      this.setNote(`Could not ${muted ? 'mute' : 'unmute'}: ${toError(err).message}`, {
        isError: true,
        autoClear: true,
      });
    } finally {
      this.#muting = false;
    }
  }

  /** A catch-up note of the last minutes, or the question just asked of the user. */
  async quickNote(kind: QuickNoteKind): Promise<void> {
    if (this.status.state !== 'recording' || this.quickNoteBusy !== null) return;
    this.quickNoteBusy = kind;
    this.setNote(kind === 'summary' ? 'Summarizing the last 5 minutes…' : 'Finding the question…');
    const title = kind === 'question' ? 'Asked of you' : 'Last 5 minutes';
    try {
      const answer = await requestQuickNote(kind);
      const text = answer.note?.text;
      if (text) {
        this.setNote(kind === 'question' ? `Asked of you: ${text}` : text);
        void notify(title, text);
      } else {
        const message = answer.message || 'Nothing found.';
        this.setNote(message, { autoClear: true });
        void notify(title, message);
      }
    } catch (err) {
      this.setNote(`Quick note failed: ${toError(err).message}`, {
        isError: true,
        autoClear: true,
      });
    } finally {
      this.quickNoteBusy = null;
    }
  }

  get cursor(): number {
    return this.#cursor;
  }

  init(): void {
    if (this.#started) return;
    this.#started = true;
    void this.loadDevices();
    readConsent()
      .then((c) => (this.consentDontAsk = c.others_dont_ask))
      .catch(() => {});
    void this.poll();
    if (typeof window !== 'undefined') {
      const pollNow = () => {
        if (document.visibilityState !== 'hidden') void this.poll();
      };
      document.addEventListener('visibilitychange', pollNow);
      window.addEventListener('focus', pollNow);
    }
  }

  async loadDevices(): Promise<void> {
    try {
      const devices = await readDevices();
      if (devices.length === 0) throw new Error('no input devices found');
      this.devices = devices;
      this.devicesOk = true;
      this.deviceError = '';
    } catch (err) {
      this.devices = [];
      this.devicesOk = false;
      this.deviceError = `Audio unavailable: ${toError(err).message}`;
    }
  }

  async poll(): Promise<void> {
    try {
      const answer = await readStatus(this.#cursor);
      if (typeof answer.ev === 'number') this.#cursor = answer.ev;
      this.status = answer;
      this.#failures = 0;
    } catch {
      this.#failures += 1;
    }
    if (this.#timer !== null) clearTimeout(this.#timer);
    const fast = this.active && this.#failures <= MAX_FAST_FAILURES;
    this.#timer = setTimeout(
      () => {
        this.#timer = null;
        void this.poll();
      },
      fast ? POLL_ACTIVE_MS : POLL_IDLE_MS,
    );
  }
}

export const recording = new Recording();
