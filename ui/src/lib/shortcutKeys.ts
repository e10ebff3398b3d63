// The shortcut editor's key capture and the accelerator texts it shows:
// plain functions, so the rules are tested without a page.

export const COMMAND_OR_CONTROL = 'CommandOrControl';

/** What a key press in the editor does. */
export type Capture =
  | { kind: 'escape' } // left to the dialog: it closes it
  | { kind: 'clear' } // the shortcut becomes disabled
  | { kind: 'chord'; chord: string }
  | { kind: 'ignore' }; // consumed, nothing changes

export interface KeyPress {
  code: string;
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const NAMED: Readonly<Record<string, string>> = {
  Space: 'Space',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Backslash: '\\',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  Enter: 'Enter',
  Tab: 'Tab',
};

/** The accelerator's name of a physical key, or null for a key it cannot use. */
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  return NAMED[code] ?? null;
}

/**
 * A combination needs Control/Command or Alt, or is a function key. Shift
 * alone is not enough: "Shift+A" would take a capital letter away from every
 * program while the shortcut is registered.
 */
export function capture(e: KeyPress): Capture {
  if (e.key === 'Escape' || e.code === 'Escape') return { kind: 'escape' };
  const command = e.ctrlKey || e.metaKey;
  if ((e.code === 'Backspace' || e.code === 'Delete') && !command && !e.altKey) {
    return { kind: 'clear' };
  }
  const name = keyName(e.code);
  if (name === null) return { kind: 'ignore' };
  const functionKey = /^F[0-9]{1,2}$/.test(name);
  if (!command && !e.altKey && !functionKey) return { kind: 'ignore' };
  const parts: string[] = [];
  if (command) parts.push(COMMAND_OR_CONTROL);
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(name);
  return { kind: 'chord', chord: parts.join('+') };
}

/** The accelerator as the screen shows it. */
export function displayChord(chord: string): string {
  return chord.split(COMMAND_OR_CONTROL).join('⌘/Ctrl');
}

/** The other action that already has `chord`; empty combinations never conflict. */
export function conflictOf<A extends string>(
  chords: Readonly<Record<A, string>>,
  action: A,
  chord: string,
): A | null {
  const wanted = chord.trim();
  if (wanted === '') return null;
  for (const other of Object.keys(chords) as A[]) {
    if (other !== action && chords[other].trim() === wanted) return other;
  }
  return null;
}
