// Whether the first-run setup is still needed.
import { request } from '../api/backend';

class Onboarding {
  needed = $state(false);
  loaded = $state(false);

  async load(): Promise<void> {
    try {
      const answer = await request<{ completed?: unknown } | null>('/config/onboarding');
      this.needed = answer?.completed !== true;
    } catch {
      this.needed = false; // a failed read counts as completed
    }
    this.loaded = true;
  }

  async complete(): Promise<void> {
    try {
      await request('/config/onboarding/complete', { method: 'POST' });
    } catch {
      // ignored: the setup is not shown again in this page's life
    }
    this.needed = false;
  }
}

export const onboarding = new Onboarding();
