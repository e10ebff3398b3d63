// The recording store: the status poll with its event cursor and the live
// lines, devices, start and stop, capturing the other side of the call with
// its consent, mute and quick notes. Status polls are silent background work.
import { Actions, type Act } from '../api/actions.svelte';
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
import { FeedOrder } from '../api/newest';
import { flaws } from '../api/schema';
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

// BlackHole and Soundflower are loopback drivers of another platform; on Linux
// the other side of a call is a sound server's "Monitor of …" source.
export const LOOPBACK_WORDS = ['blackhole', 'loopback', 'soundflower', 'virtual', 'monitor'];

export const STOP_BACKGROUND_TEXT = 'Transcript saved · finishing summary in the background…';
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
  permissionPrompt = $state<'' | 'mic' | 'system'>('');
  micMuted = $state(false);
  /** A Record waits for the consent dialog: closing it records the microphone only. */
  pendingStart = $state(false);
  /** Bumped on every change of the lines, for views that only need the count. */
  lineCount = $state(0);

  readonly lines = new LiveLines();
  /**
   * Every action of the bar: `record` (the Record button: start, stop, the
   * start after the consent dialog), `mute`, `quick:summary` and
   * `quick:question`, `others` (the call-audio checks and switch) and
   * `consent` (the standing choice). A Stop drops a mute or quick note still
   * on its way: its answer is about a recording that has ended.
   */
  readonly acts = new Actions();
  /** The standing consent before the writes on their way. */
  #consentBefore = false;

  get busy(): boolean {
    return this.acts.pending('record');
  }

  get micBusy(): boolean {
    return this.acts.pending('mute');
  }

  /** The quick note on its way, if any. */
  get quickBusy(): '' | 'summary' | 'question' {
    if (this.acts.pending('quick:summary')) return 'summary';
    if (this.acts.pending('quick:question')) return 'question';
    return '';
  }

  get othersBusy(): boolean {
    return this.acts.pending('others');
  }

  /** The event cursor and the order of status answers. */
  #feed = new FeedOrder();
  #failures = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #started = false;
  #inFlight = false;
  /** A line came with values of the wrong kind: the next poll reads the whole list. */
  #wholeNext = false;
  #sessionId: string | null = null;
  #micErrorReported: string | null = null;
  #questionsSeen = new Set<string>();
  #noteTimer: ReturnType<typeof setTimeout> | null = null;
  #standingLogged = false;
  /** Status answers asked before the last mute ended say nothing about the mute. */
  #muteFloor = 0;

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
      const whole = this.#wholeNext;
      await this.#read(!whole);
      if (whole) this.#wholeNext = false;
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
    this.#noteFlaws(s);
    // A new session's cursor starts over unless this answer holds its lines
    // from the start: its `ev` would skip the session's first lines.
    // A new session's cursor starts over (its `ev` may be below the old one's).
    if (newSession) this.#feed.restart(ticket);
    if (!(newSession && !s.lines && !s.reset) && (sinceCursor || s.lines || s.reset)) {
      this.#feed.advance(ticket, s.ev);
    }
    this.status = s;
    // A status asked while a mute was on its way may have been answered before
    // the backend applied it: the mute's own answer settles the state.
    if (typeof s.mic_muted === 'boolean' && !this.micBusy && ticket >= this.#muteFloor) {
      this.micMuted = s.mic_muted;
    }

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
      // An action's failure stays in the bar; the question still comes as a notification.
      if (!this.noteIsError) this.setNote(`Question for you: ${a.text}`, { autoClear: true });
      void notify('Question for you', a.text);
      log('question_alert_shown');
    }
    if (wasActive && !this.active) {
      this.#dropMoot();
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
    this.#noteFlaws(s);
    if (sinceCursor && !s.lines) this.#feed.advance(ticket, s.ev);
  }

  #noteFlaws(s: RecordingStatus): void {
    const flawed = (x: unknown) => flaws(x).length > 0;
    if (s.lines?.some(flawed) || s.events?.some((e) => flawed(e) || flawed(e.line))) {
      this.#wholeNext = true;
    }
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
    await this.acts.run(
      'record',
      async (act) => {
        let fresh: RecordingStatus | null = null;
        try {
          fresh = await this.#read(false);
        } catch {
          fresh = null;
        }
        const state = fresh?.state ?? this.status.state;
        if (state === 'starting' || state === 'recording') {
          await this.#stop(act);
          return;
        }
        if (this.captureOthers && !this.consentGiven && !this.consentDontAsk) {
          this.pendingStart = true;
          this.#openConsent();
          return;
        }
        await this.#preflightAndStart(act, false);
      },
      { failed: () => {} }, // each step notes its own failure
    );
  }

  /** What the recording's end makes moot: its answer would be about a recording that has ended. */
  #dropMoot(): void {
    this.acts.cancel((key) => key === 'mute' || key.startsWith('quick:'));
  }

  async #stop(act: Act): Promise<void> {
    this.#dropMoot();
    this.setNote('Finishing transcription…');
    try {
      const answer = await stopRecording(act);
      const parts: string[] = [];
      if (answer.transcript_path) parts.push('Transcript saved');
      if (answer.extraction) parts.push(answer.extraction);
      this.setNote(parts.join(' · '), { autoClear: true });
      await this.#refreshAfterStop();
    } catch (err) {
      const message = errorText(err);
      if (/backend read failed/i.test(message)) {
        // The relay lost the stop's answer, not the stop: the backend goes on
        // finishing, and the status is read again over the next minute.
        log('recording_stop_finalize_backgrounded');
        this.setNote(STOP_BACKGROUND_TEXT, { autoClear: true });
        void this.#recheckAfterStop();
        return;
      }
      this.setNote(`Recording error: ${message}`, { isError: true });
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

  /** After a stop whose answer was lost: the status and the tasks again at 5 s, then every 10 s, six rounds in all. */
  async #recheckAfterStop(): Promise<void> {
    for (let round = 0; round < STOP_RECHECK_ROUNDS; round++) {
      await sleep(round === 0 ? STOP_RECHECK_FIRST_MS : STOP_RECHECK_EVERY_MS);
      await this.#refreshAfterStop();
    }
  }

  /** Microphone check, then (optionally) the call-audio check, then the start. */
  async #preflightAndStart(act: Act, checkSystem: boolean, note = ''): Promise<void> {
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
    if (!(await this.#granted(act, 'mic'))) {
      this.permissionPrompt = 'mic';
      log('mic_permission_denied');
      return;
    }
    if (checkSystem) await this.#systemPreflight(act);
    this.setNote(note, { autoClear: note !== '' });
    try {
      const system = this.systemDeviceValue();
      await this.#act(() => startRecording(act, device, system));
      this.transcriptOpen = true;
      this.startPolling();
    } catch (err) {
      this.setNote(`Recording error: ${errorText(err)}`, { isError: true });
    }
  }

  async #granted(act: Act, kind: 'mic' | 'system_audio'): Promise<boolean> {
    try {
      return await preflight(act, kind);
    } catch {
      return true; // a failed check lets the action go on
    }
  }

  async #systemPreflight(act: Act): Promise<void> {
    if (!this.othersNative || !this.captureOthers) return;
    if (!(await this.#granted(act, 'system_audio'))) {
      this.captureOthers = false;
      this.permissionPrompt = 'system';
    }
  }

  async #switchDevice(act: Act): Promise<void> {
    try {
      const system = this.systemDeviceValue();
      await this.#act(() => setSystemDevice(act, system));
    } catch (err) {
      this.captureOthers = this.status.system_device != null;
      this.setNote(`Could not change call-audio capture: ${errorText(err)}`, {
        isError: true,
        autoClear: true,
      });
    }
  }

  /** The call-audio checks and switch of one intent; the switch control rests meanwhile. */
  async #others(work: (act: Act) => Promise<void>): Promise<void> {
    await this.acts.run('others', work, { failed: () => {} });
  }

  /** Capturing others is on (consent given): its permission check, and the switch while recording. */
  async #othersOn(): Promise<void> {
    await this.#others(async (act) => {
      await this.#systemPreflight(act);
      if (this.active && this.captureOthers) await this.#switchDevice(act);
    });
  }

  // --- capturing others and consent ---------------------------------------

  async requestCaptureOthers(on: boolean): Promise<void> {
    if (this.othersBusy) return;
    if (!on) {
      this.captureOthers = false;
      if (this.active) await this.#others((act) => this.#switchDevice(act));
      return;
    }
    if (this.consentDontAsk || this.consentGiven) {
      this.captureOthers = true;
      if (this.consentDontAsk && !this.consentGiven && !this.#standingLogged) {
        this.#standingLogged = true;
        log('capture_others_consent', { confirmed: true, standing: true });
      }
      await this.#othersOn();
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
    if (dontAsk) void this.setConsentDontAsk(true);
    if (this.pendingStart) {
      this.pendingStart = false;
      await this.acts.run('record', (act) => this.#preflightAndStart(act, true), {
        failed: () => {},
      });
      return;
    }
    await this.#othersOn();
  }

  /**
   * Cancel, Escape or a click outside: capturing stays off; a Record that
   * waited for the dialog records the microphone only, after its check.
   */
  async consentCancelled(): Promise<void> {
    if (!this.consentOpen) return;
    this.consentOpen = false;
    this.captureOthers = false;
    const pending = this.pendingStart;
    this.pendingStart = false;
    log('capture_others_consent', { confirmed: false });
    if (!pending) return;
    await this.acts.run('record', (act) => this.#preflightAndStart(act, false, MIC_ONLY_TEXT), {
      failed: () => {},
    });
  }

  /** The standing consent: a choice of the user, written in order, the last one wins. */
  async setConsentDontAsk(value: boolean): Promise<void> {
    if (!this.acts.pending('consent')) this.#consentBefore = this.consentDontAsk;
    this.consentDontAsk = value;
    if (!value) this.consentGiven = false;
    await this.acts.write('consent', value, (act, v) => writeConsent(act, v), {
      failed: (err, held) => {
        this.consentDontAsk = held ? held.value : this.#consentBefore;
        this.setNote(`Could not save consent preference: ${errorText(err)}`, {
          isError: true,
          autoClear: true,
        });
      },
    });
  }

  async loopbackChanged(id: string): Promise<void> {
    if (this.othersBusy) return;
    this.selectedSystemDevice = id;
    if (this.active && this.captureOthers) await this.#others((act) => this.#switchDevice(act));
  }

  // --- mute and quick notes (also the global shortcuts) -------------------

  async requestMicMute(muted: boolean): Promise<void> {
    if (!this.active || this.micBusy) return;
    const old = this.micMuted;
    this.micMuted = muted;
    const send = async (act: Act) => {
      const ticket = this.#feed.begin();
      const answer = await setMicMuted(act, muted);
      this.apply(answer, ticket, false);
      return answer;
    };
    await this.acts.run('mute', send, {
      done: (answer) => {
        this.#muteFloor = this.#feed.begin();
        this.micMuted = typeof answer.mic_muted === 'boolean' ? answer.mic_muted : muted;
      },
      failed: (err) => {
        this.#muteFloor = this.#feed.begin();
        this.micMuted = old;
        this.setNote(`Could not ${muted ? 'mute' : 'unmute'}: ${errorText(err)}`, {
          isError: true,
          autoClear: true,
        });
      },
    });
  }

  async quickNote(kind: 'summary' | 'question'): Promise<void> {
    if (this.status.state !== 'recording' || this.quickBusy) return;
    this.setNote(kind === 'summary' ? 'Summarizing the last 5 minutes…' : 'Finding the question…');
    const title = kind === 'question' ? 'Asked of you' : 'Last 5 minutes';
    await this.acts.run(`quick:${kind}`, (act) => askQuickNote(act, kind), {
      done: (answer) => {
        const text = answer.note?.text;
        if (text) {
          this.setNote(kind === 'question' ? `Asked of you: ${text}` : text);
          void notify(title, text);
        } else {
          const message = answer.message || 'Nothing found.';
          this.setNote(message, { autoClear: true });
          void notify(title, message);
        }
      },
      failed: (err) =>
        this.setNote(`Quick note failed: ${errorText(err)}`, { isError: true, autoClear: true }),
    });
  }
}

export const recording = new Recording();
