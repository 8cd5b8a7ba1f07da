// The page's frame on the real program, in a real browser, on an empty data folder: the rail
// and routes, the key map, the palette, themes kept across reloads with the window background
// the program saved, and screenshots of the frame to look at.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, launchDovira, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'frame');
let dovira: Launched;
let profile: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  dovira = await launchDovira();
  profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function go(hash: string) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
}

const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');
const focusedTag = () => page.evaluate(() => document.activeElement?.tagName ?? '');

describe('routes and the rail', () => {
  test('rail links and Mod+1…6 / Mod+, navigate; the heading takes focus and the title follows', async () => {
    await page.locator('.rail a[aria-label="Library"]').click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/library');
    expect(await page.title()).toBe('Library · Dovira');
    expect(await focusedTag()).toBe('H1');
    const keys: [string, string, string][] = [
      ['Control+1', '#/today', 'Today'],
      ['Control+2', '#/library', 'Library'],
      ['Control+3', '#/tasks', 'Tasks'],
      ['Control+4', '#/mistakes', 'Mistakes'],
      ['Control+5', '#/stats', 'Statistics'],
      ['Control+6', '#/words', 'Words'],
      ['Control+Comma', '#/settings', 'Settings'],
    ];
    for (const [key, hash, title] of keys) {
      await page.keyboard.press(key);
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(hash);
      await expect.poll(() => page.title()).toBe(`${title} · Dovira`);
      // A screen may add to its heading (the Mistakes count); the Library's reads "Tapes" and its count.
      expect(await focusedText()).toMatch(title === 'Library' ? /^Tapes\d*$/ : new RegExp('^' + title));
      expect(await page.locator('.nav-item[aria-current="page"]').getAttribute('aria-label')).toMatch(new RegExp('^' + title));
    }
  });

  test('at the window minimum the focused heading of every screen is in view, however far the last one was scrolled', async () => {
    await page.setViewportSize({ width: 480, height: 360 });
    const routes: [string, string][] = [
      ['Control+1', '#/today'], ['Control+2', '#/library'], ['Control+3', '#/tasks'], ['Control+4', '#/mistakes'],
      ['Control+5', '#/stats'], ['Control+6', '#/words'], ['Control+Comma', '#/settings'],
    ];
    const headingShown = () => page.evaluate(() => {
      const h = document.activeElement;
      const card = document.getElementById('main')!;
      if (!h || h.tagName !== 'H1') return false;
      const [a, b] = [h.getBoundingClientRect(), card.getBoundingClientRect()];
      return a.top >= b.top && a.bottom <= b.bottom;
    });
    try {
      for (const [fromKey, from] of routes) {
        for (const [key, to] of routes) {
          if (to === from) continue;
          await page.keyboard.press(fromKey);
          await expect.poll(() => page.evaluate(() => location.hash)).toBe(from);
          await expect.poll(focusedTag).toBe('H1');
          await page.evaluate(() => {
            const card = document.getElementById('main')!;
            card.scrollTop = card.scrollHeight;
          });
          await page.keyboard.press(key);
          await expect.poll(() => page.evaluate(() => location.hash)).toBe(to);
          await expect.poll(headingShown, `${from} → ${to}`).toBe(true);
        }
      }
      await page.screenshot({ path: join(shots, 'heading-after-scroll-480x360.png') });
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('an unknown address shows not-found; a practice id nobody holds is reported', async () => {
    await go('/nowhere');
    await expect.poll(() => page.locator('h1').textContent()).toBe('Page not found');
    expect(await page.locator('.empty a[href="#/today"]').textContent()).toBe('Go to Today');
    await go('/practice/nope');
    // The library is empty: nothing holds the sentence (or, with a stand-in library, its error text shows).
    await expect.poll(() => page.locator('[role="alert"]').first().textContent()).toMatch(/This sentence could not be found\.|error/);
    expect(await page.locator('.nav-item[aria-current="page"]').getAttribute('aria-label')).toBe('Library');
  });
});

describe('keyboard', () => {
  test('? opens the shortcuts dialog and Escape closes it', async () => {
    await go('/today');
    await page.locator('h1').waitFor();
    await page.keyboard.press('Shift+Slash');
    const dialog = page.locator('dialog.dialog[open]');
    await dialog.waitFor();
    expect(await dialog.locator('h2').textContent()).toBe('Keyboard shortcuts');
    expect(await dialog.locator('.shortcuts-group h3').allTextContents()).toEqual(
      ['Navigation', 'Help', 'Appearance', 'General', 'Watch', 'Today', 'Library', 'Practice', 'Result']);
    await page.screenshot({ path: join(shots, 'shortcuts-1280x800.png') });
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });

  test('Mod+K, "sett ai", Enter opens the AI settings; focus returns where it was', async () => {
    await go('/stats');
    await expect.poll(() => focusedText()).toBe('Statistics');
    await page.keyboard.press('Control+K');
    const input = page.locator('.palette-input');
    await input.waitFor();
    expect(await focusedTag()).toBe('INPUT');
    await page.keyboard.type('sett ai');
    await expect.poll(() => page.locator('.palette-option[aria-selected="true"]').textContent()).toBe('Settings: AI');
    await page.screenshot({ path: join(shots, 'palette-1280x800.png') });
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/settings?section=ai');
    await page.keyboard.press('Control+K');
    await input.waitFor();
    await page.keyboard.press('Control+K');
    await expect.poll(() => page.locator('dialog.palette[open]').count()).toBe(0);
  });

  test('keyboard only: the skip link, the rail and the appearance popover are reachable', async () => {
    await page.goto(dovira.url.href.replace(/#.*$/, '') + '#/today');
    await page.locator('h1').waitFor();
    // The screen puts the focus on its heading when it opens; from there a keyboard user goes back
    // over the rail to the skip link, the first stop of the page. A later focus of the screen's own
    // (once its figures arrive) only adds presses, so the walk goes on until it gets there.
    await expect.poll(() => focusedTag()).toBe('H1');
    const stops: string[] = [];
    while (stops.length < 40 && stops.at(-1) !== 'Skip to content') {
      await page.keyboard.press('Shift+Tab');
      stops.push(await focusedText());
    }
    expect(stops.at(-1)).toBe('Skip to content');
    // Nothing comes before it: one more step back leaves the page.
    await page.keyboard.press('Shift+Tab');
    expect(await focusedTag()).toMatch(/^(BODY|)$/);
    await page.keyboard.press('Tab');
    expect(await focusedText()).toBe('Skip to content');
    await page.keyboard.press('Enter');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('main');
    expect(await page.evaluate(() => location.hash)).toBe('#/today');
    await page.locator('.rail button[aria-label="Appearance"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('.appearance').waitFor();
    expect(await page.evaluate(() => document.activeElement?.classList.contains('theme-card'))).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.appearance').count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Appearance');
  });
});

// What the program keeps in its data folder for the next start: the last background it was sent.
function savedBackground(): string {
  const file = join(dovira.dataDir, 'window-background');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

describe('themes', () => {
  test('T, pick a palette, reload: kept, and the window background is saved with its colour', async () => {
    await go('/today');
    await page.locator('h1').waitFor();
    await page.keyboard.press('t');
    await page.locator('.appearance').waitFor();
    await page.screenshot({ path: join(shots, 'appearance-1280x800.png') });
    await page.locator('.theme-card', { hasText: 'Phosphor' }).click();
    await page.locator('.mode-option', { hasText: 'Match system' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.palette)).toBe('phosphor');
    await expect.poll(() => savedBackground()).toBe('light-dark(#050403, #050403)');
    await page.locator('.mode-option', { hasText: 'Light' }).click();
    await page.locator('.theme-card', { hasText: 'Klein' }).click();
    await expect.poll(() => savedBackground()).toBe('#00248a');
    await page.reload();
    await page.locator('.rail').waitFor();
    expect(await page.evaluate(() => [document.documentElement.dataset.palette, document.documentElement.dataset.theme])).toEqual(['klein', 'light']);
  });

  test('previews change the page, not the saved background', async () => {
    await page.keyboard.press('t');
    await page.locator('.appearance').waitFor();
    await page.locator('.theme-card', { hasText: 'Forest' }).hover();
    expect(await page.evaluate(() => document.documentElement.dataset.palette)).toBe('forest');
    await page.waitForTimeout(300);
    expect(savedBackground()).toBe('#00248a');
    await page.keyboard.press('Escape');
    expect(await page.evaluate(() => document.documentElement.dataset.palette)).toBe('klein');
  });

  test('screenshots: the frame in the six palettes, light and dark, and at the window minimum', async () => {
    await go('/library');
    await page.locator('h1').waitFor();
    for (const palette of ['klein', 'forest', 'riso', 'phosphor', 'aurora', 'bauhaus']) {
      for (const mode of ['light', 'dark']) {
        await page.evaluate(([p, m]) => {
          localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: p, mode: m }));
        }, [palette, mode]);
        await page.reload();
        await page.locator('.rail').waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(shots, `${palette}-${mode}-1280x800.png`) });
      }
    }
    await page.setViewportSize({ width: 480, height: 360 });
    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').waitFor();
    await page.screenshot({ path: join(shots, 'palette-480x360.png') });
    await page.keyboard.press('Escape');
    await page.screenshot({ path: join(shots, 'bauhaus-dark-480x360.png') });
    await page.keyboard.press('t');
    await page.locator('.appearance').waitFor();
    await page.screenshot({ path: join(shots, 'appearance-480x360.png') });
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
