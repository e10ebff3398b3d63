// The persistent player: a session's recording from its playback answer
// (Base64 in JSON) as a local object URL, and its waveform. It lives for the
// page's life; closing it releases the object URL.
import { errorText } from '../api/backend';
import { readPlayback, readWaveform, type Waveform } from '../api/sessions';

export interface Track {
  name: 'recording';
  url?: string;
  error?: string;
}

/** Base64 to bytes: natively where the engine can, else in slices (no second huge string). */
export function decodeBase64(b64: string, slice = 1 << 20): Uint8Array<ArrayBuffer> {
  const clean = b64.replace(/[^A-Za-z0-9+/=]/g, '');
  // The engine's own decoder, where it has one, is many times faster than
  // atob and a copy loop on tens of megabytes.
  const native = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> })
    .fromBase64;
  if (typeof native === 'function') return native.call(Uint8Array, clean);
  const out = new Uint8Array((clean.length * 3) >> 2);
  const SLICE = slice - (slice % 4) || 4; // whole groups of four
  let at = 0;
  for (let i = 0; i < clean.length; i += SLICE) {
    const bin = atob(clean.slice(i, i + SLICE));
    for (let j = 0; j < bin.length; j++) out[at++] = bin.charCodeAt(j);
  }
  return out.subarray(0, at) as Uint8Array<ArrayBuffer>;
}

class Player {
  tracks = $state<Track[]>([]);
  sessionId = $state<string | null>(null);
  title = $state('');
  waveformExpanded = $state(false);
  waveform = $state<Waveform | null>(null);
  waveformBusy = $state(false);
  waveformError = $state('');
  currentTime = $state(0);
  speakerNames = $state<Record<string, string>>({});
  #generation = 0;
  #waveGeneration = 0;
  #urls: string[] = [];

  get active(): boolean {
    return this.tracks.length > 0;
  }

  #release(): void {
    for (const u of this.#urls) URL.revokeObjectURL(u);
    this.#urls = [];
  }

  async load(sessionId: string, title: string): Promise<void> {
    this.#release();
    const gen = ++this.#generation;
    this.#waveGeneration++;
    this.sessionId = sessionId;
    this.title = title;
    this.waveform = null;
    this.waveformError = '';
    this.waveformBusy = false;
    this.waveformExpanded = false;
    this.currentTime = 0;
    this.tracks = [{ name: 'recording' }];
    try {
      const answer = await readPlayback(sessionId);
      if (gen !== this.#generation) return;
      const type = answer.mime || 'audio/flac';
      // Anything else would leave a control that plays nothing, and says nothing.
      if (!/^audio\//i.test(type)) throw new Error(`the answer is not audio (${type})`);
      const bytes = decodeBase64(answer.b64);
      if (bytes.length === 0) throw new Error('the recording is empty');
      const url = URL.createObjectURL(new Blob([bytes], { type }));
      if (gen !== this.#generation) {
        URL.revokeObjectURL(url);
        return;
      }
      this.#urls.push(url);
      this.tracks = [{ name: 'recording', url }];
    } catch (err) {
      if (gen !== this.#generation) return;
      this.#fail(errorText(err));
    }
  }

  /** The audio element could not play `url` (bytes that are no audio it knows). */
  unplayable(url: string, code: number | undefined): void {
    if (this.tracks[0]?.url !== url) return;
    this.#release();
    this.#fail(code === 3 ? 'the audio could not be decoded' : 'the audio format is not supported');
  }

  #fail(text: string): void {
    this.tracks = [{ name: 'recording', error: `Couldn't load recording: ${text}` }];
  }

  async loadWaveform(): Promise<void> {
    const id = this.sessionId;
    if (!id) return;
    const gen = ++this.#waveGeneration;
    this.waveformBusy = true;
    this.waveformError = '';
    try {
      const w = await readWaveform(id);
      if (gen !== this.#waveGeneration) return;
      this.waveform = w;
    } catch (err) {
      if (gen !== this.#waveGeneration) return;
      this.waveformError = `Couldn't load waveform: ${errorText(err)}`;
    } finally {
      if (gen === this.#waveGeneration) this.waveformBusy = false;
    }
  }

  toggleWaveform(): void {
    this.waveformExpanded = !this.waveformExpanded;
    if (this.waveformExpanded && !this.waveform && !this.waveformBusy) void this.loadWaveform();
  }

  /** A job changed this session's audio lanes: reload the waveform if it is shown. */
  reloadWaveformFor(sessionId: string): void {
    if (this.sessionId !== sessionId) return;
    this.waveform = null;
    if (this.waveformExpanded) void this.loadWaveform();
  }

  /** Closing with the waveform open only collapses it; the next close clears the player. */
  close(): void {
    if (this.waveformExpanded) {
      this.waveformExpanded = false;
      return;
    }
    this.clear();
  }

  clear(): void {
    this.#generation++;
    this.#waveGeneration++;
    this.#release();
    this.tracks = [];
    this.sessionId = null;
    this.title = '';
    this.waveform = null;
    this.waveformError = '';
    this.waveformBusy = false;
    this.waveformExpanded = false;
    this.currentTime = 0;
  }
}

export const player = new Player();
