import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// The browser benchmark of the screens (bench/page/screens.browser.ts): the real program in
// Chromium, as the browser tests drive it. Never part of the tests.
export default defineConfig({
  resolve: {
    alias: { 'playwright-core': resolve(here, 'node_modules/playwright-core') },
  },
  test: {
    dir: resolve(here, '../bench/page'),
    include: ['screens.browser.ts'],
    environment: 'node',
    testTimeout: 7_200_000,
    hookTimeout: 3_600_000,
  },
});
