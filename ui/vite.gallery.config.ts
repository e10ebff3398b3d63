// The kit's gallery (gallery/): built by the kit's browser tests into a folder
// of their own, never into dist/.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  root: 'gallery',
  base: '/',
  // The app's Svelte options (runes mode), though the root is gallery/.
  plugins: [tailwindcss(), svelte({ configFile: '../svelte.config.js' })],
  logLevel: 'warn',
  build: { emptyOutDir: true, modulePreload: { polyfill: false } },
});
