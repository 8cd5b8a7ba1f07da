import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// Page benchmarks in bench/page; they use this folder's packages. Never part of the tests.
export default defineConfig({
  resolve: { alias: { fuzzysort: resolve(here, 'node_modules/fuzzysort') } },
  // The page benchmarks draw in jsdom, which loads them as web modules: the folder must be served.
  server: { fs: { allow: [resolve(here, '..')] } },
  test: { dir: resolve(here, '../bench/page'), benchmark: { include: ['**/*.bench.ts'] }, environment: 'jsdom' },
});
