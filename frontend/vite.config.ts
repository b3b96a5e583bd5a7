/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Builds into the repository's dist/, which the native build embeds whole.
export default defineConfig({
  plugins: [react()],
  base: '/',
  // The tests read the window's page script and reply reader from the native sources.
  server: { fs: { allow: ['.', '../src/platform'] } },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/react/') && id.includes('jsx-runtime')) return 'jsx-runtime';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    restoreMocks: true,
    testTimeout: 30_000,
  },
});
