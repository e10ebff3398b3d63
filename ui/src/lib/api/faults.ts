// Planted faults, for the race harness's self-test only: a test build
// (`vite build --mode faults`, into dist-faults/) defines __VELMAR_FAULTS__
// true, and the page then plants the one fault the harness names in
// `globalThis.__velmarFault`. The shipped build defines it false, so each
// `__VELMAR_FAULTS__ && planted(...)` is false at build time and drops out
// with this module.

/** One fault in the helpers that the flows touching them must catch. */
export type Fault =
  /** Every read's answer is applied however late (newest.ts). */
  | 'late-reads'
  /** An action's answer is applied after its intent was cancelled or its item left. */
  | 'late-actions'
  /** An action's outcome is read from whichever key ended last, not its own. */
  | 'outcome-elsewhere'
  /** No re-read of the touched lists after a change. */
  | 'no-reread'
  /** A second intent on a key in flight is let through. */
  | 'second-intent'
  /** A write is sent without waiting for the one on its way. */
  | 'write-unordered'
  /** The settings store writes nothing when the page ends. */
  | 'no-flush'
  /** An action's failure text is dropped. */
  | 'drop-failure-text';

export function planted(fault: Fault): boolean {
  return (globalThis as { __velmarFault?: unknown }).__velmarFault === fault;
}
