import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve, sep } from 'node:path';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The npm packages whose code or files (fonts) ended up in the built page, by name and version,
// as the bundler saw them: the build test checks the third-party notices against this list, so
// a package that slips into the page without a notice fails it. Written to `outFile` (JSON, an
// array of {name, version} sorted by name) when given; nothing otherwise.
function bundledPackages(outFile: string | undefined): Plugin {
  let root = process.cwd();
  return {
    name: 'dovira-bundled-packages',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_options, bundle) {
      if (!outFile) return;
      const dirs = new Set<string>();
      const add = (file: string) => {
        const dir = packageDir(file.split('?')[0].replace(/^\0+/, ''));
        if (dir) dirs.add(dir);
      };
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk') {
          item.moduleIds.forEach(add);
        } else {
          // Assets (the font files) name where they came from, relative to the root or absolute.
          (item.originalFileNames ?? []).forEach((name) => add(resolve(root, name)));
        }
      }
      const packages = [...dirs].map((dir) => {
        const meta = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')) as { name: string; version: string };
        return { name: meta.name, version: meta.version };
      });
      packages.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      mkdirSync(dirname(outFile), { recursive: true });
      writeFileSync(outFile, JSON.stringify(packages, null, 1) + '\n');
    },
  };
}

// The folder of the innermost package under node_modules that `file` lies in, or undefined.
function packageDir(file: string): string | undefined {
  const marker = `${sep}node_modules${sep}`;
  const at = file.lastIndexOf(marker);
  if (at < 0) return undefined;
  const rest = file.slice(at + marker.length).split(sep);
  const parts = rest[0].startsWith('@') ? rest.slice(0, 2) : rest.slice(0, 1);
  return file.slice(0, at + marker.length) + parts.join(sep);
}

// The built files are embedded into the executable, which serves them from its own origin,
// so every URL in them is relative to the page.
export default defineConfig({
  base: './',
  // DOVIRA_BUNDLED_PACKAGES: where the build writes the list of npm packages in the page.
  plugins: [react(), bundledPackages(process.env.DOVIRA_BUNDLED_PACKAGES)],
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
