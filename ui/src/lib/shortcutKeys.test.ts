import { describe, expect, it } from 'vitest';
import { capture, conflictOf, displayChord, type KeyPress } from './shortcutKeys';

const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key: code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('key capture', () => {
  it.each([
    [press('KeyM', { ctrlKey: true, altKey: true }), 'CommandOrControl+Alt+M'],
    [press('KeyM', { metaKey: true, shiftKey: true }), 'CommandOrControl+Shift+M'],
    [press('Digit5', { altKey: true }), 'Alt+5'],
    [press('Numpad7', { ctrlKey: true }), 'CommandOrControl+7'],
    [press('F9'), 'F9'],
    [press('F12', { shiftKey: true }), 'Shift+F12'],
    [press('Slash', { ctrlKey: true }), 'CommandOrControl+/'],
    [press('Backquote', { altKey: true }), 'Alt+`'],
    [press('ArrowUp', { ctrlKey: true, altKey: true }), 'CommandOrControl+Alt+Up'],
    [press('Backspace', { ctrlKey: true }), null],
  ])('%j gives %s', (e, chord) => {
    const c = capture(e);
    if (chord === null) expect(c).toEqual({ kind: 'ignore' });
    else expect(c).toEqual({ kind: 'chord', chord });
  });

  it.each([
    ['Shift alone is not a modifier', press('KeyA', { shiftKey: true })],
    ['a plain letter', press('KeyA')],
    ['a plain Enter', press('Enter')],
    ['an unknown key', press('IntlRo', { ctrlKey: true })],
    ['a modifier by itself', press('ControlLeft', { ctrlKey: true })],
  ])('%s is ignored', (_name, e) => {
    expect(capture(e)).toEqual({ kind: 'ignore' });
  });

  it('Backspace and Delete without Control/Command/Alt disable; Escape is left to the dialog', () => {
    expect(capture(press('Backspace'))).toEqual({ kind: 'clear' });
    expect(capture(press('Delete', { shiftKey: true }))).toEqual({ kind: 'clear' });
    expect(capture(press('Escape'))).toEqual({ kind: 'escape' });
  });
});

describe('conflicts and display', () => {
  const chords = { mute: 'CommandOrControl+Alt+M', summary: '', question: '' };
  it('only non-empty combinations conflict', () => {
    expect(conflictOf(chords, 'summary', 'CommandOrControl+Alt+M')).toBe('mute');
    expect(conflictOf(chords, 'mute', 'CommandOrControl+Alt+M')).toBeNull();
    expect(conflictOf(chords, 'summary', '')).toBeNull();
    expect(conflictOf(chords, 'question', '')).toBeNull();
  });
  it('CommandOrControl reads ⌘/Ctrl', () => {
    expect(displayChord('CommandOrControl+Alt+M')).toBe('⌘/Ctrl+Alt+M');
  });
});
