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
    // Limits that only turn a hang into a failure, never a measure of speed: every wait in these
    // tests is for an event, and a saturated two-core machine can take minutes to bring one about.
    // Waits with a limit of their own use at least two minutes.
    testTimeout: 600000,
    hookTimeout: 600000,
    expect: { poll: { timeout: 120000 } },
    fileParallelism: false,
  },
});
