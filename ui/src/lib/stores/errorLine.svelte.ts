// A screen's error line: a failure shows its text until the same operation
// next succeeds; another operation's success leaves it alone.
export class ErrorLine {
  text = $state('');
  #op = '';

  /** Shows `text` as the outcome of `op`. */
  fail(op: string, text: string): void {
    this.text = text;
    this.#op = op;
  }

  /** `op` succeeded: its own failure, if shown, goes. */
  ok(op: string): void {
    if (this.#op === op) this.clear();
  }

  clear(): void {
    this.text = '';
    this.#op = '';
  }

  /** Sets the line outright (a text of no particular operation, or '' to dismiss it). */
  set(text: string): void {
    this.text = text;
    this.#op = '';
  }
}
