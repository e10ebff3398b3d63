// Scoped select-all: Control/Command+A inside a scrolling text pane selects
// the pane's text, not the whole page. Svelte action.
const EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';

export function selectAllScope(node: HTMLElement) {
  const onKey = (ev: KeyboardEvent) => {
    if (!(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey) return;
    if (ev.key.toLowerCase() !== 'a') return;
    const active = document.activeElement;
    if (active instanceof HTMLElement && (active.matches(EDITABLE) || active.isContentEditable)) {
      return;
    }
    const selection = window.getSelection();
    const focusInside = active !== null && node.contains(active);
    const selectionInside =
      !!selection && selection.rangeCount > 0 && node.contains(selection.anchorNode);
    if (!focusInside && !selectionInside) return;
    ev.preventDefault();
    const range = document.createRange();
    range.selectNodeContents(node);
    selection?.removeAllRanges();
    selection?.addRange(range);
  };
  document.addEventListener('keydown', onKey, true);
  return {
    destroy() {
      document.removeEventListener('keydown', onKey, true);
    },
  };
}
