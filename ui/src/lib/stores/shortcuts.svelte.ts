// The system-wide shortcuts' configuration, read at start.
import { request } from '../api/backend';

export type ShortcutAction = 'mute' | 'summary' | 'question';

export const DEFAULT_CHORDS: Readonly<Record<ShortcutAction, string>> = Object.freeze({
  mute: 'CommandOrControl+Alt+M',
  summary: 'CommandOrControl+Alt+S',
  question: 'CommandOrControl+Alt+Q',
});

class Shortcuts {
  chords = $state<Record<ShortcutAction, string>>({ ...DEFAULT_CHORDS });

  /** The defaults overlaid with the stored map; a failure keeps the defaults. */
  async init(): Promise<void> {
    const chords = { ...DEFAULT_CHORDS };
    try {
      const answer = await request<{ hotkeys?: unknown } | null>('/config/hotkeys');
      const stored = answer?.hotkeys;
      if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
        for (const action of Object.keys(DEFAULT_CHORDS) as ShortcutAction[]) {
          const value = (stored as Record<string, unknown>)[action];
          if (typeof value === 'string') chords[action] = value;
        }
      }
    } catch {
      // defaults
    }
    this.chords = chords;
  }
}

export const shortcuts = new Shortcuts();
