// The one confirmation dialog. Every destructive action goes through it
// (`destructive`, or `ask` for a caller that keeps its own flow). A new
// request replaces a pending one, which then counts as cancelled.
type Action = () => void | Promise<void>;

export const DEFAULT_CONFIRM_TITLE = 'Are you sure?';
export const DEFAULT_CONFIRM_LABEL = 'Remove';

export interface ConfirmText {
  title: string;
  body?: string;
  confirmLabel?: string;
}

class Confirm {
  open = $state(false);
  title = $state(DEFAULT_CONFIRM_TITLE);
  body = $state('');
  confirmLabel = $state(DEFAULT_CONFIRM_LABEL);
  #action: Action | null = null;
  #settle: ((confirmed: boolean) => void) | null = null;

  ask(title: string, body: string, onConfirm: Action, confirmLabel = DEFAULT_CONFIRM_LABEL): void {
    this.#finish(false);
    this.title = title;
    this.body = body;
    this.confirmLabel = confirmLabel;
    this.#action = onConfirm;
    this.open = true;
  }

  /** Resolves true once the user confirmed, false on Cancel, Escape, a click outside or a newer request. */
  confirmed({ title, body = '', confirmLabel }: ConfirmText): Promise<boolean> {
    return new Promise<boolean>((resolve) => {
      this.ask(title, body, () => {}, confirmLabel);
      this.#settle = resolve;
    });
  }

  confirm(): void {
    const action = this.#action;
    this.#action = null;
    this.open = false;
    this.#finish(true);
    if (action) void Promise.resolve().then(action);
  }

  cancel(): void {
    this.#action = null;
    this.open = false;
    this.#finish(false);
  }

  #finish(confirmed: boolean): void {
    const settle = this.#settle;
    this.#settle = null;
    settle?.(confirmed);
  }
}

export const confirmDialog = new Confirm();

/**
 * Runs `action` only after the user confirmed it. Resolves true when it ran
 * (its failure reaches the caller), false when the user said no.
 */
export async function destructive(text: ConfirmText, action: Action): Promise<boolean> {
  if (!(await confirmDialog.confirmed(text))) return false;
  await action();
  return true;
}
