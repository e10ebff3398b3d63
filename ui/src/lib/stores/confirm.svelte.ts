// The one confirmation dialog. A new `ask` replaces a pending one.
type Action = () => void | Promise<void>;

export const DEFAULT_CONFIRM_TITLE = 'Are you sure?';
export const DEFAULT_CONFIRM_LABEL = 'Remove';

class Confirm {
  open = $state(false);
  title = $state(DEFAULT_CONFIRM_TITLE);
  body = $state('');
  confirmLabel = $state(DEFAULT_CONFIRM_LABEL);
  #action: Action | null = null;

  ask(title: string, body: string, onConfirm: Action, confirmLabel = DEFAULT_CONFIRM_LABEL): void {
    this.title = title;
    this.body = body;
    this.confirmLabel = confirmLabel;
    this.#action = onConfirm;
    this.open = true;
  }

  confirm(): void {
    const action = this.#action;
    this.#action = null;
    this.open = false;
    if (action) void Promise.resolve().then(action);
  }

  cancel(): void {
    this.#action = null;
    this.open = false;
  }
}

export const confirmDialog = new Confirm();
