// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { selectAllScope } from './selectAll';

afterEach(() => {
  document.body.innerHTML = '';
  window.getSelection()?.removeAllRanges();
});

function setup() {
  document.body.innerHTML =
    '<p id="outside">page text</p><div id="pane" tabindex="0"><span>line one</span><span>line two</span></div><input id="field">';
  const pane = document.getElementById('pane')!;
  const action = selectAllScope(pane);
  return { pane, action };
}

function press(init: KeyboardEventInit) {
  const ev = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(ev);
  return ev;
}

describe('selectAllScope', () => {
  it('selects only the pane when the focus is inside it', () => {
    const { pane } = setup();
    pane.focus();
    const ev = press({ ctrlKey: true });
    expect(ev.defaultPrevented).toBe(true);
    expect(window.getSelection()?.toString()).toBe('line oneline two');
  });

  it('also when the text selection is inside it (Command on a Mac)', () => {
    const { pane } = setup();
    const range = document.createRange();
    range.selectNodeContents(pane.firstChild!);
    window.getSelection()?.addRange(range);
    const ev = press({ metaKey: true });
    expect(ev.defaultPrevented).toBe(true);
    expect(window.getSelection()?.toString()).toBe('line oneline two');
  });

  it.each([
    [
      'focus outside',
      () => document.getElementById('outside')!.setAttribute('tabindex', '0'),
      'outside',
      { ctrlKey: true },
    ],
    ['a field has the focus', () => {}, 'field', { ctrlKey: true }],
    ['with Shift', () => {}, 'pane', { ctrlKey: true, shiftKey: true }],
    ['with Alt', () => {}, 'pane', { ctrlKey: true, altKey: true }],
    ['without a modifier', () => {}, 'pane', {}],
  ])('leaves the key alone: %s', (_name, prepare, focusId, init) => {
    setup();
    prepare();
    document.getElementById(focusId)!.focus();
    const ev = press(init);
    expect(ev.defaultPrevented).toBe(false);
  });

  it('stops after destroy', () => {
    const { pane, action } = setup();
    action.destroy();
    pane.focus();
    expect(press({ ctrlKey: true }).defaultPrevented).toBe(false);
  });
});
