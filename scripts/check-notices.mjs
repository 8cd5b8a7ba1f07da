#!/usr/bin/env node
// Build test: every npm package the bundler put into the page (the list its build writes, see
// frontend/vite.config.ts) is named in the third-party notices the program ships, and where the
// notices give the package's version, it is the version in the page. The names after the two
// files are libraries compiled into the program itself (header-only ones ship inside it too).
//
//   node scripts/check-notices.mjs PAGE_PACKAGES_JSON NOTICES [COMPILED_IN_NAME ...]
import { readFileSync } from 'node:fs';

const [packagesPath, noticesPath, ...compiledIn] = process.argv.slice(2);
const packages = JSON.parse(readFileSync(packagesPath, 'utf8'));
const notices = readFileSync(noticesPath, 'utf8');
const problems = [];
// The page always holds React: an empty list means the list itself was not made.
if (!packages.some((p) => p.name === 'react')) problems.push(`${packagesPath} does not list react`);

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
for (const { name, version } of packages) {
  // The name on its own: "react" inside "react-dom" or "@types/react" does not count.
  const named = new RegExp(`(^|[^\\w@/.-])${escape(name)}(?![\\w/-]|\\.\\w)`, 'm');
  if (!named.test(notices)) {
    problems.push(`${name} ${version} is in the page but not in the notices`);
    continue;
  }
  const header = new RegExp(`^${escape(name)} \\(npm package, ([^)]*)\\)$`, 'm').exec(notices);
  if (header && header[1] !== version) problems.push(`the notices give ${name} ${header[1]}, the page has ${version}`);
}
for (const name of compiledIn) {
  if (!notices.includes(`(${name},`)) problems.push(`${name} is compiled into the program but not in the notices`);
}
if (problems.length > 0) {
  process.stderr.write(problems.map((p) => `check-notices: ${p}\n`).join(''));
  process.exit(1);
}
process.stdout.write(`check-notices: all ${packages.length} packages of the page are in the notices\n`);
