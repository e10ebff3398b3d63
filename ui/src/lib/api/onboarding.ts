// First-run setup state. The onboarding screen adds its steps' paths here.
import { getChecked, request } from './backend';
import { v } from './schema';

const State = v.looseObject({ completed: v.optional(v.unknown()) });

export const readOnboarding = () => getChecked(State, '/config/onboarding');
export const completeOnboarding = () => request('/config/onboarding/complete', { method: 'POST' });
