// The recording dots step on one beat: each animation is set to have started
// at the page timeline's origin, so the steps of both dots (every 600 ms) fall
// in the same frame and are painted together instead of each waking the page.
export function onTheBeat(event: AnimationEvent): void {
  const target = event.currentTarget;
  if (!(target instanceof Element)) return;
  for (const animation of target.getAnimations()) animation.startTime = 0;
}
