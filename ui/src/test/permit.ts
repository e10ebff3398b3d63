// A permit for tests that call a changing function of lib/api directly: the
// action helper's own, from an intent that stands for the rest of the test.
import { Actions, type Act } from '../lib/api/actions.svelte';

export function permit(key = 'test'): Act {
  let act: Act | undefined;
  void new Actions().run(key, (a) => {
    act = a;
    return new Promise<never>(() => {});
  });
  if (!act) throw new Error('the action helper ran no work');
  return act;
}
