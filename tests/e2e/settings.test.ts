// The Settings screen on the real program: the section list, a rebound shortcut that survives a
// reload, practice choices kept on this device, and the download tools as the real detector
// finds them on a PATH that holds ffmpeg but no yt-dlp.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'settings');
let dovira: Launched;
let profile: string;
let tools: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  tools = mkdtempSync(join(tmpdir(), 'dovira-tools-'));
  for (const name of ['ffmpeg', 'ffprobe']) symlinkSync(`/usr/bin/${name}`, join(tools, name));
  dovira = await launchDovira({ env: { PATH: tools } });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, tools]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash: string) => goTo(page, hash);

const current = () => page.locator('.settings-nav [aria-current="page"]').textContent();

describe('settings', () => {
  test('a rebound shortcut works after a reload and the old one no longer does', async () => {
    await go('/settings?section=keyboard');
    await expect.poll(current).toBe('Keyboard');
    const change = page.getByRole('button', { name: 'Change: Go to Statistics' });
    await change.click();
    await page.keyboard.press('Control+9');
    await expect.poll(() => change.getAttribute('aria-pressed')).toBe('false');
    await page.screenshot({ path: join(shots, 'keyboard-1280.png') });
    await page.reload();
    await page.locator('.rail').waitFor();
    await go('/today');
    await page.keyboard.press('Control+5');
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => location.hash)).toBe('#/today');
    await page.keyboard.press('Control+9');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/stats');
  });

  test('practice choices are kept on this device', async () => {
    await go('/settings?section=practice');
    await expect.poll(current).toBe('Practice');
    await page.getByRole('radio', { name: '2 times' }).check();
    await page.getByRole('radio', { name: '3 s' }).check();
    await page.getByRole('checkbox', { name: 'Grade each sentence myself' }).check();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('dovira.practice.v1') ?? '{}'));
    expect(stored).toMatchObject({ autoReplay: 2, replayGapMs: 3000, manualGrade: true });
    await page.reload();
    await page.locator('.settings').waitFor();
    expect(await page.getByRole('radio', { name: '2 times' }).isChecked()).toBe(true);
    await page.screenshot({ path: join(shots, 'practice-1280.png') });
  });

  test('download tools: ffmpeg ready, yt-dlp missing with the install line', async () => {
    await go('/settings?section=tools');
    const rows = page.locator('.tool-row');
    await expect.poll(() => rows.count()).toBe(2);
    const row = (name: string) => page.locator('.tool-row', { hasText: name });
    expect(await row('ffmpeg').locator('.badge').textContent()).toBe('Ready');
    expect(await row('yt-dlp').locator('.badge').textContent()).toBe('Not found');
    expect(await page.locator('.settings-card').textContent()).toContain('Install yt-dlp with your system');
    await page.screenshot({ path: join(shots, 'tools-1280.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'tools-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await go('/settings?section=nothing');
    await expect.poll(current).toBe('Appearance');
    await page.screenshot({ path: join(shots, 'appearance-1280.png') });
  });
});
