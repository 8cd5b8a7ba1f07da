// The screens drawn by the real program in Chromium, on a library of 1,000 sources of 500
// sentences against an empty library and one of a single source, in the same rounds.
//
// Run (a build with -DDOVIRA_BUILD_BENCH=ON, for library_bench's --make-data):
//   cd frontend && DOVIRA_SCREENS_ROUNDS=7 npx vitest run --config vitest.screens.config.ts
// DOVIRA_SCREENS_SOURCES changes the large library's size (default 1000), DOVIRA_SCREENS_ONLY the
// screens timed (names, comma-separated); DOVIRA_SCREENS_BIN runs
// another build of the program (an older one, for a figure from before a change). The libraries are made
// once into DOVIRA_SCREENS_DATA (default a temporary folder, removed at the end), each written
// through the program's own calls by library_bench (same sources, same history as bench/library).
//
// Each load opens the screen's address in a fresh tab of one browser (the page's files come from
// its cache after the first, untimed, round) and times it to its drawn state: from the start of
// the navigation to the last change of the page before it stayed still for 600 ms with no call to
// the program unanswered, and the screen's own content shown. Rounds alternate which library goes
// first. The figure is the median of the rounds; the ratio is what to read.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { buildDir, launchDovira, openBrowser, type Launched } from '../../tests/e2e/launcher';

const rounds = Number(process.env.DOVIRA_SCREENS_ROUNDS ?? 7);
const large = Number(process.env.DOVIRA_SCREENS_SOURCES ?? 1000);
const keepData = process.env.DOVIRA_SCREENS_DATA;
const bin = process.env.DOVIRA_SCREENS_BIN;
const maker = join(buildDir, 'bench', 'library', 'library_bench');

// What each screen shows once it has what it asked for: its own content, in place of any loading
// line.
const allScreens = [
  { name: 'Library', hash: '#/library', drawn: '.source-grid .source-card, .library .empty' },
  { name: 'Today', hash: '#/today', drawn: '.today-panel' },
  { name: 'Source page', hash: '#/library/0BENCHSRC00000000000000000', drawn: '.transcript-line, main .empty, main .error-panel' },
  { name: 'Mistakes', hash: '#/mistakes', drawn: '.mistakes-top, .mistakes .empty' },
  { name: 'Statistics', hash: '#/stats', drawn: '.stats-body, main .empty' },
];
// DOVIRA_SCREENS_ONLY=Library (a comma-separated list of names) times only those screens.
const only = process.env.DOVIRA_SCREENS_ONLY?.split(',').map((n) => n.trim());
const screens = allScreens.filter((s) => !only || only.includes(s.name));

interface Lib { name: string; dir: string | null; dovira?: Launched }
const libs: Lib[] = [
  { name: 'empty', dir: null },
  { name: '1 source', dir: 'one' },
  { name: `${large} sources`, dir: 'large' },
];

let work: string;
let browser: BrowserContext;
let profile: string;

function makeData(dir: string, sources: number) {
  if (existsSync(join(dir, 'dovira.db'))) return;
  const r = spawnSync(maker, ['--make-data', dir, '--sources', String(sources)], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0) throw new Error(`${maker} --make-data failed`);
}

beforeAll(async () => {
  expect(existsSync(maker), `${maker} (configure with -DDOVIRA_BUILD_BENCH=ON and build library_bench)`).toBe(true);
  work = keepData ?? mkdtempSync(join(tmpdir(), 'dovira-screens-'));
  makeData(join(work, 'one'), 1);
  makeData(join(work, 'large'), large);
  for (const lib of libs) lib.dovira = await launchDovira({ bin, ...(lib.dir ? { dataDir: join(work, lib.dir) } : {}) });
  ({ browser, profile } = await openBrowser());
  // Notes the last change of the page and the calls to the program still unanswered.
  await browser.addInitScript(() => {
    const w = window as unknown as { __drawn: { last: number; pending: number } };
    w.__drawn = { last: 0, pending: 0 };
    new MutationObserver(() => { w.__drawn.last = performance.now(); })
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const fetch0 = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const call = String(input instanceof Request ? input.url : input).includes('/bridge/call');
      if (call) w.__drawn.pending++;
      const p = fetch0(input, init);
      if (call) p.finally(() => { w.__drawn.pending--; w.__drawn.last = performance.now(); }).catch(() => {});
      return p;
    };
  });
}, 3_600_000);

afterAll(async () => {
  await browser?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  for (const lib of libs) await lib.dovira?.stop();
  if (work && !keepData) rmSync(work, { recursive: true, force: true });
});

async function drawnAt(page: Page, selector: string): Promise<{ ms: number; elements: number }> {
  for (let i = 0; i < 1200; i++) {
    await page.waitForTimeout(100);
    const s = await page.evaluate((sel) => {
      const d = (window as unknown as { __drawn: { last: number; pending: number } }).__drawn;
      return { ...d, now: performance.now(), shown: document.querySelector(sel) !== null && document.querySelector('main .status-line[role="status"]') === null, elements: document.getElementsByTagName('*').length };
    }, selector);
    if (s.shown && s.pending === 0 && s.now - s.last >= 600) return { ms: s.last, elements: s.elements };
  }
  throw new Error(`${page.url()} never settled on ${selector}`);
}

async function load(lib: Lib, screen: (typeof screens)[number]) {
  const page = await browser.newPage();
  try {
    await page.goto(lib.dovira!.url.href.replace(/#.*$/, '') + screen.hash);
    return await drawnAt(page, screen.drawn);
  } finally {
    await page.close();
  }
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

test('screens drawn with a large library against an empty one', async () => {
  const times = new Map<string, number[]>();
  const elements = new Map<string, number>();
  for (let r = -1; r < rounds; r++) {
    for (const screen of screens) {
      const order = r % 2 === 0 ? libs : [...libs].reverse();
      for (const lib of order) {
        const got = await load(lib, screen);
        if (r < 0) continue;  // the page's files into the cache, untimed
        const key = `${screen.name}|${lib.name}`;
        times.set(key, [...(times.get(key) ?? []), got.ms]);
        elements.set(key, got.elements);
      }
    }
  }
  const head = `| screen | ${libs.map((l) => l.name).join(' | ')} | ${libs[2].name} / empty | ${libs[2].name} / 1 source | page elements (${libs.map((l) => l.name).join(' / ')}) |`;
  const lines = [head, `|${' --- |'.repeat(4 + libs.length)}`];
  for (const screen of screens) {
    const m = libs.map((l) => median(times.get(`${screen.name}|${l.name}`)!));
    const els = libs.map((l) => elements.get(`${screen.name}|${l.name}`)).join(' / ');
    lines.push(`| ${screen.name} | ${m.map((x) => `${x.toFixed(0)} ms`).join(' | ')} | ${(m[2] / m[0]).toFixed(2)} | ${(m[2] / m[1]).toFixed(2)} | ${els} |`);
  }
  console.log(`${rounds} rounds, load average ${(await import('node:os')).loadavg()[0].toFixed(1)}\n${lines.join('\n')}`);
}, 7_200_000);
