// Quitting page mode while a read hangs (a file on a stalled drive), in a call or in an import's
// copy: SIGTERM still ends the program, the page's call hears that Dovira is closing, and the next
// start of the data folder opens with every answer given before and the import ready to retry.
// The test mode's "TestReads.*" make such a read hang for good, so only a quit that stops waiting
// for it can end.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { doviraBin, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

let browser: BrowserContext;
let profile: string;
let work: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  work = mkdtempSync(join(tmpdir(), 'dovira-quit-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// SIGTERM, then the exit code; 'hung' when the program had not ended after `limitMs` (it is then
// killed, so that the test ends). The limit only turns a hang into a failure.
async function stopWithin(dovira: Launched, limitMs: number): Promise<number | null | 'hung'> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<'hung'>((ok) => { timer = setTimeout(() => ok('hung'), limitMs); });
  const got = await Promise.race([dovira.stop(), limit]);
  clearTimeout(timer);
  if (got === 'hung') {
    process.kill(dovira.pid, 'SIGKILL');
    await dovira.stop();
  }
  return got;
}

// The page's own transport, for calls made inside the page.
async function call(page: Page, name: string, ...args: unknown[]) {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
}

describe('quitting page mode', () => {
  test('SIGTERM while a Player.Load hangs in a read ends the program, and the next start has every answer', async () => {
    const dataDir = join(work, 'data');
    const media = join(work, 'media');
    mkdirSync(dataDir, { mode: 0o700 });
    mkdirSync(media);
    const lines = ['The ships left the harbour.', 'We sat by the sea.', 'Birds fly south.'];

    const first = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let sourceId = '';
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      ({ sourceId } = await importAndAnswer(page, makeMedia(media, lines), ['The ships left the harbor.', 'We sat by the sea.', 'Birds fly.']));
      expect(await call(page, 'TestReads.Stall', sourceId)).toEqual({ result: null });
      // The load is left waiting in the page; the program is stopped while it hangs.
      await page.evaluate((id) => {
        (window as unknown as { load: Promise<unknown> }).load = fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'Player.Load', args: [id] }),
        }).then((r) => r.json(), (e: unknown) => ({ unreachable: String(e) }));
      }, sourceId);
      expect(await call(page, 'TestReads.WaitStalled')).toEqual({ result: true });

      expect(await stopWithin(first, 180_000)).toBe(0);
      expect(await page.evaluate(() => (window as unknown as { load: Promise<unknown> }).load))
        .toEqual({ error: 'bridge.unreachable: Dovira is closing' });
    } finally {
      await page.close();
      await first.stop();
    }

    // The data folder is free again, and what was answered before the quit is all there.
    const second = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
      const overview = await call(page, 'Stats.Overview', 7);
      expect((overview.result as { totals: { attempts: number } }).totals.attempts).toBe(3);
      expect((await call(page, 'Library.Get', sourceId)).error).toBeUndefined();
      // The player answers again: the source loads.
      expect((await call(page, 'Player.Load', sourceId)).error).toBeUndefined();
    } finally {
      await page.close();
      expect(await second.stop()).toBe(0);
    }
  });

  test('SIGTERM while an import copies a file whose read hangs ends the program; the next start offers to retry it', async () => {
    const dataDir = join(work, 'copy-data');
    const media = join(work, 'copy-media');
    mkdirSync(dataDir, { mode: 0o700 });
    mkdirSync(media);
    const { mp3, srt } = makeMedia(media, ['The ships left the harbour.']);

    const first = await launchDovira({ dataDir });
    let page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    let jobId = '';
    try {
      await page.goto(first.url.href);
      await page.locator('.rail').waitFor();
      expect(await call(page, 'TestReads.StallCopy', mp3)).toEqual({ result: null });
      const started = await call(page, 'Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 });
      expect(started.error).toBeUndefined();
      jobId = started.result as string;
      expect(await call(page, 'TestReads.WaitStalled')).toEqual({ result: true });
      expect(await stopWithin(first, 180_000)).toBe(0);
    } finally {
      await page.close();
      await first.stop();
    }

    const second = await launchDovira({ dataDir });
    page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    type Job = { id: string; state: string; retryable: boolean; error: string };
    const job = async () => ((await call(page, 'Import.Jobs')).result as Job[]).find((j) => j.id === jobId);
    try {
      await page.goto(second.url.href);
      await page.locator('.rail').waitFor();
      expect(await job()).toMatchObject({
        state: 'failed',
        retryable: true,
        error: 'fetch.failed: The import stopped because Dovira closed before it finished. Retry to go on from where it stopped.',
      });
      expect((await call(page, 'Import.Retry', jobId)).error).toBeUndefined();
      await expect.poll(async () => (await job())?.state).toBe('done');
    } finally {
      await page.close();
      expect(await second.stop()).toBe(0);
    }
  });
});
