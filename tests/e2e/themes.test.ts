// Every palette in both schemes on the real program: what the learner types, in the answer field
// and in the cloze blanks, reads at least 4.5:1 against the field, and so does every other text of
// the practice pane (the key hints on its buttons, the checked words in the slot row, the "slower"
// labels of the missed parts on the wave, the struck word of the result); the history map's empty
// days stand out from their panel, and its tip reads as text should. Colours are measured as the browser paints them (each computed colour drawn on a
// canvas, backgrounds and opacities composited up the tree).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, switchTheme, type Launched } from './launcher';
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
let freshId = '';

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-themes-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  // Measured is what stays on screen, not a frame of a fade.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  // One sentence answered: the history holds a day with listening beside the empty ones.
  sourceId = (await importAndAnswer(page, makeMedia(media, ['We sat by the sea.', 'I want to go home.']), ['We sat by the sea.'])).sourceId;
  // A tape never practised: its pane opens on its first sentence.
  const fresh = join(media, 'fresh');
  mkdirSync(fresh);
  freshId = (await importAndAnswer(page, makeMedia(fresh, ['Birds fly over the green hill.']), [null])).sourceId;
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
// lies under it, both as painted: every element up the tree lays its background under the pixel and
// applies its opacity. With `against`, the foreground is laid on that element's backdrop instead.
function contrast(selector: string, { fg = 'color', against, nth = 0 }: { fg?: 'color' | 'fill'; against?: string; nth?: number } = {}) {
  return page.evaluate(({ selector, fg, against, nth }) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const g = canvas.getContext('2d', { willReadFrequently: true })!;
    // Premultiplied RGBA of a CSS colour.
    const rgba = (css: string): number[] => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = '#000';
      g.fillStyle = css;
      g.fillRect(0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      const a = d[3] / 255;
      return [d[0] * a, d[1] * a, d[2] * a, a];
    };
    const over = (top: number[], under: number[]) => top.map((v, i) => v + under[i] * (1 - top[3]));
    const clear = [0, 0, 0, 0];
    const paint = (from: Element, top: number[]) => {
      let c = top;
      for (let n: Element | null = from; n; n = n.parentElement) {
        const s = getComputedStyle(n);
        c = over(c, rgba(s.backgroundColor)).map((v) => v * Number(s.opacity));
      }
      return over(c, [255, 255, 255, 1]);
    };
    const el = document.querySelectorAll(selector)[nth];
    if (!el) throw new Error(`no ${selector} [${nth}]`);
    const style = getComputedStyle(el);
    const colour = rgba(fg === 'fill' ? style.fill : style.color);
    let front: number[], under: number[];
    if (against) {
      under = paint(document.querySelector(against)!, clear);
      front = over(colour, under);
    } else {
      front = paint(el, colour);
      under = paint(el, clear);
    }
    const lum = (c: number[]) => {
      const [r, gg, b] = c.slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * gg + 0.0722 * b;
    };
    const [a, b] = [lum(front), lum(under)];
    return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;
  }, { selector, fg, against, nth });
}

// Shows the open page in a theme without a reload, by the palette's theme commands: the pane
// keeps its state, so one state of it is measured in every theme.
async function applyTheme(theme: { palette: string; mode: string }) {
  await switchTheme(page, { palette: theme.palette, mode: theme.mode as 'light' | 'dark' });
}

// The contrast of every element `selector` matches, each found by its place among them.
async function contrastOfAll(selector: string) {
  const n = await page.locator(selector).count();
  const out: number[] = [];
  for (let i = 0; i < n; i++) out.push(await contrast(selector, { nth: i }));
  return out;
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

  test('the key hints, the checked words of the slot row and the struck word read at least 4.5:1', async () => {
    await openThemed(themes[0], `/library/${freshId}?panel=practice`);
    await page.locator('.practice-pane').waitFor();
    await page.getByRole('button', { name: 'Normal' }).click();
    await page.getByRole('textbox', { name: 'What did you hear?' }).fill('Birds fly over the green mountain');
    const measured: Record<string, Record<string, number[]>> = {};
    const measure = async (state: string, parts: Record<string, string>, stage = false) => {
      for (const theme of themes) {
        const name = `${theme.palette}-${theme.mode}`;
        await applyTheme(theme);
        measured[name] ??= {};
        for (const [part, selector] of Object.entries(parts)) {
          const all = await contrastOfAll(selector);
          expect(all.length, `${state}: ${part}`).toBeGreaterThan(0);
          measured[name][part] = all;
        }
        await page.locator('.practice-pane').screenshot({ path: join(shots, `${state}-${name}.png`) });
        if (stage) await page.locator('.ws-stage').screenshot({ path: join(shots, `${state}-stage-${name}.png`) });
      }
    };

    // Before the check: the primary button with its "Enter", the quiet buttons and the stage's.
    await measure('typing', {
      'Check and its key': '.practice-actions .btn:not(.btn-quiet):enabled, .practice-actions .btn:not(.btn-quiet):enabled .key-hint',
      'quiet action keys': '.practice-actions .btn-quiet:enabled .key-hint',
      'stage keys': '.practice-controls .btn:enabled .key-hint',
    });
    // Checked with one word wrong: the right ones show in the slot row, the wrong one struck, and
    // the missed part on the wave carries its small "slower" label.
    await page.getByRole('button', { name: /^Check/ }).click();
    await page.locator('.word-slots .slot-wrong').waitFor();
    await measure('checked', {
      'checked words': '.word-slots .slot-correct',
      'struck word in the slot row': '.word-slots .slot-wrong s',
      'slower label on the wave': '.bracket-pill',
    }, true);
    // The answer shown: the result's struck word and its keys.
    await page.getByRole('button', { name: /^Show answer/ }).click();
    await page.locator('.diff-token del').first().waitFor();
    await measure('result', { 'struck word of the result': '.diff-token del', 'result keys': '.practice-done button:enabled .key-hint' });

    const low = Object.entries(measured).flatMap(([name, parts]) =>
      Object.entries(parts).flatMap(([part, all]) => all.filter((c) => c < 4.5).map((c) => `${name} ${part}: ${c}`)));
    expect(low).toEqual([]);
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
