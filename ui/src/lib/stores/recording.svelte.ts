// The recording store: the status poll with its event cursor and the live
// lines, devices, start and stop, capturing the other side of the call with
// its consent, mute and quick notes. Status polls are silent background work.
import { errorText } from '../api/backend';
import {
  askQuickNote,
  preflight,
  readConsent,
  readDevices,
  readStatus,
  setMicMuted,
  setSystemDevice,
  startRecording,
  stopRecording,
  writeConsent,
  type AudioDevice,
  type RecordingStatus,
} from '../api/recording';
import { readSessions } from '../api/sessions';
import { FeedOrder } from '../api/newest';
import { LiveLines } from '../liveLines';
import { log } from '../log/frontendLog';
import { notify } from '../shell/notify';
import { tasks } from './tasks.svelte';

export type { AudioDevice, RecordingStatus };

export const POLL_ACTIVE_MS = 300;
export const POLL_IDLE_MS = 1000;
export const MAX_FAST_FAILURES = 20;
export const NOTE_CLEAR_MS = 8000;
/** After a stop whose answer was lost: first re-read, then the others. */
export const STOP_RECHECK_FIRST_MS = 5000;
export const STOP_RECHECK_EVERY_MS = 10_000;
export const STOP_RECHECK_ROUNDS = 6;

export const LOOPBACK_WORDS = ['blackhole', 'loopback', 'soundflower', 'virtual'];

export const STOP_FINISHING_TEXT = 'Still finishing the transcript in the background — checking…';
export const STOP_UNCONFIRMED_TEXT =
  "The recording is still finishing after a minute — check Sessions in a while; it hasn't been confirmed as saved yet.";
export const STOP_LOST_TEXT =
  'Lost contact with the backend while the recording was finishing — the transcript may not have been saved.';
export const STOPPED_NOT_SAVED_TEXT = 'Recording stopped.';
export const MIC_ONLY_TEXT = "Recording without other participants' audio.";

export const nonNumericDeviceText = (name: string) =>
  `Can't record from “${name}”: the recorder needs a numbered device. Choose another microphone or System default.`;

type NoteOptions = { isError?: boolean; autoClear?: boolean };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const isLoopback = (d: AudioDevice) =>
  !d.virtual && LOOPBACK_WORDS.some((w) => d.name.toLowerCase().includes(w));

/** A device id as the number the recorder takes, or null. */
export function numericId(value: string): number | null {
  if (!/^-?\d+$/.test(value.trim())) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n : null;
}

class Recording {
  status = $state<RecordingStatus>({ state: 'idle', seconds: 0 });
  note = $state('');
  noteIsError = $state(false);
  transcriptOpen = $state(false);
  devices = $state<AudioDevice[]>([]);
  devicesOk = $state(true);
  deviceError = $state('');
  scanning = $state(false);
  selectedDevice = $state('default');
  captureOthers = $state(false);
  selectedSystemDevice = $state('');
  consentOpen = $state(false);
  consentGiven = $state(false);
  consentDontAsk = $state(false);
  othersBusy = $state(false);
  permissionPrompt = $state<'' | 'mic' | 'system'>('');
  micMuted = $state(false);
  micBusy = $state(false);
  quickBusy = $state<'' | 'summary' | 'question'>('');
  busy = $state(false);
  /** With a start waiting for the consent dialog (the dialog offers "mic only" then). */
  pendingStart = $state(false);
  /** Bumped on every change of the lines, for views that only need the count. */
  lineCount = $state(0);

  readonly lines = new LiveLines();

  /** The event cursor and the order of status answers. */
  #feed = new FeedOrder();
  #failures = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #started = false;
  #inFlight = false;
  #sessionId: string | null = null;
  #micErrorReported: string | null = null;
  #questionsSeen = new Set<string>();
  #noteTimer: ReturnType<typeof setTimeout> | null = null;
  #standingLogged = false;

  constructor() {
    this.lines.subscribe(() => (this.lineCount = this.lines.size));
  }

  get active(): boolean {
    return this.status.state === 'starting' || this.status.state === 'recording';
  }

