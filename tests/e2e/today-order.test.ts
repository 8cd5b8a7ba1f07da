// Today against a library whose list is slow to come (hundreds of sources): the day is drawn
// from its plan while the list has not answered; the list is held in the browser, so no time
// is measured. And the words of Today and of a graded sentence at the window's usual widths:
// the link field's whole placeholder, and "Today" of the "Comes back" strip on one line.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page, Route } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'today-order');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
let sourceId = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-today-order-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  ({ sourceId } = await importAndAnswer(page, makeMedia(media, ['We sat by the sea.', 'I want to go home.', 'They walk home.']), []));
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// A tab on `hash` whose Library.List calls wait until `release`.
async function tabHoldingList(hash: string) {
  const tab = await browser.newPage();
  tab.setDefaultTimeout(120_000);
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  const held: Promise<void>[] = [];
  const handler = (route: Route) => {
    if (!(route.request().postData() ?? '').includes('"name":"Library.List"')) return route.continue();
    const done = gate.then(() => route.continue());
    held.push(done);
    return done;
  };
  await tab.route('**/bridge/call', handler);
  const there = new URL(dovira.url.href);
  there.hash = hash;
  await tab.goto(there.href);
  return {
    tab,
    held: () => held.length,
    async release() {
      open();
      await Promise.all(held);
      await tab.unroute('**/bridge/call', handler);
    },
  };
}

// The text width of the field's placeholder against the room the field leaves for it.
const room = (on: Page) =>
  on.locator('#import-url').evaluate((input: HTMLInputElement) => {
    const s = getComputedStyle(input);
    const g = document.createElement('canvas').getContext('2d')!;
    g.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const text = Math.ceil(g.measureText(input.placeholder).width);
    const box = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    return { text, box };
  });

describe('Today with the library\u2019s list on its way', () => {
  test('the day and its start are drawn before the list answers; the list then adds the sources to go on with', async () => {
    const { tab, held, release } = await tabHoldingList('/today');
    try {
      // Bounded: a screen that waits for the list never draws the day while it is held.
      await tab.locator('.today-start').waitFor({ timeout: 60_000 });
      expect(held()).toBeGreaterThan(0);
      expect(await tab.locator('.today-hl').textContent()).toMatch(/minute/i);
      expect(await tab.locator('.today-keep').count()).toBe(0);
      await tab.screenshot({ path: join(shots, 'page-today-list-held-1280x800.png') });
      await release();
      await tab.locator('.today-keep .keep-row').first().waitFor();
    } finally {
      await tab.close();
    }
  });
});

describe('words at the window\u2019s usual widths', () => {
  test.each([[1280, 800], [960, 720]])('Today\u2019s link field shows its whole placeholder at %ix%i', async (width, height) => {
    await page.setViewportSize({ width, height });
    try {
      await goTo(page, '/today');
      await page.locator('.today-start').waitFor();
      await page.locator('.today-side #import-url').waitFor();
      const r = await room(page);
      await page.locator('.today-side .add-source').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `page-today-${width}x${height}.png`) });
      expect(r.box, `at ${width}`).toBeGreaterThanOrEqual(r.text);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  // The pane is at its narrowest just above the width where it goes below the picture.
  test('"Today" of the Comes back strip stays on one line around the window\u2019s default width', async () => {
    await page.setViewportSize({ width: 960, height: 720 });
    try {
      await goTo(page, `/library/${sourceId}?panel=practice`);
      await page.locator('.practice-pane').waitFor();
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('What did you hear?');
      await page.keyboard.type('We sat by the sea');
      await page.keyboard.press('Enter');
      const today = page.locator('.comes-back-days .day.is-today');
      await today.waitFor();
      expect(await today.textContent()).toBe('Today');
      // The word's line boxes: one when it is not broken inside.
      const lines = () => today.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      const seen: Record<number, number> = {};
      for (const width of [960, 940, 920]) {
        await page.setViewportSize({ width, height: 720 });
        seen[width] = await lines();
        await page.locator('.comes-back').screenshot({ path: join(shots, `comes-back-${width}x720.png`) });
      }
      await page.setViewportSize({ width: 960, height: 720 });
      await page.screenshot({ path: join(shots, 'page-result-960x720.png') });
      expect(seen).toEqual({ 960: 1, 940: 1, 920: 1 });
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
