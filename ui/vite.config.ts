/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

// The built files are embedded in the shell (assets/ build step), which
// serves them from its own origin with a hash-based script policy: no
// inline script may end up in index.html.
// `--mode faults` is the race harness's test build (lib/api/faults.ts): its
// own output folder, never embedded; every other build compiles the planted
// faults out.
export default defineConfig(({ mode }) => ({
  base: '/',
  define: { __VELMAR_FAULTS__: JSON.stringify(mode === 'faults') },
  plugins: [tailwindcss(), svelte()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
    host: 'localhost',
  },
  build: {
    outDir: mode === 'faults' ? 'dist-faults' : 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    // The first import of a test file compiles the app's modules; on a busy
    // machine (CTest runs suites side by side) that alone can take seconds.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
}));
