// Two tabs of the page on the program's one player, each with its own place in its source: a tab
// shows only the play it started, its Space plays its own, leaving it stops nothing of the
// other's play, and a tab whose play the other took keeps its place and plays on from there.
// Where a look depends on the order of a tab's claim and the player's load, the load is held
// in the browser until the look is done.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page, Route } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, pageCall, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'two-tabs');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
const sources: string[] = [];

// Sources of about a minute, so that no play reaches its end while a test looks at it.
const lines = (name: string) => Array.from({ length: 40 }, (_, i) => `The ${name} tape says line ${i + 1}.`);

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-two-tabs-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  const start = new URL(dovira.url.href);
  start.hash = '/library';
  await page.goto(start.href);
  await page.locator('.rail').waitFor();
  for (const name of ['first', 'second']) {
    const dir = join(media, name);
    mkdirSync(dir);
    sources.push((await importAndAnswer(page, makeMedia(dir, lines(name)), [])).sourceId);
  }
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

interface State { sourceId: string; positionMs: number; playing: boolean }
const state = (on: Page) => pageCall(on, 'Player.State') as Promise<State>;

async function until(what: string, read: () => Promise<State>, ok: (s: State) => boolean): Promise<State> {
  let last = await read();
  for (const end = Date.now() + 120_000; !ok(last); last = await read()) {
    if (Date.now() > end) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return last;
}

async function newTab(hash: string): Promise<Page> {
  const tab = await browser.newPage();
  tab.setDefaultTimeout(120_000);
  const there = new URL(dovira.url.href);
  there.hash = hash;
  await tab.goto(there.href);
  await tab.locator('.rail').waitFor();
  return tab;
}

// Through the library, so that the source's page is made afresh.
async function openSource(on: Page, id: string) {
  await goTo(on, '/library');
  await goTo(on, `/library/${id}`);
  await on.locator('.ws-controls').waitFor();
  await expect.poll(() => on.evaluate(() => document.activeElement?.tagName)).toBe('H1');
}

// What the tab's play button offers ("Play" while it shows no play of its own), and its place.
const offers = (on: Page) => on.locator('.ws-play').getAttribute('aria-label');
const place = async (on: Page) => Number(await on.locator('.ws-seek').inputValue());

// Moves the tab's place well into its source with its slider (far from both ends, so that a play
// from the start stays short of it and a play from it stays short of the end while the test
// looks), and plays from there; answers the place once the player has moved past it.
async function playPartWay(on: Page): Promise<number> {
  await on.bringToFront();
  const slider = on.locator('.ws-seek');
  const box = (await slider.boundingBox())!;
  await on.mouse.click(box.x + box.width * 0.4, box.y + box.height / 2);
  const at = await place(on);
  expect(at).toBeGreaterThan(0);
  await on.locator('.ws-play').click();
  await until('playing on from the place', () => state(on), (s) => s.playing && s.positionMs > at);
  return at;
}

// Holds the tab's next Player.Load in the browser until `release` is called.
async function holdLoad(on: Page) {
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  let held: Promise<void> | null = null;
  const handler = (route: Route) => {
    if (held === null && (route.request().postData() ?? '').includes('"name":"Player.Load"')) {
      held = gate.then(() => route.continue());
      return held;
    }
    return route.continue();
  };
  await on.route('**/bridge/call', handler);
  return {
    sent: () => held !== null,
    async release() {
      open();
      await held;
      await on.unroute('**/bridge/call', handler);
    },
  };
}

describe('two tabs on one player', () => {
  test('on the same source: each shows and plays only its own, and leaving one stops nothing of the other\u2019s play', async () => {
    const [s1] = sources;
    const a = page;
    await openSource(a, s1);
    const b = await newTab('/library');
    try {
      await openSource(b, s1);
      const at = await playPartWay(b);
      // The play is the other tab's: this one shows none of it.
      expect(await offers(a)).toBe('Play');
      expect(await place(a)).toBe(0);
      expect(await offers(b)).toBe('Pause');

      // Space here plays this tab's own place, and the other stops showing its play.
      await a.bringToFront();
      await a.keyboard.press('Space');
      await until('this tab\u2019s own play', () => state(a), (s) => s.sourceId === s1 && s.playing && s.positionMs < at);
      await expect.poll(() => offers(a)).toBe('Pause');
      await expect.poll(() => offers(b)).toBe('Play');
      expect(await place(b)).toBeGreaterThanOrEqual(at);
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await b.setViewportSize({ width: w, height: h });
        await b.screenshot({ path: join(shots, `page-same-source-taken-${w}x${h}.png`) });
      }
      await b.setViewportSize({ width: 1280, height: 800 });

      // The other tab plays on from its own place.
      await b.bringToFront();
      await b.locator('.ws-play').click();
      await until('the other tab\u2019s place again', () => state(b), (s) => s.playing && s.positionMs >= at);
      await expect.poll(() => offers(a)).toBe('Play');

      // Leaving this tab's page: its leave sends no stop, and the other's play goes on.
      const sent: string[] = [];
      a.on('request', (r) => {
        const name = /"name":"([^"]+)"/.exec(r.postData() ?? '')?.[1];
        if (r.url().endsWith('/bridge/call') && name) sent.push(name);
      });
      await goTo(a, '/library');
      // The library asks for its list once the source's page is gone.
      await expect.poll(() => sent.includes('Library.List')).toBe(true);
      expect(sent).not.toContain('Player.Stop');
      expect(await state(b)).toMatchObject({ sourceId: s1, playing: true });
      await expect.poll(() => offers(b)).toBe('Pause');
      await b.locator('.ws-play').click();
      await until('paused', () => state(b), (s) => !s.playing);
    } finally {
      await b.close();
    }
  });

  // Each way a tab takes the player with another source while the other plays: the other keeps
  // its place through the load, and its next play starts there.
  const takes: [string, (on: Page, own: string) => Promise<void>][] = [
    ['Space', async (on) => {
      await on.bringToFront();
      await on.keyboard.press('Space');
    }],
    ['a sentence row', async (on) => {
      await on.locator('.transcript-play').nth(2).click();
    }],
    ['the practice pane', async (on) => {
      await on.locator('#ws-tab-practice').click();
    }],
    ['a session started from the palette', async (on) => {
      await goTo(on, '/today');
      await on.locator('.today-start').waitFor();
      await on.bringToFront();
      await on.keyboard.press('Control+K');
      await on.locator('.palette-input').waitFor();
      await on.keyboard.type('Start today');
      await expect.poll(() => on.locator('.palette-option[aria-selected="true"]').textContent()).toContain("Start today's session");
      await on.keyboard.press('Enter');
    }],
  ];

  test.each(takes)('a tab whose play %s of another tab took keeps its place', async (how, take) => {
    // The tab that takes the player opens the day's first source (the session's), the other
    // plays the other source.
    const plan = (await pageCall(page, 'Today.Plan')) as { id: string };
    const first = (await pageCall(page, 'Today.Next', plan.id)) as { segmentId: string };
    const items = (await pageCall(page, 'Today.Items', plan.id)) as { segmentId: string; sourceId: string }[];
    const own = items.find((i) => i.segmentId === first.segmentId)!.sourceId;
    const theirs = sources.find((s) => s !== own)!;
    const a = page;
    await goTo(a, '/library');
    await openSource(a, own);
    const b = await newTab('/library');
    try {
      await openSource(b, theirs);
      const at = await playPartWay(b);
      const load = await holdLoad(a);
      try {
        await take(a, own);
        await expect.poll(load.sent).toBe(true);
        // The claim reached the other tab before the player changed: it shows no play, at its place.
        await expect.poll(() => offers(b), { timeout: 30_000 }).toBe('Play');
        expect(await place(b)).toBeGreaterThanOrEqual(at);
      } finally {
        await load.release();
      }
      await until('this tab\u2019s source loaded', () => state(a), (s) => s.sourceId === own);
      expect(await place(b)).toBeGreaterThanOrEqual(at);
      if (how === 'Space') {
        for (const [w, h] of [[1280, 800], [480, 360]]) {
          await b.setViewportSize({ width: w, height: h });
          await b.screenshot({ path: join(shots, `page-place-kept-${w}x${h}.png`) });
        }
        await b.setViewportSize({ width: 1280, height: 800 });
      }
      await b.bringToFront();
      await b.locator('.ws-play').click();
      await until('the other tab on from its place', () => state(b), (s) => s.sourceId === theirs && s.playing && s.positionMs >= at);
      await b.locator('.ws-play').click();
      await until('paused', () => state(b), (s) => !s.playing);
    } finally {
      await b.close();
    }
  });
});
