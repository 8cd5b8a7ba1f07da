// The Mistakes screen on the real program: mistakes made by graded answers show as habits and
// the wall, a card plays its word from the real player and stops by itself, and the ear test
// runs with a recorded speech voice (voices differ between machines).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, clickPressedUntilLetGo, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'mistakes');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-mistakes-'));
  dovira = await launchDovira();
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await stubVoice(page);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

// A recorded "en-US" voice: what it was asked to say lands in window.__spoken.
async function stubVoice(on: Page) {
  await on.addInitScript(() => {
    const w = window as unknown as { __spoken: string[] };
    w.__spoken = [];
    class Utterance {
      text: string;
      voice: unknown = null;
      lang = '';
      rate = 1;
      onerror: unknown = null;
      constructor(text: string) {
        this.text = text;
      }
    }
    Object.defineProperty(window, 'SpeechSynthesisUtterance', { value: Utterance, configurable: true });
    Object.defineProperty(window, 'speechSynthesis', {
      configurable: true,
      value: {
        getVoices: () => [{ lang: 'en-US', localService: true, name: 'Test voice' }],
        speak: (u: Utterance) => w.__spoken.push(u.text),
        cancel: () => {},
        addEventListener: () => {},
        removeEventListener: () => {},
      },
    });
  });
}

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const go = (hash: string) => goTo(page, hash);

describe('mistakes screen', () => {
  test('empty, then habits, the wall, a played word and the ear test', async () => {
    await go('/mistakes');
    await expect.poll(() => page.locator('.empty h2').textContent()).toBe('No mistakes recorded');

    const lines = ['We sat by the sea.', 'I want to go home.', 'The ship left port.', 'She sells sea shells.'];
    await importAndAnswer(page, makeMedia(media, lines),
      ['We sat by the see.', 'I want go home.', 'The sheep left port.', 'She sells see shells.']);
    await go('/today');
    await go('/mistakes');
    await page.locator('.wall-card').first().waitFor();

    const card = page.locator('.wall-card', { has: page.locator('.wall-word', { hasText: /^sea$/ }) });
    expect(await card.locator('.wall-heard').textContent()).toBe('heard: see');
    expect(await card.locator('.wall-dots').getAttribute('aria-label')).toBe('missed 2 times');
    expect(await card.locator('.wall-sentence u').textContent()).toBe('sea');
    const small = page.locator('.habit-small');
    expect(await small.locator('.habit-count').textContent()).toBe('1');
    expect(await small.locator('.habit-example').textContent()).toBe('nothing → to');
    // Homophones and the near-sound spelling slip both count as sounds that swap.
    expect(await page.locator('.habit-sounds .habit-count').textContent()).toBe('3');

    // The card plays its sentence on the real player and stops by itself at the end.
    const play = card.getByRole('button', { name: 'Play “sea” from the sentence' });
    await clickPressedUntilLetGo(play);

    // The ear test quizzes the sound-alike pair with the recorded voice.
    const ear = page.locator('section.ear');
    await ear.waitFor();
    await ear.getByRole('button', { name: 'Play a word' }).click();
    const spoken = await page.evaluate(() => (window as unknown as { __spoken: string[] }).__spoken.at(-1));
    expect(['ship', 'sheep']).toContain(spoken);
    await ear.getByRole('button', { name: spoken!, exact: true }).click();
    await expect.poll(() => ear.locator('.ear-line').textContent()).toBe(`Right. It was “${spoken}”.`);
    await page.screenshot({ path: join(shots, 'mistakes-1280.png') });
    // Four more rounds, the last one answered wrongly on purpose.
    for (let round = 2; round <= 5; round++) {
      // Each answer moves on a little over a second later.
      await expect.poll(() => ear.locator('.ear-bar').getAttribute('aria-label')).toMatch(new RegExp(`^Round ${round} of 5`));
      await ear.locator('.ear-play').click();
      const word = await page.evaluate(() => (window as unknown as { __spoken: string[] }).__spoken.at(-1));
      const choice = round === 5 ? (word === 'ship' ? 'sheep' : 'ship') : word!;
      await ear.getByRole('button', { name: choice, exact: true }).click();
    }
    await expect.poll(() => ear.locator('.ear-summary').textContent()).toContain('4 of 5. Your ear has these pairs now.');
    expect(await page.evaluate(() => (window as unknown as { __spoken: string[] }).__spoken.length)).toBe(5);

    // A habit narrows the wall and starts a drill of its sentences.
    await small.locator('.habit-toggle').click();
    await expect.poll(() => page.locator('.wall-showing').textContent()).toBe('Showing 1 of 3 words');
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'mistakes-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await small.getByRole('button', { name: /Drill 1 sentence/ }).click();
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('dovira.drill.v1'))).toContain('Small words vanish');
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/library\//);

    // In the workspace the drill shows its place; Leave ends it.
    const chip = page.locator('.drill-chip');
    await expect.poll(() => chip.locator('.badge').textContent()).toBe('Drill · 1 of 1');
    expect(await page.getByRole('tab', { name: 'Practice' }).getAttribute('aria-selected')).toBe('true');
    await page.screenshot({ path: join(shots, 'drill-1280.png') });
    await chip.getByRole('button', { name: 'Leave' }).click();
    await expect.poll(() => chip.count()).toBe(0);
    expect(await page.evaluate(() => sessionStorage.getItem('dovira.drill.v1'))).toBeNull();
  });

  test('without sound-alike pairs the screen keeps its habits and leaves the ear test out', async () => {
    const plain = await launchDovira();
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const dir = mkdtempSync(join(tmpdir(), 'dovira-mistakes-plain-'));
    try {
      await stubVoice(other);
      await other.goto(plain.url.href);
      await other.locator('.rail').waitFor();
      // Only a small word goes missing: a mistake, but no pair of words that sound alike.
      await importAndAnswer(other, makeMedia(dir, ['I want to go home.', 'We walked along the river.']),
        ['I want go home.', 'We walked along the river.']);
      await goTo(other, '/mistakes');
      await other.locator('.wall-card').first().waitFor();
      expect(await other.locator('.habit-small .habit-count').textContent()).toBe('1');
      // The voice is there; the pairs are not, so there is nothing to quiz.
      await other.waitForTimeout(2_000);
      expect(await other.locator('section.ear').count()).toBe(0);
      expect(await other.locator('.crash').count()).toBe(0);
    } finally {
      await other.close();
      await plain.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