  get realDevices(): AudioDevice[] {
    return this.devices.filter((d) => !d.virtual);
  }

  get othersNative(): boolean {
    return this.devices.some((d) => d.virtual && String(d.id) === 'system');
  }

  get othersLoopbacks(): AudioDevice[] {
    return this.devices.filter(isLoopback);
  }

  get needsLoopbackPicker(): boolean {
    return this.captureOthers && !this.othersNative && this.othersLoopbacks.length > 0;
  }

  get cursor(): number {
    return this.#feed.cursor;
  }

  get sessionId(): string | null {
    return this.#sessionId;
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
    this.scanning = true;
    try {
      const devices = await readDevices();
      if (devices.length === 0) throw new Error('no input devices found');
      this.devices = devices;
      this.devicesOk = true;
      this.deviceError = '';
      const real = this.realDevices;
      if (
        this.selectedDevice !== 'default' &&
        !real.some((d) => String(d.id) === this.selectedDevice)
      ) {
        const def = real.find((d) => d.default);
        this.selectedDevice = def ? String(def.id) : 'default';
      }
      const loops = this.othersLoopbacks;
      if (!loops.some((d) => String(d.id) === this.selectedSystemDevice)) {
        this.selectedSystemDevice = loops.length ? String(loops[0].id) : '';
      }
    } catch (err) {
      this.devices = [];
      this.devicesOk = false;
      this.deviceError = `Audio unavailable: ${errorText(err)}`;
    } finally {
      this.scanning = false;
    }
  }

  // --- status -------------------------------------------------------------

  /** One status read; a late answer adds only its lines (see `apply`). */
  async #read(withCursor: boolean): Promise<RecordingStatus> {
    const ticket = this.#feed.begin();
    const answer = await readStatus(withCursor ? this.#feed.cursor : undefined);
    // Without a cursor the backend answers the whole list.
    this.apply(answer, ticket);
    return answer;
  }

  async poll(): Promise<void> {
    // One poll at a time: a focus or visibility poll while one runs waits for it.
    if (this.#inFlight) return;
    this.#inFlight = true;
    try {
      await this.#read(true);
      this.#failures = 0;
    } catch {
      this.#failures += 1;
    } finally {
      this.#inFlight = false;
    }
    if (this.#timer !== null) clearTimeout(this.#timer);
    const fast = this.active && this.#failures <= MAX_FAST_FAILURES;
    this.#schedule(fast ? POLL_ACTIVE_MS : POLL_IDLE_MS);
  }

  startPolling(): void {
    if (this.#timer !== null) return;
    this.#schedule(this.active ? POLL_ACTIVE_MS : POLL_IDLE_MS);
  }

  #schedule(ms: number): void {
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.poll();
    }, ms);
  }

