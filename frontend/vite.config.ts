import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The built files are embedded into the executable, which serves them from its own origin,
// so every URL in them is relative to the page.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Drawing the whole frame in jsdom takes seconds on a loaded machine.
    testTimeout: 30000,
  },
});
