import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// Playwright tests against the page host; they live in tests/e2e/ and use this folder's packages.
export default defineConfig({
  resolve: {
    alias: { 'playwright-core': resolve(here, 'node_modules/playwright-core') },
  },
  test: {
    dir: resolve(here, '../tests/e2e'),
    include: ['**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