  /**
   * Applies a status answer. `ticket` orders the answers of status reads: one
   * asked before an answer already applied is late. A late answer's status is
   * old and is dropped, but its lines are still merged by `seq` (a newer
   * answer may have moved the cursor past them); the cursor never goes back.
   * `sinceCursor` false: the answer of an action (mute, start), whose `ev`
   * does not come with the events since the page's cursor; it moves the
   * cursor only with a whole list.
   */
  apply(s: RecordingStatus, ticket: number = this.#feed.begin(), sinceCursor = true): void {
    if (!this.#feed.arrive(ticket)) {
      this.#mergeLate(s, ticket, sinceCursor);
      return;
    }
    const wasActive = this.active;
    const prev = this.status;
    let newSession = false;
    if (typeof s.session_id === 'string' && s.session_id !== this.#sessionId) {
      this.#sessionId = s.session_id;
      this.#questionsSeen.clear();
      newSession = true;
    }
    if (s.lines) {
      this.#feed.replaced(ticket);
      this.lines.replaceAll(s.lines);
    } else if (s.reset || newSession) {
      this.#feed.replaced(ticket);
      this.lines.clear();
    }
    if (!s.lines && s.events) this.lines.applyEvents(this.#feed.keep(ticket, s.events));
    // A new session's cursor starts over unless this answer holds its lines
    // from the start: its `ev` would skip the session's first lines.
    // A new session's cursor starts over (its `ev` may be below the old one's).
    if (newSession) this.#feed.restart(ticket);
    if (!(newSession && !s.lines && !s.reset) && (sinceCursor || s.lines || s.reset)) {
      this.#feed.advance(ticket, s.ev);
    }
    this.status = s;
    if (typeof s.mic_muted === 'boolean') this.micMuted = s.mic_muted;

    if (s.system_audio_error && !prev.system_audio_error) {
      this.captureOthers = false;
      if (s.system_audio_error.kind === 'screen_recording_permission') {
        this.permissionPrompt = 'system';
        log('system_audio_permission_denied');
      } else {
        log('system_audio_lost', { kind: s.system_audio_error.kind ?? null });
        void notify(
          'Recording issue',
          'Lost call audio (Others) — recording your microphone only.',
        );
      }
    }
    const sid = this.#sessionId ?? '';
    if (s.mic_error && s.state === 'recording') {
      if (this.#micErrorReported !== sid) {
        this.#micErrorReported = sid;
        log('recording_mic_unavailable_ui');
        void notify(
          'Recording issue',
          'Lost the microphone — another app may be using it. Reconnecting…',
        );
      }
    } else if (!s.mic_error) {
      this.#micErrorReported = null;
    }
    for (const a of s.alerts ?? []) {
      if (a.kind !== 'question' || typeof a.text !== 'string') continue;
      // The backend repeats an alert until it ages out: one question, one alert.
      if (this.#questionsSeen.has(a.text)) continue;
      this.#questionsSeen.add(a.text);
      this.setNote(`Question for you: ${a.text}`, { autoClear: true });
      void notify('Question for you', a.text);
      log('question_alert_shown');
    }
    if (wasActive && !this.active) {
      this.consentGiven = false;
      this.micMuted = false;
      this.#standingLogged = false;
    }
  }

  /**
   * A late answer of the same session: its lines count, its status does not.
   * Only a late poll's events move the cursor: a late whole list is merged
   * line by line (it cannot remove what was retracted since), and an
   * action's `ev` does not come with the events since the page's cursor.
   */
  #mergeLate(s: RecordingStatus, ticket: number, sinceCursor: boolean): void {
    if (typeof s.session_id === 'string' && s.session_id !== this.#sessionId) return;
    const events = s.lines ? s.lines.map((line) => ({ type: 'line', line })) : (s.events ?? []);
    this.lines.applyEvents(this.#feed.keep(ticket, events));
    if (sinceCursor && !s.lines) this.#feed.advance(ticket, s.ev);
  }

  /** An action whose answer is a status: ordered with the polls by when it was asked. */
  async #act(send: () => Promise<RecordingStatus>): Promise<void> {
    const ticket = this.#feed.begin();
    const answer = await send();
    this.apply(answer, ticket, false);
  }

  // --- notes --------------------------------------------------------------

  setNote(text: string, { isError = false, autoClear = false }: NoteOptions = {}): void {
    if (this.#noteTimer !== null) clearTimeout(this.#noteTimer);
    this.#noteTimer = null;
    this.note = text;
    this.noteIsError = isError;
    if (autoClear && text) {
      const timer = setTimeout(() => {
        if (this.#noteTimer !== timer) return;
        this.#noteTimer = null;
        this.note = '';
        this.noteIsError = false;
      }, NOTE_CLEAR_MS);
      this.#noteTimer = timer;
    }
  }

  // --- devices ------------------------------------------------------------

  /** The call-audio device value for the backend. */
  systemDeviceValue(): string | number | null {
    if (!this.captureOthers) return null;
    if (this.othersNative) return 'system';
    if (!this.selectedSystemDevice) return null;
    return numericId(this.selectedSystemDevice);
  }

  // --- record / stop ------------------------------------------------------

  async toggle(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      let fresh: RecordingStatus | null = null;
      try {
        fresh = await this.#read(false);
      } catch {
        fresh = null;
      }
      const state = fresh?.state ?? this.status.state;
      if (state === 'starting' || state === 'recording') {
        await this.#stop();
        return;
      }
      if (this.captureOthers && !this.consentGiven && !this.consentDontAsk) {
        this.pendingStart = true;
        this.#openConsent();
        return;
      }
      await this.#preflightAndStart(false);
    } finally {
      this.busy = false;
    }
  }

  async #stop(): Promise<void> {
    const stoppedSession = this.#sessionId;
    this.setNote('Finishing transcription…');
    try {
      const answer = await stopRecording();
      const parts: string[] = [];
      if (answer.transcript_path) parts.push('Transcript saved');
      if (answer.extraction) parts.push(answer.extraction);
      this.setNote(parts.join(' · '), { autoClear: true });
      await this.#refreshAfterStop();
    } catch (err) {
      const message = errorText(err);
      if (/backend read failed/i.test(message)) {
        log('recording_stop_finalize_backgrounded');
        // The stop's answer was lost, not the stop: say so, and report saved
        // only once the backend confirms it.
        this.setNote(STOP_FINISHING_TEXT);
        void this.#confirmStop(stoppedSession);
        return;
      }
      this.setNote(`Recording error: ${errorText(err)}`, { isError: true });
    }
  }

  async #refreshAfterStop(): Promise<void> {
    try {
      await this.#read(false);
    } catch {
      // the poll will catch up
    }
    try {
      await tasks.refresh({ silent: true });
    } catch {
      // ignored
    }
  }

  /** Re-reads the status (5 s, then every 10 s, six rounds) until the stop is settled. */
  async #confirmStop(sessionId: string | null): Promise<void> {
    let reached = false;
    for (let round = 0; round < STOP_RECHECK_ROUNDS; round++) {
      await sleep(round === 0 ? STOP_RECHECK_FIRST_MS : STOP_RECHECK_EVERY_MS);
      let status: RecordingStatus;
      try {
        status = await this.#read(false);
      } catch {
        continue;
      }
      reached = true;
      tasks.refresh({ silent: true }).catch(() => {});
      if (status.state === 'error') {
        this.setNote(`Recording error: ${status.error || 'unknown error'}`, { isError: true });
        return;
      }
      if (status.state !== 'idle') continue;
      let listed = false;
      if (sessionId) {
        try {
          listed = (await readSessions({ silent: true })).sessions.some((x) => x.id === sessionId);
        } catch {
          continue;
        }
      }
      this.setNote(listed ? 'Transcript saved' : STOPPED_NOT_SAVED_TEXT, { autoClear: true });
      return;
    }
    this.setNote(reached ? STOP_UNCONFIRMED_TEXT : STOP_LOST_TEXT, { isError: true });
  }

