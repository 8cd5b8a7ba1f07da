// A mistake drill walked through the page against the real program: started from a habit of
// the Mistakes screen, answered in the practice pane, across two sources, back to Mistakes.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'drill');
let dovira: Launched;
let profile: string;
let media: string[] = [];
let browser: BrowserContext;
let page: Page;
let sourceA = '';
let sourceB = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  media = [mkdtempSync(join(tmpdir(), 'dovira-drill-a-')), mkdtempSync(join(tmpdir(), 'dovira-drill-b-'))];
  // One small word left out in each source: one habit over two sources.
  sourceA = (await importAndAnswer(page, makeMedia(media[0], ['I want to go home.', 'We sat by the sea.']), ['I want go home.', null])).sourceId;
  sourceB = (await importAndAnswer(page, makeMedia(media[1], ['Birds fly south.', 'Put it on the table.']), [null, 'Put it on table.'])).sourceId;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, ...media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const sourceOf = () => page.evaluate(() => /^#\/library\/([^?]+)/.exec(location.hash)?.[1] ?? '');
const chip = () => page.locator('.drill-chip .badge').textContent();
const continueButton = () => page.locator('.practice-done .result-continue');
// The key acts once the sentence's layout has come, as its button does.
async function showAnswer() {
  await expect.poll(() => page.getByRole('button', { name: /^Show answer/ }).isEnabled()).toBe(true);
  await page.keyboard.press('Control+Shift+h');
}

describe('mistake drill', () => {
  test('runs across two sources in the practice pane and ends on Mistakes with its count', async () => {
    await goTo(page, '/mistakes');
    const small = page.locator('.habit-small');
    await expect.poll(() => small.locator('.habit-count').textContent()).toBe('2');
    await small.locator('.habit-toggle').click();
    await small.getByRole('button', { name: /Drill 2 sentences/ }).click();
    await expect.poll(sourceOf).not.toBe('');
    const first = await sourceOf();
    expect([sourceA, sourceB]).toContain(first);
    await expect.poll(chip).toBe('Drill · 1 of 2');
    await page.locator('.practice-pane').waitFor();

    // Showing the answer finishes the sentence; more of the drill is left, so Continue moves on.
    // Something typed is checked on the way: this sentence was practised.
    await page.getByRole('textbox', { name: 'What did you hear?' }).waitFor();
    await page.keyboard.type('something like it');
    await showAnswer();
    await page.locator('.practice-done').waitFor();
    await expect.poll(() => continueButton().textContent()).toContain('Next sentence');
    await page.screenshot({ path: join(shots, 'first-1280.png') });
    await page.keyboard.press('Enter');

    // The next sentence of the drill lives in the other source.
    await expect.poll(sourceOf).toBe(first === sourceA ? sourceB : sourceA);
    await expect.poll(chip).toBe('Drill · 2 of 2');
    await page.getByRole('textbox', { name: 'What did you hear?' }).waitFor();
    await showAnswer();
    await page.locator('.practice-done').waitFor();
    await expect.poll(() => continueButton().textContent()).toContain('Back to Mistakes');
    await page.screenshot({ path: join(shots, 'last-1280.png') });
    await page.keyboard.press('Enter');

    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/mistakes');
    // The second answer was only shown, with nothing typed: it was not practised.
    await page.getByText('Practised 1 sentence', { exact: true }).waitFor();
    expect(await page.evaluate(() => sessionStorage.getItem('dovira.drill.v1'))).toBeNull();
  });
});
