// Every palette in both schemes on the real program: what the learner types, in the answer field
// and in the cloze blanks, reads at least 4.5:1 against the field; the history map's empty days
// stand out from their panel, and its tip reads as text should. Colours are measured as the
// browser paints them (each computed colour drawn on a canvas, backgrounds composited up the tree).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'themes');
const palettes = ['klein', 'forest', 'riso', 'phosphor', 'aurora', 'bauhaus'];
const themes = palettes.flatMap((palette) => (['light', 'dark'] as const).map((mode) => ({ palette, mode })));
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
let sourceId = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-themes-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  // One sentence answered: the history holds a day with listening beside the empty ones.
  sourceId = (await importAndAnswer(page, makeMedia(media, ['We sat by the sea.', 'I want to go home.']), ['We sat by the sea.'])).sourceId;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// Stores the theme as the Appearance settings do and opens the route afresh with it.
async function openThemed(theme: { palette: string; mode: string }, hash: string) {
  await page.evaluate((v) => localStorage.setItem('dovira.theme.v2', JSON.stringify(v)), theme);
  await goTo(page, '/settings');
  await page.reload();
  await page.locator('.rail').waitFor();
  await goTo(page, hash);
  await expect.poll(() => page.evaluate(() => [document.documentElement.dataset.palette, document.documentElement.dataset.theme]))
    .toEqual([theme.palette, theme.mode]);
}

// The contrast of an element's foreground (its text colour, or `fill` for a drawing) against what
// lies under it; with `against`, against that element's background instead.
function contrast(selector: string, { fg = 'color', against }: { fg?: 'color' | 'fill'; against?: string } = {}) {
  return page.evaluate(({ selector, fg, against }) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const g = canvas.getContext('2d', { willReadFrequently: true })!;
    const rgba = (css: string): number[] => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = '#000';
      g.fillStyle = css;
      g.fillRect(0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top: number[], under: number[]) => under.map((v, i) => top[i] * top[3] + v * (1 - top[3]));
    const backdrop = (from: Element) => {
      const layers: number[][] = [];
      for (let n: Element | null = from; n; n = n.parentElement) {
        const b = rgba(getComputedStyle(n).backgroundColor);
        if (b[3] > 0) layers.push(b);
        if (b[3] >= 1) break;
      }
      return layers.reverse().reduce((acc, l) => over(l, acc), [255, 255, 255]);
    };
    const el = document.querySelector(selector);
    if (!el) throw new Error(`no ${selector}`);
    const style = getComputedStyle(el);
    const base = against ? backdrop(document.querySelector(against)!) : backdrop(el.parentElement!);
    const under = against ? base : fg === 'color' ? backdrop(el) : base;
    const front = over(rgba(fg === 'fill' ? style.fill : style.color), under);
    const lum = (c: number[]) => {
      const [r, gg, b] = c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * gg + 0.0722 * b;
    };
    const [a, b] = [lum(front), lum(under)];
    return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;
  }, { selector, fg, against });
}

describe('every theme', () => {
  test('the typed answer reads at least 4.5:1 in the answer field and in the cloze blanks', async () => {
    const measured: Record<string, { answer: number; blank: number }> = {};
    for (const theme of themes) {
      const name = `${theme.palette}-${theme.mode}`;
      await openThemed(theme, `/library/${sourceId}?panel=practice`);
      await page.locator('.practice-pane').waitFor();
      await page.getByRole('button', { name: 'Normal' }).click();
      const field = page.getByRole('textbox', { name: 'What did you hear?' });
      await field.fill('We sat by the');
      const answer = await contrast('.sentence-line .answer');
      await page.locator('.practice-pane').screenshot({ path: join(shots, `answer-${name}.png`) });
      await page.getByRole('button', { name: 'Easy' }).click();
      const blank = page.locator('input.slot-blank').first();
      await blank.fill('sat');
      measured[name] = { answer, blank: await contrast('input.slot-blank') };
      await page.locator('.practice-pane').screenshot({ path: join(shots, `cloze-${name}.png`) });
    }
    for (const [name, m] of Object.entries(measured)) {
      expect(m.answer, `${name} answer field`).toBeGreaterThanOrEqual(4.5);
      expect(m.blank, `${name} cloze blank`).toBeGreaterThanOrEqual(4.5);
    }
  });

  test('the history map: empty days stand out from their panel, and the day tip is readable', async () => {
    const measured: Record<string, { empty: number; tip: number }> = {};
    for (const theme of themes) {
      const name = `${theme.palette}-${theme.mode}`;
      await openThemed(theme, '/today');
      const empty = page.locator('.heat-cell:not(.heat-1):not(.heat-2):not(.heat-3):not(.heat-4)');
      await empty.first().waitFor();
      // The map reads today once focused; the overview may still be on its way at the first focus.
      await expect.poll(async () => {
        await page.locator('.heat-map').evaluate((e: HTMLElement) => e.blur());
        await page.locator('.heat-map').focus();
        return page.locator('.heat-tip').count();
      }).toBe(1);
      measured[name] = {
        empty: await contrast('.heat-cell:not(.heat-1):not(.heat-2):not(.heat-3):not(.heat-4)', { fg: 'fill', against: '.today-heat' }),
        tip: await contrast('.heat-tip'),
      };
      await page.locator('.today-heat').screenshot({ path: join(shots, `heat-${name}.png`) });
    }
    for (const [name, m] of Object.entries(measured)) {
      expect(m.empty, `${name} empty day`).toBeGreaterThanOrEqual(1.3);
      expect(m.tip, `${name} day tip`).toBeGreaterThanOrEqual(4.5);
    }
  });
});
