// The Library with 60 sources (six screens of cards at 1280x800; each imported through the
// program, about half a second apiece), imported through the program, in a real browser: only the cards
// near the view are drawn whole, while Tab, a card's menu and its dialog, the find bar and
// scrolling meet every card as they meet a drawn one.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchDovira, openBrowser, type Launched } from './launcher';
import { runFfmpeg } from './seed';

const count = 60;
const name = (i: number) => `Talk ${String(i).padStart(3, '0')}`;
let dovira: Launched;
let browser: BrowserContext;
let profile: string;
let work: string;
let page: Page;
let titles: string[];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'dovira-many-'));
  // One short tone, copied under each name: the sources differ by their file and transcript.
  const tone = join(work, 'tone.mp3');
  runFfmpeg('-f', 'lavfi', '-i', 'sine=frequency=300:duration=2', '-c:a', 'libmp3lame', tone);
  const files: [string, string][] = [];
  for (let i = 0; i < count; i++) {
    const mp3 = join(work, `${name(i)}.mp3`);
    const srt = join(work, `${name(i)}.srt`);
    runFfmpeg('-i', tone, '-metadata', `title=${name(i)}`, '-c', 'copy', mp3);
    writeFileSync(srt, `1\n00:00:00,000 --> 00:00:01,500\nSentence ${i} of the talk.\n`);
    files.push([mp3, srt]);
  }
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  // Each import in turn, through the program's own calls, waiting for its end.
  await page.evaluate(async (files) => {
    const call = async (name: string, ...args: unknown[]) => {
      const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
      const body = (await r.json()) as { result?: unknown; error?: string };
      if (body.error) throw new Error(`${name}: ${body.error}`);
      return body.result;
    };
    const events = new EventSource('/bridge/events');
    await new Promise((ok) => events.addEventListener('open', ok));
    const ended = new Map<string, string>();
    let wake = () => {};
    events.addEventListener('message', (e: MessageEvent<string>) => {
      const m = JSON.parse(e.data) as { name: string; payload: { id: string; state: string; error?: string } };
      if (m.name !== 'ImportProgress' || !['done', 'failed', 'cancelled'].includes(m.payload.state)) return;
      ended.set(m.payload.id, m.payload.state === 'done' ? '' : m.payload.error || m.payload.state);
      wake();
    });
    const jobs: string[] = [];
    for (const [mp3, srt] of files) jobs.push((await call('Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 })) as string);
    while (!jobs.every((j) => ended.has(j))) await new Promise<void>((ok) => (wake = ok));
    events.close();
    const bad = jobs.filter((j) => ended.get(j));
    if (bad.length) throw new Error(`imports failed: ${bad.map((j) => ended.get(j)).join('; ')}`);
  }, files);
  await page.goto(dovira.url.href.replace(/#.*$/, '') + '#/library');
  await page.locator('.source-card').nth(count - 1).waitFor({ state: 'attached' });
  titles = await page.locator('.source-card-title').allTextContents();
}, 1_200_000);

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// Whether card `i` is drawn whole, and where it stands in the content card's scroll.
const card = (i: number) => page.locator('.source-card').nth(i);
const isDrawn = (i: number) => card(i).evaluate((el) => el.querySelector('.source-card-cover') !== null);
const place = (i: number) => card(i).evaluate((el) => {
  const main = document.getElementById('main')!;
  return Math.round(el.getBoundingClientRect().top - main.getBoundingClientRect().top + main.scrollTop);
});
const inView = (i: number) => card(i).evaluate((el) => {
  const v = document.getElementById('main')!.getBoundingClientRect();
  const r = el.getBoundingClientRect();
  return r.bottom > v.top && r.top < v.bottom;
});
const focusedName = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '');

describe('a library of 60 sources', () => {
  test('every source is listed; cards far below the view wait for their picture and stand where they will stand drawn', async () => {
    expect(titles).toHaveLength(count);
    // A source is named after its file.
    expect([...titles].sort()).toEqual(Array.from({ length: count }, (_, i) => `${name(i)}.mp3`));
    expect(await isDrawn(0)).toBe(true);
    expect(await isDrawn(count - 1)).toBe(false);
    const before = await place(count - 1);
    await card(count - 1).scrollIntoViewIfNeeded();
    await expect.poll(() => isDrawn(count - 1)).toBe(true);
    expect(await place(count - 1)).toBe(before);
    // Scrolling back to the top finds the first cards as they were, drawn.
    await page.evaluate(() => document.getElementById('main')!.scrollTo(0, 0));
    expect(await isDrawn(0)).toBe(true);
    expect(await inView(0)).toBe(true);
  });

  test('Tab goes through every card link and menu in the list order, each scrolled into view and drawn', async () => {
    await page.reload();
    await card(0).locator('.source-card-link').focus();
    const seen: string[] = [await focusedName()];
    for (let k = 1; k < count * 2; k++) {
      await page.keyboard.press('Tab');
      seen.push(await focusedName());
    }
    expect(seen).toEqual(titles.flatMap((t) => [expect.stringMatching(new RegExp(`^${t},`)), `Actions for ${t}`]));
    expect(await inView(count - 1)).toBe(true);
    await expect.poll(() => isDrawn(count - 1)).toBe(true);
    // And back, a card far above drawn once it is reached.
    for (let k = 0; k < 2 * 30 - 1; k++) await page.keyboard.press('Shift+Tab');
    expect(await focusedName()).toMatch(new RegExp(`^${titles[count - 30]},`));
    expect(await inView(count - 30)).toBe(true);
  });

  test("a far card's menu opens whole, and the focus comes back to it from the menu and from its dialog", async () => {
    await page.reload();
    const far = count - 7;
    const menu = card(far).getByRole('button', { name: `Actions for ${titles[far]}` });
    await menu.focus();
    await page.keyboard.press('Enter');
    const remove = page.getByRole('menuitem', { name: 'Delete' });
    await remove.waitFor();
    // Nothing clips the pop-up: its item is what a click at its middle meets.
    expect(await remove.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
    })).toBe(true);
    await page.keyboard.press('Escape');
    expect(await focusedName()).toBe(`Actions for ${titles[far]}`);
    await page.keyboard.press('Enter');
    await remove.waitFor();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await focusedName()).toBe(`Actions for ${titles[far]}`);
    expect(await inView(far)).toBe(true);
  });

  test("a far card is its link and its menu's button alone; drawn, its menu's pop-up opens under its button", async () => {
    await page.reload();
    const far = count - 5;
    expect(await isDrawn(far)).toBe(false);
    expect(await card(far).evaluate((el) => [...el.querySelectorAll('*')].map((e) => e.tagName))).toEqual(['A', 'BUTTON']);
    const menu = card(far).getByRole('button', { name: `Actions for ${titles[far]}` });
    await menu.focus();
    await expect.poll(() => isDrawn(far)).toBe(true);
    await page.keyboard.press('Enter');
    const list = page.getByRole('menu', { name: `Actions for ${titles[far]}` });
    await list.waitFor();
    const [b, m, c] = await Promise.all([menu, list, card(far)].map((l) => l.evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect)));
    // Just under the button, its right edge on the button's, inside the card's width.
    expect(m.top - b.bottom).toBeGreaterThanOrEqual(0);
    expect(m.top - b.bottom).toBeLessThanOrEqual(8);
    expect(Math.abs(m.right - b.right)).toBeLessThanOrEqual(1);
    expect(m.right).toBeLessThanOrEqual(c.right);
    await page.keyboard.press('Escape');
    expect(await focusedName()).toBe(`Actions for ${titles[far]}`);
  });

  test("the page's search finds a far card's title before it was drawn", async () => {
    await page.reload();
    const far = count - 3;
    expect(await isDrawn(far)).toBe(false);
    const found = await page.evaluate((title) => {
      getSelection()!.removeAllRanges();
      const ok = (window as unknown as { find: (s: string) => boolean }).find(title);
      return ok ? getSelection()!.anchorNode?.parentElement?.closest('.source-card')?.querySelector('.source-card-title')?.textContent : null;
    }, titles[far]);
    expect(found).toBe(titles[far]);
  });
});
