import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// Page benchmarks in bench/page; they use this folder's packages. Never part of the tests.
export default defineConfig({
  resolve: {
    alias: Object.fromEntries(
      ['fuzzysort', 'react', 'react-dom', 'intl-messageformat'].map((name) => [name, resolve(here, 'node_modules', name)]),
    ),
  },
  // The workspace benchmark draws in jsdom and loads page files from outside bench/page.
  server: { fs: { allow: [resolve(here, '..')] } },
  test: { dir: resolve(here, '../bench/page'), benchmark: { include: ['**/*.bench.ts'] }, environment: 'node' },
});