  /** Microphone check, then (optionally) the call-audio check, then the start. */
  async #preflightAndStart(checkSystem: boolean, note = ''): Promise<void> {
    let device: number | null = null;
    if (this.selectedDevice !== 'default') {
      device = numericId(this.selectedDevice);
      if (device === null) {
        const name =
          this.devices.find((d) => String(d.id) === this.selectedDevice)?.name ??
          this.selectedDevice;
        this.setNote(nonNumericDeviceText(name), { isError: true });
        return;
      }
    }
    if (!(await this.#granted('mic'))) {
      this.permissionPrompt = 'mic';
      log('mic_permission_denied');
      return;
    }
    if (checkSystem) await this.#systemPreflight();
    this.setNote(note, { autoClear: note !== '' });
    try {
      const system = this.systemDeviceValue();
      await this.#act(() => startRecording(device, system));
      this.transcriptOpen = true;
      this.startPolling();
    } catch (err) {
      this.setNote(`Recording error: ${errorText(err)}`, { isError: true });
    }
  }

  async #granted(kind: 'mic' | 'system_audio'): Promise<boolean> {
    try {
      return await preflight(kind);
    } catch {
      return true; // a failed check lets the action go on
    }
  }

  async #systemPreflight(): Promise<void> {
    if (!this.othersNative || !this.captureOthers) return;
    if (!(await this.#granted('system_audio'))) {
      this.captureOthers = false;
      this.permissionPrompt = 'system';
    }
  }

  async #switchDevice(): Promise<void> {
    this.othersBusy = true;
    try {
      const system = this.systemDeviceValue();
      await this.#act(() => setSystemDevice(system));
    } catch (err) {
      this.captureOthers = this.status.system_device != null;
      this.setNote(`Could not change call-audio capture: ${errorText(err)}`, {
        isError: true,
        autoClear: true,
      });
    } finally {
      this.othersBusy = false;
    }
  }

  // --- capturing others and consent ---------------------------------------

  async requestCaptureOthers(on: boolean): Promise<void> {
    if (!on) {
      this.captureOthers = false;
      if (this.active) await this.#switchDevice();
      return;
    }
    if (this.consentDontAsk || this.consentGiven) {
      this.captureOthers = true;
      if (this.consentDontAsk && !this.consentGiven && !this.#standingLogged) {
        this.#standingLogged = true;
        log('capture_others_consent', { confirmed: true, standing: true });
      }
      await this.#systemPreflight();
      if (this.active && this.captureOthers) await this.#switchDevice();
      return;
    }
    this.pendingStart = false;
    this.#openConsent();
  }

  #openConsent(): void {
    this.consentOpen = true;
  }

  async consentConfirmed(dontAsk: boolean): Promise<void> {
    this.consentOpen = false;
    this.consentGiven = true;
    this.captureOthers = true;
    log('capture_others_consent', { confirmed: true, dont_ask: dontAsk });
    if (dontAsk) await this.setConsentDontAsk(true);
    if (this.pendingStart) {
      this.pendingStart = false;
      this.busy = true;
      try {
        await this.#preflightAndStart(true);
      } finally {
        this.busy = false;
      }
      return;
    }
    await this.#systemPreflight();
    if (this.active && this.captureOthers) await this.#switchDevice();
  }

  /** Cancel, Escape or a click outside: capturing stays off and nothing starts. */
  consentCancelled(): void {
    if (!this.consentOpen) return;
    this.consentOpen = false;
    this.captureOthers = false;
    this.pendingStart = false;
    log('capture_others_consent', { confirmed: false });
  }

  /** The dialog's explicit "record my microphone only" for a start that was waiting. */
  async consentMicOnly(): Promise<void> {
    const pending = this.pendingStart;
    this.consentCancelled();
    if (!pending) return;
    this.busy = true;
    try {
      await this.#preflightAndStart(false, MIC_ONLY_TEXT);
    } finally {
      this.busy = false;
    }
  }

  async setConsentDontAsk(value: boolean): Promise<void> {
    const old = this.consentDontAsk;
    this.consentDontAsk = value;
    if (!value) this.consentGiven = false;
    try {
      await writeConsent(value);
    } catch (err) {
      this.consentDontAsk = old;
      this.setNote(`Could not save consent preference: ${errorText(err)}`, {
        isError: true,
        autoClear: true,
      });
    }
  }

  async loopbackChanged(id: string): Promise<void> {
    this.selectedSystemDevice = id;
    if (this.active && this.captureOthers) await this.#switchDevice();
  }

  // --- mute and quick notes (also the global shortcuts) -------------------

  async requestMicMute(muted: boolean): Promise<void> {
    if (!this.active || this.micBusy) return;
    const old = this.micMuted;
    this.micMuted = muted;
    this.micBusy = true;
    try {
      await this.#act(() => setMicMuted(muted));
    } catch (err) {
      this.micMuted = old;
      this.setNote(`Could not ${muted ? 'mute' : 'unmute'}: ${errorText(err)}`, {
        isError: true,
        autoClear: true,
      });
    } finally {
      this.micBusy = false;
    }
  }

  async quickNote(kind: 'summary' | 'question'): Promise<void> {
    if (this.status.state !== 'recording' || this.quickBusy) return;
    this.quickBusy = kind;
    this.setNote(kind === 'summary' ? 'Summarizing the last 5 minutes…' : 'Finding the question…');
    const title = kind === 'question' ? 'Asked of you' : 'Last 5 minutes';
    try {
      const answer = await askQuickNote(kind);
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
      this.setNote(`Quick note failed: ${errorText(err)}`, { isError: true, autoClear: true });
    } finally {
      this.quickBusy = '';
    }
  }
}

export const recording = new Recording();
