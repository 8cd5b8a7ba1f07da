// The Today screen on the real program: the first-run lede, then a real plan over an imported
// source with its headline, budget, tape and history, and Space starting the day's session.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'today');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-today-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  // The first visit of Today makes the day's plan; the library is filled before that.
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash: string) => goTo(page, hash);

describe('today', () => {
  test('the day\u2019s plan over an imported source, and Space starts the session', async () => {
    const lines = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'See you soon.'];
    await importAndAnswer(page, makeMedia(media, lines), [null, null, null, null]);
    await go('/today');
    expect(await page.locator('.today-date').textContent()).toMatch(/^[A-Z]+DAY \d{1,2} [A-Z]+$/);
    const head = page.locator('h1.today-hl');
    await expect.poll(() => head.textContent()).toMatch(/minutes?of listening today\.$/);
    expect(await page.locator('.today-lede').textContent()).toMatch(/new/);
    expect(await page.getByRole('radiogroup', { name: 'Time today' }).locator('input:checked').count()).toBe(1);
    await page.locator('.tape-strip').waitFor();
    expect(await page.locator('.tape-strip .tick').count()).toBeGreaterThan(0);

    // The history map reads today when focused.
    await page.locator('.heat-map').focus();
    await expect.poll(() => page.locator('.heat-tip').textContent()).toBe('today · not yet');
    await page.screenshot({ path: join(shots, 'start-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'start-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await head.focus();
    await page.keyboard.press('Space');
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/library\/[^?]+\?panel=practice&seg=[^&]+&session=/);
  }, 120_000);

  test('a first run without sources asks for one', async () => {
    const fresh = await launchDovira();
    const other = await browser.newPage();
    try {
      await other.goto(fresh.url.href);
      await expect.poll(() => other.locator('.today-lede').textContent()).toContain('Add your first source to start');
      expect(await other.locator('h1').textContent()).toBe('Today');
      await other.screenshot({ path: join(shots, 'first-run-1280.png') });
    } finally {
      await other.close();
      await fresh.stop();
    }
  }, 60_000);
});
