// Which panel the main frame shows. `open` toggles (the header's buttons);
// `show` only ever opens, for buttons elsewhere that lead to a panel.
export type Panel = 'none' | 'notes' | 'digest' | 'sessions' | 'metrics' | 'trash' | 'settings';

class Panels {
  current = $state<Panel>('none');

  open(panel: Panel): void {
    this.current = this.current === panel ? 'none' : panel;
  }

  show(panel: Panel): void {
    this.current = panel;
  }

  close(): void {
    this.current = 'none';
  }
}

export const panels = new Panels();
