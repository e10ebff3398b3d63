// A media element that is only removed keeps its decoded data and its source
// alive in the engine until it is collected (if ever): unload it first.
export function unloadMedia(el: HTMLMediaElement): void {
  el.pause();
  el.removeAttribute('src');
  el.srcObject = null;
  // load() with no source drops the buffered and decoded data now.
  el.load();
}

/** Svelte attachment: the element is unloaded when it leaves the page. */
export function unloadOnRemove(el: HTMLMediaElement): () => void {
  return () => unloadMedia(el);
}
