import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** A component shipped by a library (bits-ui, @lucide/svelte). */
const inLibrary = (/** @type {string} */ filename) =>
  filename.split(/[/\\]/).includes('node_modules');

/** @type {import('@sveltejs/vite-plugin-svelte').SvelteConfig} */
export default {
  preprocess: vitePreprocess(),
  compilerOptions: {
    // Every component of the app compiles in runes mode; a library's keep the
    // mode their authors chose (a plain `true` would force it on them too).
    runes: ({ filename }) => (inLibrary(filename) ? undefined : true),
  },
};
