// The busy indicator: a count of outstanding non-silent requests. The bar
// appears only when the work outlasts BUSY_DELAY_MS, so quick requests never
// flash it.
export const BUSY_DELAY_MS = 250;

class Busy {
  visible = $state(false);
  #count = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;

  get count(): number {
    return this.#count;
  }

  start(): void {
    this.#count += 1;
    if (this.#count === 1 && this.#timer === null) {
      this.#timer = setTimeout(() => {
        this.#timer = null;
        if (this.#count > 0) this.visible = true;
      }, BUSY_DELAY_MS);
    }
  }

  end(): void {
    this.#count = Math.max(0, this.#count - 1);
    if (this.#count === 0) {
      if (this.#timer !== null) clearTimeout(this.#timer);
      this.#timer = null;
      this.visible = false;
    }
  }
}

export const busy = new Busy();
