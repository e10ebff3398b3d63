// "What's new": the release notes of this version, shown once after an update.
import { releaseEntry, type ReleaseEntry } from '../releaseNotes';

export const SEEN_KEY = 'whatsNewSeenVersion';

function seenVersion(): string | null {
  try {
    return localStorage.getItem(SEEN_KEY);
  } catch {
    return null;
  }
}

class WhatsNew {
  open = $state(false);
  version = $state('');
  #armed = false;

  get entry(): ReleaseEntry | null {
    return this.version ? releaseEntry(this.version) : null;
  }

  /** Remembers the version; opens once when it has notes that were not dismissed. */
  arm(version: string): void {
    this.version = version;
    if (releaseEntry(version) && seenVersion() !== version) this.open = true;
  }

  /** The root view's one arming per page life. */
  armOnce(version: string): void {
    if (this.#armed) return;
    this.#armed = true;
    this.arm(version);
  }

  dismiss(): void {
    this.open = false;
    try {
      localStorage.setItem(SEEN_KEY, this.version);
    } catch {
      // not remembered: shown again next time
    }
  }

  show(version: string): void {
    this.version = version;
    this.open = releaseEntry(version) !== null;
  }
}

export const whatsNew = new WhatsNew();
