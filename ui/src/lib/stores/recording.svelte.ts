// The recording store's start: devices, the standing consent choice and the
// status poll. Status polls are silent background work.
import { toError } from '../api/backend';
import {
  readConsent,
  readDevices,
  readStatus,
  type AudioDevice,
  type RecordingStatus,
} from '../api/recording';

export type { AudioDevice, RecordingStatus };

export const POLL_ACTIVE_MS = 300;
export const POLL_IDLE_MS = 1000;
export const MAX_FAST_FAILURES = 20;

class Recording {
  status = $state<RecordingStatus>({ state: 'idle', seconds: 0 });
  devices = $state<AudioDevice[]>([]);
  devicesOk = $state(true);
  deviceError = $state('');
  consentDontAsk = $state(false);
  #cursor = 0;
  #failures = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #started = false;

  get active(): boolean {
    return this.status.state === 'starting' || this.status.state === 'recording';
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
