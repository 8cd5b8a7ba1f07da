#!/usr/bin/env node
// Writes the third-party notices the program ships: the hand-written part (data, fonts, the
// C++ libraries compiled in) followed by one section for every npm package of the page's
// production tree in frontend/package-lock.json, each with its name, version and licence file as
// installed in node_modules. The bundler strips licence comments from the page, so this is where
// they are kept. Reads local files only.
//
//   node scripts/third-party-notices.mjs HANDWRITTEN FRONTEND_DIR OUT
//   node scripts/third-party-notices.mjs HANDWRITTEN - OUT      (no page built: the hand-written part)
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

// Font packages whose files the hand-written part describes (which fonts, which files, and the
// licence once for all); their own licence files repeat the same licence.
const DESCRIBED_BY_HAND = [
  '@fontsource-variable/geist',
  '@fontsource-variable/geist-mono',
  '@fontsource/bricolage-grotesque',
  '@fontsource/instrument-serif',
  '@fontsource/vt323',
];

const RULE = '-'.repeat(79);
const LICENCE_FILE = /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i;

function fail(message) {
  process.stderr.write(`third-party-notices: ${message}\n`);
  process.exit(1);
}

// The packages of the production tree: every installed package the lock file does not mark as a
// development dependency (optional ones only when installed).
function productionPackages(frontendDir) {
  const lock = JSON.parse(readFileSync(join(frontendDir, 'package-lock.json'), 'utf8'));
  if (!lock.packages) fail('package-lock.json has no "packages" (lockfileVersion 2 or later is needed)');
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages)) {
    if (path === '' || entry.dev || entry.link) continue;
    const dir = join(frontendDir, path);
    if (!existsSync(join(dir, 'package.json'))) {
      if (entry.optional) continue;
      fail(`${path} is not installed; run scripts/bootstrap.sh`);
    }
    const installed = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const name = entry.name ?? path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
    if (installed.version !== entry.version) {
      fail(`${path} is ${installed.version}, the lock file wants ${entry.version}; run scripts/bootstrap.sh`);
    }
    out.push({ name, version: entry.version, license: entry.license ?? installed.license ?? '', dir });
  }
  out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.version < b.version ? -1 : 1));
  return out;
}

function licenceText(pkg) {
  const files = readdirSync(pkg.dir).filter((f) => LICENCE_FILE.test(f)).sort();
  if (files.length === 0) {
    fail(`${pkg.name} ${pkg.version} has no licence file in ${pkg.dir}; describe it in THIRD_PARTY_NOTICES.txt`);
  }
  return files.map((f) => readFileSync(join(pkg.dir, f), 'utf8').replace(/\r\n?/g, '\n').trim()).join('\n\n');
}

function main() {
  const [handwrittenPath, frontendDir, outPath] = process.argv.slice(2);
  if (!outPath) fail('usage: third-party-notices.mjs HANDWRITTEN FRONTEND_DIR|- OUT');
  let text = readFileSync(handwrittenPath, 'utf8').trimEnd() + '\n';
  if (frontendDir !== '-') {
    const sections = [];
    for (const pkg of productionPackages(frontendDir)) {
      if (DESCRIBED_BY_HAND.includes(pkg.name)) {
        if (!text.includes(pkg.name)) fail(`${pkg.name} is left to the hand-written part, which does not name it`);
        continue;
      }
      const licence = pkg.license ? `Licence: ${pkg.license}\n` : '';
      sections.push(
        `${RULE}\n${pkg.name} (npm package, ${pkg.version})\n${RULE}\n\n` +
          `Used as: part of the page's scripts, built into the program.\n${licence}\n${licenceText(pkg)}\n`,
      );
    }
    text += sections.map((s) => `\n${s}`).join('');
  }
  mkdirSync(dirname(outPath), { recursive: true });
  const tmp = `${outPath}.tmp`;
  writeFileSync(tmp, text);
  renameSync(tmp, outPath);
}

main();
