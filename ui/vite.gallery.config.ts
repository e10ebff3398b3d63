// The kit's gallery (gallery/): built by the kit's browser tests into a folder
// of their own, never into dist/.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  root: 'gallery',
  base: '/',
  plugins: [tailwindcss(), svelte()],
  logLevel: 'warn',
  build: { emptyOutDir: true, modulePreload: { polyfill: false } },
});
