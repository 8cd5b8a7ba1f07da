import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

// The page of the browser end-to-end tests: the real bridge on a bare page, served by the
// test page host (src/platform/pagehost/e2e_host_main.cpp).
export default defineConfig({
  root: resolve(here, '../tests/e2e/page'),
  base: './',
  build: { emptyOutDir: true, assetsInlineLimit: 0 },
});
