// Today on a day one of whose sources cannot be played: its audio lies on a drive that stopped
// answering. The day's start lands on that source's sentence, which says why and moves on: the
// day's other sentences are reached with their answer field, Back to the day returns to Today, and
// once only the hung source's sentences are left it says so instead of going round them.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin, pageCall } from './launcher';
import { importAndAnswer, makeMedia } from './seed';
import { fuse, stallingDrive, type StallDrive } from './stalldrive';

const shots = join(buildDir, 'screenshots', 'today-stall');
let browser: BrowserContext;
let profile: string;
let work: string;
let drive: StallDrive | undefined;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-today-stall-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  await drive?.end();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const call = pageCall;

describe('today with a source whose drive stopped answering', () => {
  test.skipIf(!fuse)('the day moves past the sentences it cannot play, saying why', async () => {
    // The data folder keeps its media on the drive.
    drive = await stallingDrive(join(work, 'drive'));
    mkdirSync(join(drive.backing, 'ingest'));
    const dataDir = join(work, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    symlinkSync(join(drive.mount, 'ingest'), join(dataDir, 'ingest'));
    const dovira = await launchDovira({ dataDir });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href + '#/library');
      await page.locator('.rail').waitFor();
      const made = (name: string, lines: string[]) => {
        const dir = join(work, name);
        mkdirSync(dir);
        return makeMedia(dir, lines);
      };
      const one = await importAndAnswer(page, made('one', ['We sat by the sea.', 'I want to go home.']), [null, null]);
      const two = await importAndAnswer(page, made('two', ['The ship left port.', 'See you soon.']), [null, null]);

      await goTo(page, '/today');
      const start = page.locator('.today-start');
      await expect.poll(() => start.textContent()).toMatch(/^Start the day/);
      // Every look at the files of the source the day begins with hangs from now on.
      const plan = (await call(page, 'Today.Plan')) as { id: string };
      const first = (await call(page, 'Today.Next', plan.id)) as { segmentId: string };
      const [hung, other] = one.segments.some((s) => s.id === first.segmentId) ? [one, two] : [two, one];
      const jobs = (await call(page, 'Import.Jobs')) as { id: string; sourceId: string }[];
      const sources = (await call(page, 'Library.List')) as { id: string; title: string }[];
      const title = sources.find((s) => s.id === hung.sourceId)!.title;
      drive.stall([`@ingest/${jobs.find((j) => j.sourceId === hung.sourceId)!.id}/*`]);

      // The start lands on the hung source's sentence, which says why and offers the ways on.
      await start.click();
      const notice = page.locator('.ws-unplayable');
      await notice.waitFor();
      expect(await page.evaluate(() => location.hash)).toContain(`#/library/${hung.sourceId}?panel=practice`);
      expect(await notice.locator('h2').textContent()).toBe(`The audio of “${title}” could not be loaded`);
      expect(await notice.textContent()).toMatch(/The drive holding \/\S+ is not answering\./);
      expect(drive.stalled().length).toBeGreaterThan(0);
      await expect.poll(() => notice.textContent()).toContain('The day’s other sentences can still be practised.');
      const nextButton = notice.getByRole('button', { name: 'Next sentence' });
      await expect.poll(() => nextButton.evaluate((b) => b === document.activeElement)).toBe(true);
      await page.screenshot({ path: join(shots, 'unplayable-1280x800.png') });

      // Next sentence: the other source's sentence, to be answered.
      await nextButton.click();
      await expect.poll(() => page.evaluate(() => location.hash)).toContain(`#/library/${other.sourceId}?panel=practice`);
      await page.getByRole('textbox', { name: 'What did you hear?' }).waitFor();
      const seg = new URL(await page.evaluate(() => location.hash.slice(1)), 'http://x').searchParams.get('seg');
      expect(other.segments.map((s) => s.id)).toContain(seg);
      await page.screenshot({ path: join(shots, 'moved-on-1280x800.png') });

      // Back on Today the day starts there again; Back to the day returns to it.
      await goTo(page, '/today');
      await expect.poll(() => start.textContent()).toMatch(/^(Start the day|Carry on)/);
      // In a small window the notice's heading stays in view while the way on takes the focus.
      await page.setViewportSize({ width: 480, height: 360 });
      await start.click();
      await notice.waitFor();
      await expect.poll(() => nextButton.evaluate((b) => b === document.activeElement)).toBe(true);
      const seen = (el: Element) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
        return hit !== null && (hit === el || el.contains(hit));
      };
      expect(await notice.locator('h2').evaluate(seen)).toBe(true);
      await page.screenshot({ path: join(shots, 'unplayable-480x360.png') });
      await page.setViewportSize({ width: 1280, height: 800 });
      await notice.getByRole('button', { name: 'Back to the day' }).click();
      await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/today');
      await expect.poll(() => start.textContent()).toMatch(/^(Start the day|Carry on)/);
      await page.screenshot({ path: join(shots, 'today-after-1280x800.png') });

      // With the other source's sentences answered, only the hung source's are left: it says so,
      // and Back to the day is the way on.
      for (const s of other.segments) {
        await call(page, 'Practice.Submit', s.id, { mode: 'full', input: s.text, replays: 1, hintsUsed: 0, rate: 1, durationMs: 20_000 });
      }
      await goTo(page, '/library');
      await goTo(page, '/today');
      await expect.poll(() => start.textContent()).toMatch(/^Carry on/);
      await start.click();
      await notice.waitFor();
      // The notice looks past the source before it offers anything: no Next sentence to a day
      // that has nothing else.
      await expect.poll(() => notice.textContent()).toContain('Only sentences of this source are left today.');
      expect(await notice.textContent()).not.toContain('other sentences');
      expect(await nextButton.count()).toBe(0);
      const back = notice.getByRole('button', { name: 'Back to the day' });
      await expect.poll(() => back.evaluate((b) => b === document.activeElement)).toBe(true);
      expect(await page.evaluate(() => location.hash)).toContain(`#/library/${hung.sourceId}?panel=practice`);
      await page.screenshot({ path: join(shots, 'only-unplayable-left-1280x800.png') });
    } finally {
      await page.close();
      // The quit does not wait for the hung looks.
      expect(await stopWithin(dovira, 180_000)).toBe(0);
    }
  });
});
