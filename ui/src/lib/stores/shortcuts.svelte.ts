// The system-wide shortcuts: the stored accelerators, their registration with
// the shell, and what a press does during a recording.
import { readHotkeys, writeHotkeys } from '../api/settings';
import { errorText } from '../api/backend';
import { Actions, STALE } from '../api/actions.svelte';
import { log } from '../log/frontendLog';
import { insideShell, registerShortcut, unregisterShortcut, type ShortcutEvent } from '../shell';
import { recording } from './recording.svelte';

export type ShortcutAction = 'mute' | 'summary' | 'question';
export type ShortcutStatus = 'ok' | 'error' | 'off' | 'unsupported';
export type ShortcutMap = Record<ShortcutAction, string>;

export const DEFAULT_CHORDS: Readonly<ShortcutMap> = Object.freeze({
  mute: 'CommandOrControl+Alt+M',
  summary: 'CommandOrControl+Alt+S',
  question: 'CommandOrControl+Alt+Q',
});

export const SHORTCUT_ACTIONS: ReadonlyArray<{
  action: ShortcutAction;
  label: string;
  hint: string;
}> = [
  {
    action: 'mute',
    label: 'Mute / unmute microphone',
    hint: 'Toggles the mic on the live recording',
  },
  { action: 'summary', label: 'Summarize last 5 minutes', hint: 'Saves a catch-up note' },
  { action: 'question', label: 'What was I just asked?', hint: 'Finds the question aimed at you' },
];

const ACTIONS = SHORTCUT_ACTIONS.map((a) => a.action);

function allOf<T>(value: T): Record<ShortcutAction, T> {
  return { mute: value, summary: value, question: value };
}

/** A press during a recording runs the action; releases and other times do nothing. */
export function runShortcut(action: ShortcutAction, e: ShortcutEvent): void {
  if (e.state !== 'Pressed' || !recording.active) return;
  if (action === 'mute') void recording.requestMicMute(!recording.micMuted);
  else void recording.quickNote(action);
}

class Shortcuts {
  chords = $state<ShortcutMap>({ ...DEFAULT_CHORDS });
  status = $state<Record<ShortcutAction, ShortcutStatus>>(allOf<ShortcutStatus>('off'));
  errors = $state<Record<ShortcutAction, string>>(allOf(''));
  #registered: Partial<ShortcutMap> = {};
  #writes = new Actions();
  // Registrations run one after another: an editor opening while the start
  // still registers must not interleave with it.
  #queue: Promise<void> = Promise.resolve();

  #serial(work: () => Promise<void>): Promise<void> {
    const next = this.#queue.then(work, work);
    this.#queue = next.catch(() => {});
    return next;
  }

  /** The defaults overlaid with the stored map (a failure keeps the defaults), then registered. */
  async init(): Promise<void> {
    const chords: ShortcutMap = { ...DEFAULT_CHORDS };
    try {
      const stored = await readHotkeys();
      for (const action of ACTIONS) {
        if (typeof stored[action] === 'string') chords[action] = stored[action];
      }
    } catch {
      // the defaults
    }
    await this.apply(chords);
  }

  apply(map: ShortcutMap): Promise<void> {
    this.chords = { ...map };
    return this.#serial(() => this.#register({ ...map }));
  }

  async #register(map: ShortcutMap): Promise<void> {
    if (!insideShell()) {
      this.status = allOf<ShortcutStatus>('unsupported');
      return;
    }
    for (const action of ACTIONS) {
      const wanted = (map[action] ?? '').trim();
      const current = this.#registered[action];
      if (wanted === current && this.status[action] === 'ok') continue;
      if (current) {
        try {
          await unregisterShortcut(current);
        } catch {
          // released or not, it is forgotten
        }
        delete this.#registered[action];
      }
      if (wanted === '') {
        this.status[action] = 'off';
        this.errors[action] = '';
        continue;
      }
      try {
        await registerShortcut(wanted, (e) => runShortcut(action, e));
        this.#registered[action] = wanted;
        this.status[action] = 'ok';
        this.errors[action] = '';
      } catch (err) {
        const text = errorText(err);
        this.status[action] = 'error';
        this.errors[action] = text;
        log('hotkey_register_failed', { hotkey: action, error: text }, 'warn');
      }
    }
  }

  /** " (accelerator)" while the action's shortcut is registered, else "": for button titles. */
  suffix(action: ShortcutAction): string {
    return this.status[action] === 'ok' ? ` (${this.chords[action].trim()})` : '';
  }

  /** Stores the map, then registers it; a failed request reaches the caller. */
  async save(map: ShortcutMap): Promise<void> {
    // Saves follow each other; one overtaken by a newer is neither sent nor applied.
    const outcome = await this.#writes.write('hotkeys', { ...map }, (act, m) =>
      writeHotkeys(act, m),
    );
    if (outcome === STALE) return;
    await this.apply(map);
  }

  /** Releases every shortcut so that the keys reach the page (the editor is open). */
  suspend(): Promise<void> {
    return this.#serial(async () => {
      if (!insideShell()) return;
      for (const action of ACTIONS) {
        const current = this.#registered[action];
        if (!current) continue;
        try {
          await unregisterShortcut(current);
        } catch {
          // forgotten all the same
        }
        delete this.#registered[action];
      }
    });
  }

  resume(): Promise<void> {
    return this.apply(this.chords);
  }
}

export const shortcuts = new Shortcuts();
