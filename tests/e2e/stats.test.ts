// The Stats screen on the real program: empty before any practice, then graded answers through
// the real practice service show up in the tiles, the keyboard-readable charts and the table.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'stats');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-stats-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash: string) => goTo(page, hash);

describe('stats screen', () => {
  test('empty before any practice, then tiles, charts by keyboard and the table', async () => {
    await go('/stats');
    await expect.poll(() => page.locator('.empty h2').textContent()).toBe('No practice yet');
    expect(await page.locator('.empty a[href="#/today"]').textContent()).toBe('Go to Today');
    expect(await page.locator('[role="radiogroup"]').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'empty-1280.png') });

    const lines = ['The ship left the harbour.', 'See you soon.', 'We walked along the river.'];
    const { segments } = await importAndAnswer(page, makeMedia(media, lines), [lines[0], 'See you moon.', lines[2]]);
    expect(segments).toHaveLength(3);
    await go('/today');
    await go('/stats');
    await page.locator('.stats-body').waitFor();
    const tile = (label: string) => page.locator('.stats-tile', { hasText: label }).locator('.stats-tile-value').textContent();
    expect(await tile('Sentences practised')).toBe('3');
    expect(await tile('Current streak')).toBe('1 day');
    expect(await tile('Practice time')).toBe('2 min');
    expect(await page.locator('input[name="stats-range"]:checked').getAttribute('value')).toBe('30');

    // With no day chosen, ArrowLeft reads the last day: today, with all three sentences new.
    const plot = page.getByRole('group', { name: 'Sentences per day' });
    await plot.focus();
    const scrolled = await page.evaluate(() => document.querySelector('.content')!.scrollTop);
    await page.keyboard.press('ArrowLeft');
    const tip = plot.getByRole('status');
    await expect.poll(() => tip.textContent()).toContain('3 sentences');
    expect(await tip.textContent()).toContain('0 review · 3 new');
    expect(await page.evaluate(() => document.querySelector('.content')!.scrollTop)).toBe(scrolled);
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => tip.textContent()).toContain('No practice');
    await page.screenshot({ path: join(shots, 'tip-1280.png') });

    const accuracy = page.getByRole('group', { name: 'First-try accuracy' });
    await accuracy.focus();
    await page.keyboard.press('End');
    await expect.poll(() => accuracy.getByRole('status').textContent()).toMatch(/\d+% first try/);

    await page.locator('.stats-table summary').click();
    const firstRow = page.locator('.stats-table tbody tr').first();
    expect(await firstRow.locator('td').first().textContent()).toBe('3');
    expect(await page.locator('.stats-table tbody tr').count()).toBe(30);

    await page.locator('label', { hasText: '7 days' }).click();
    await expect.poll(() => page.locator('.stats-table tbody tr').count()).toBe(7);
    expect(await page.locator('.stats-body').getAttribute('class')).toBe('stats-body');
    await page.locator('label', { hasText: '90 days' }).click();
    await expect.poll(() => page.locator('.stats-table tbody tr').count()).toBe(90);
    expect(await page.locator('.stats-table tbody tr').first().locator('td').first().textContent()).toBe('3');
    await page.locator('label', { hasText: '7 days' }).click();
    await expect.poll(() => page.locator('.stats-table tbody tr').count()).toBe(7);
    await page.screenshot({ path: join(shots, 'stats-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'stats-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
