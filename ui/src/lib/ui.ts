// Class names of the few shared controls.
export type ButtonVariant = 'primary' | 'secondary' | 'outline' | 'ghost' | 'destructive';
export type ButtonSize = 'sm' | 'md' | 'icon';

const BASE =
  'inline-flex items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap ' +
  'transition-colors disabled:pointer-events-none disabled:opacity-50 cursor-pointer';

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-primary text-primary-foreground hover:bg-primary/90',
  secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/70 border border-border',
  outline: 'border border-border bg-transparent hover:bg-accent',
  ghost: 'bg-transparent hover:bg-accent text-foreground',
  destructive: 'bg-destructive text-destructive-foreground hover:bg-destructive/90',
};

const SIZES: Record<ButtonSize, string> = {
  sm: 'h-7 px-2.5 text-xs',
  md: 'h-8 px-3 text-sm',
  icon: 'h-8 w-8 text-sm',
};

export function btn(variant: ButtonVariant = 'secondary', size: ButtonSize = 'md'): string {
  return `${BASE} ${VARIANTS[variant]} ${SIZES[size]}`;
}

export const BADGE_STYLES = {
  success: 'border-success/40 bg-success/15 text-success',
  info: 'border-info/40 bg-info/15 text-info',
  destructive: 'border-destructive/40 bg-destructive/15 text-destructive',
  warning: 'border-warning/40 bg-warning/15 text-warning',
  muted: 'border-border bg-muted text-muted-foreground',
} as const;

export const BADGE = 'inline-flex items-center rounded-full border px-2 py-0.5 text-xs font-medium';

export const DIALOG_OVERLAY = 'fixed inset-0 z-40 bg-black/60';
export const DIALOG_CONTENT =
  'fixed top-1/2 left-1/2 z-50 w-[min(92vw,32rem)] -translate-x-1/2 -translate-y-1/2 ' +
  'rounded-lg border border-border bg-popover p-5 text-popover-foreground shadow-2xl ' +
  'max-h-[90vh] overflow-y-auto';

/** A one-line text field. */
export const INPUT =
  'h-8 rounded-md border border-input bg-background px-2 text-sm disabled:cursor-not-allowed disabled:opacity-50';

/** A section's card. */
export const CARD = 'space-y-3 rounded-lg border border-border bg-card p-4';
