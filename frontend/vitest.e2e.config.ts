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
    // Limits that only turn a hang into a failure: a loaded two-core machine needs more than a
    // second for a poll (the default), and more than half a minute for the longer tests.
    testTimeout: 120000,
    hookTimeout: 120000,
    expect: { poll: { timeout: 30000 } },
    fileParallelism: false,
  },
});
