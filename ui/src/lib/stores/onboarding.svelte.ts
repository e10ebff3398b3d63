// Whether the first-run setup is still needed.
import { completeOnboarding, readOnboarding } from '../api/onboarding';

class Onboarding {
  needed = $state(false);
  loaded = $state(false);

  async load(): Promise<void> {
    try {
      const answer = await readOnboarding();
      this.needed = answer.completed !== true;
    } catch {
      this.needed = false; // a failed read counts as completed
    }
    this.loaded = true;
  }

  async complete(): Promise<void> {
    try {
      await completeOnboarding();
    } catch {
      // ignored: the setup is not shown again in this page's life
    }
    this.needed = false;
  }
}

export const onboarding = new Onboarding();
