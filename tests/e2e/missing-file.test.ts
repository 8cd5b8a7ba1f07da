// A source whose media file is gone at a start: Tasks and the source's page name the file, and in
// a narrow window its long path wraps instead of pushing the page sideways.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'missing-file');
let browser: BrowserContext;
let profile: string;
let work: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-missing-file-'));
  ({ browser, profile } = await openBrowser({ width: 480, height: 720 }));
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// Whether the page scrolls sideways: something is wider than the window.
const scrollsSideways = (page: Page) => page.evaluate(() => {
  const wide = (el: Element) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden';
  return wide(document.scrollingElement!) || [...document.querySelectorAll('main, .main, .screen')].some(wide);
});

describe('a source whose file is gone', () => {
  test('Tasks and the source page name the file, wrapped to the window', async () => {
    const media = makeMedia(work, ['We sat by the sea.', 'I want to go home.']);
    // A data folder under a path of one long word, as folder names on a drive often are.
    const dataDir = join(work, 'Dovira_' + 'x'.repeat(120));
    mkdirSync(dataDir, { mode: 0o700 });
    let dovira = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let sourceId = '';
    try {
      await page.goto(dovira.url.href + '#/library');
      await page.locator('.rail').waitFor();
      ({ sourceId } = await importAndAnswer(page, media, [null, null]));
    } finally {
      await page.close();
      expect(await stopWithin(dovira, 60_000)).toBe(0);
    }

    // The imported audio is gone at the next start (its drive is not connected).
    const ingest = join(dataDir, 'ingest');
    const job = readdirSync(ingest).find((n) => statSync(join(ingest, n)).isDirectory())!;
    const audioName = readdirSync(join(ingest, job)).find((n) => /^audio\./.test(n) || /\.(m4a|ogg|opus|mp3|wav)$/.test(n))!;
    const audio = join(ingest, job, audioName);
    renameSync(audio, join(work, 'away'));
    dovira = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href + '#/tasks');
      const error = page.locator('.job-error', { hasText: 'is no longer there' });
      await error.waitFor();
      expect(await error.textContent()).toContain(audio);
      expect(await scrollsSideways(page)).toBe(false);
      await page.screenshot({ path: join(shots, 'tasks-480.png'), fullPage: true });

      await goTo(page, `/library/${sourceId}`);
      const reason = page.locator('.ws-failure-reason');
      await reason.waitFor();
      expect(await reason.textContent()).toContain(audio);
      expect(await scrollsSideways(page)).toBe(false);
      await page.screenshot({ path: join(shots, 'source-480.png'), fullPage: true });
    } finally {
      await page.close();
      expect(await stopWithin(dovira, 60_000)).toBe(0);
    }
  });
});
