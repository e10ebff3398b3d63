// "Your meetings aren't being saved yet": offered once, when the first-run
// setup has just finished and neither transcripts nor recordings are kept.
import { settings } from './settings.svelte';

export const SAVE_NOTICE_KEY = 'mm_save_notice_seen';

class SaveNotice {
  open = $state(false);
  #lastNeeded: boolean | null = null;

  /** Called with the onboarding's `needed` whenever it changes. */
  async onboardingChanged(needed: boolean): Promise<void> {
    const was = this.#lastNeeded;
    this.#lastNeeded = needed;
    if (was !== true || needed) return;
    try {
      if (localStorage.getItem(SAVE_NOTICE_KEY)) return;
      localStorage.setItem(SAVE_NOTICE_KEY, '1');
    } catch {
      return;
    }
    await settings.load();
    // Only what was read counts: a storage group that did not load says nothing.
    const storage = settings.storage;
    if (storage.loaded && !storage.form.saveTranscripts && !storage.form.saveRecordings) {
      this.open = true;
    }
  }
}

export const saveNotice = new SaveNotice();
