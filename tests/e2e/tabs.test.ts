// Two tabs of the page share the program's one player: each plays the source it shows, and a tab
// whose source the other deleted says that it is gone instead of playing the other's. Today reads
// the program's date. Screenshots at the window's largest and smallest size.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'tabs');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
const sources: string[] = [];

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-tabs-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  for (const [i, lines] of [['The first tape speaks.', 'It has two lines.'], ['The second tape answers.', 'It has two as well.']].entries()) {
    const dir = join(media, String(i));
    mkdirSync(dir);
    sources.push((await importAndAnswer(page, makeMedia(dir, lines), [])).sourceId);
  }
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

function call<T>(on: Page, name: string, ...args: unknown[]): Promise<T> {
  return on.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    const body = (await r.json()) as { result?: unknown; error?: string };
    if (body.error) throw new Error(`${name}: ${body.error}`);
    return body.result;
  }, { name, args }) as Promise<T>;
}

interface State { sourceId: string; playing: boolean }

async function openSource(on: Page, id: string) {
  await goTo(on, '/library');
  await goTo(on, `/library/${id}`);
  await on.locator('.ws-controls').waitFor();
  // The heading has the focus: Space is the page's play key, not a field's.
  await expect.poll(() => on.evaluate(() => document.activeElement?.tagName)).toBe('H1');
}

describe('two tabs, one player', () => {
  test('each tab plays the source it shows; a tab whose source the other deleted says it is gone', async () => {
    const [m2, m3] = sources;
    const a = page;
    await openSource(a, m2);
    const b = await browser.newPage();
    b.setDefaultTimeout(120_000);
    try {
      const there = new URL(dovira.url.href);
      there.hash = `/library/${m3}`;
      await b.goto(there.href);
      await b.locator('.ws-controls').waitFor();
      await expect.poll(() => call<State>(a, 'Player.State').then((s) => s.sourceId)).toBe(m3);

      await a.bringToFront();
      await a.keyboard.press('Space');
      await expect.poll(() => call<State>(a, 'Player.State')).toMatchObject({ sourceId: m2, playing: true });
      await a.keyboard.press('Space');
      await expect.poll(() => call<State>(a, 'Player.State').then((s) => s.playing)).toBe(false);

      await b.bringToFront();
      await b.keyboard.press('Space');
      await expect.poll(() => call<State>(b, 'Player.State')).toMatchObject({ sourceId: m3, playing: true });
      await b.keyboard.press('Space');
      await expect.poll(() => call<State>(b, 'Player.State').then((s) => s.playing)).toBe(false);

      // Deleted from the other tab: Space in the first says that its source is gone.
      await call(b, 'Library.Delete', m2);
      await a.bringToFront();
      await a.keyboard.press('Space');
      await a.getByText('This source is not in the library.').waitFor();
      const s = await call<State>(a, 'Player.State');
      expect(s.sourceId === m3 && s.playing).toBe(false);
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await a.setViewportSize({ width: w, height: h });
        await a.screenshot({ path: join(shots, `page-deleted-elsewhere-${w}x${h}.png`) });
      }
      await a.setViewportSize({ width: 1280, height: 800 });
    } finally {
      await b.close();
    }
  });

  test('a missed word played in another tab: Space in the first plays its own source again', async () => {
    const dir = join(media, 'missed');
    mkdirSync(dir);
    const missed = await importAndAnswer(page, makeMedia(dir, ['A third tape plays here.', 'It ends there.']), ['A third tap plays here.', null]);
    const a = page;
    await openSource(a, sources[1]);
    const b = await browser.newPage();
    b.setDefaultTimeout(120_000);
    try {
      const there = new URL(dovira.url.href);
      there.hash = '/mistakes';
      await b.goto(there.href);
      const play = b.getByRole('button', { name: 'Play \u201ctape\u201d from the sentence' });
      await play.focus();
      await b.keyboard.press('Enter');
      await expect.poll(() => call<State>(b, 'Player.State').then((s) => s.sourceId)).toBe(missed.sourceId);

      await a.bringToFront();
      await a.keyboard.press('Space');
      await expect.poll(() => call<State>(a, 'Player.State')).toMatchObject({ sourceId: sources[1], playing: true });
      // The word's play is over: its button is no longer pressed.
      await expect.poll(() => play.getAttribute('aria-pressed')).toBe('false');
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await a.setViewportSize({ width: w, height: h });
        await a.screenshot({ path: join(shots, `page-own-source-again-${w}x${h}.png`) });
      }
      await a.setViewportSize({ width: 1280, height: 800 });
      await a.keyboard.press('Space');
      await expect.poll(() => call<State>(a, 'Player.State').then((s) => s.playing)).toBe(false);
    } finally {
      await b.close();
    }
  });

  test('Today in the page at both sizes: the program\u2019s date over the day', async () => {
    await goTo(page, '/today');
    await page.locator('.today-start').waitFor();
    const plan = await call<{ day: string }>(page, 'Today.Plan');
    const [y, m, d] = plan.day.split('-').map(Number);
    const want = new Date(y, m - 1, d).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' }).replace(/,/g, '').toUpperCase();
    expect(await page.locator('.today-date').textContent()).toContain(want);
    for (const [w, h] of [[1280, 800], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: join(shots, `page-today-${w}x${h}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
