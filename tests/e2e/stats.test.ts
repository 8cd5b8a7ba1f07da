// The Stats screen on the real program: empty before any practice, then graded answers through
// the real practice service show up in the tiles, the keyboard-readable charts and the table.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, launchDovira, type Launched } from './launcher';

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
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'sine=frequency=300:duration=4', '-c:a', 'libmp3lame', '-y', join(media, 'talk.mp3')]);
  expect(made.status, String(made.stderr)).toBe(0);
  writeFileSync(join(media, 'talk.srt'),
    '1\n00:00:00,000 --> 00:00:01,000\nThe ship left the harbour.\n\n' +
    '2\n00:00:01,200 --> 00:00:02,500\nSee you soon.\n\n' +
    '3\n00:00:02,700 --> 00:00:03,800\nWe walked along the river.\n');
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
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function go(hash: string) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
}

// Imports the files and answers each sentence once, the second with a wrong word.
async function practise() {
  return page.evaluate(async ({ mp3, srt }) => {
    const call = async (name: string, ...args: unknown[]) => {
      const r = await fetch('/bridge/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args }),
      });
      const body = (await r.json()) as { result?: unknown; error?: string };
      if (body.error) throw new Error(`${name}: ${body.error}`);
      return body.result;
    };
    const events = new EventSource('/bridge/events');
    await new Promise((ok) => events.addEventListener('open', ok));
    const done = new Promise<void>((ok, fail) => {
      events.addEventListener('message', (e: MessageEvent<string>) => {
        const m = JSON.parse(e.data) as { name: string; payload: { state: string; error: string } };
        if (m.name !== 'ImportProgress') return;
        if (m.payload.state === 'done') ok();
        if (m.payload.state === 'failed') fail(new Error(m.payload.error));
      });
    });
    await call('Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 });
    await done;
    events.close();
    const [source] = (await call('Library.List')) as { id: string }[];
    const segments = (await call('Library.Segments', source.id)) as { id: string; text: string }[];
    const answers = segments.map((s, i) => (i === 1 ? s.text.replace('soon', 'moon') : s.text));
    for (let i = 0; i < segments.length; i++) {
      await call('Practice.Submit', segments[i].id, { mode: 'full', input: answers[i], replays: 1, hintsUsed: 0, rate: 1, durationMs: 40_000 });
    }
    return segments.length;
  }, { mp3: join(media, 'talk.mp3'), srt: join(media, 'talk.srt') });
}

describe('stats screen', () => {
  test('empty before any practice, then tiles, charts by keyboard and the table', async () => {
    await go('/stats');
    await expect.poll(() => page.locator('.empty h2').textContent()).toBe('No practice yet');
    expect(await page.locator('.empty a[href="#/today"]').textContent()).toBe('Go to Today');
    expect(await page.locator('[role="radiogroup"]').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'empty-1280.png') });

    const count = await practise();
    expect(count).toBe(3);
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
    await page.screenshot({ path: join(shots, 'stats-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'stats-480.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  }, 90_000);
});
