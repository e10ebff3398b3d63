// First-run setup state. The onboarding screen adds its steps' paths here.
import { getChecked, request } from './backend';
import type { Act } from './actions.svelte';
import { v } from './schema';

const State = v.looseObject({ completed: v.optional(v.unknown()) });

export const readOnboarding = () => getChecked(State, '/config/onboarding');
export const completeOnboarding = (act: Act) =>
  request('/config/onboarding/complete', { method: 'POST', act });
