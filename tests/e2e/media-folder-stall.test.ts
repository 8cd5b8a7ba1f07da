// The media folder on a drive that stops answering, as the user meets it in the page: with the
// drive's writes hung, an import of a file is refused and a deletion in the Library is done with
// its files left for a later start, each naming the drive, while Statistics and the practice of a
// sentence go on (the hung writes hold no lock the other calls need); both hold at the next start;
// a start whose one import folder does not answer still opens, listing the Library; and a start
// whose media folder itself does not answer serves all the same, naming it, and plays once the
// drive answers, with no new start.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin, type Launched, pageCall } from './launcher';
import { importAndAnswer, makeMedia } from './seed';
import { fuse, stallingDrive, type StallDrive } from './stalldrive';
import { virtualDisplay } from './display';

const shots = join(buildDir, 'screenshots', 'media-folder-stall');
const lines = ['We sat by the sea.', 'I want to go home.'];
let browser: BrowserContext;
let profile: string;
let work: string;
let drive: StallDrive | undefined;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-media-folder-stall-'));
  ({ browser, profile } = await openBrowser());
});

const moreDrives: StallDrive[] = [];

afterAll(async () => {
  await browser?.close();
  await drive?.end();
  for (const d of moreDrives) await d.end();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const call = pageCall;

// A start that never serves fails here instead of running into the test's own limit; the limit
// only turns a hang into a failure.
async function launchWithin(dataDir: string, limitMs: number, window?: { display: string }): Promise<Launched> {
  let pid = 0;
  let timer: NodeJS.Timeout | undefined;
  const launching = launchDovira({ dataDir, ...(window ? { window } : {}), onSpawn: (s) => { pid = s.pid; } });
  const limit = new Promise<'hung'>((ok) => { timer = setTimeout(() => ok('hung'), limitMs); });
  const got = await Promise.race([launching, limit]);
  clearTimeout(timer);
  if (got === 'hung') {
    if (pid) process.kill(pid, 'SIGKILL');
    await launching.catch(() => undefined);
    throw new Error(`the program did not serve within ${limitMs} ms`);
  }
  return got;
}

interface Seeded { dataDir: string; sourceId: string; jobId: string; segments: { id: string; text: string }[] }
let seeding: Promise<Seeded> | undefined;

// A data folder whose media folder lies on the drive, with one imported source of two sentences,
// made once, while the drive answers; the program is stopped again.
function seeded(): Promise<Seeded> {
  seeding ??= (async () => {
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
      const dir = join(work, 'first');
      mkdirSync(dir);
      const { sourceId, segments } = await importAndAnswer(page, makeMedia(dir, lines), [null, null]);
      const jobs = (await call(page, 'Import.Jobs')) as { id: string; sourceId: string }[];
      const jobId = jobs.find((j) => j.sourceId === sourceId)!.id;
      expect(existsSync(join(drive.backing, 'ingest', jobId, 'job.json'))).toBe(true);
      return { dataDir, sourceId, jobId, segments };
    } finally {
      await page.close();
      expect(await stopWithin(dovira, 180_000)).toBe(0);
    }
  })();
  return seeding;
}

// The writes the drive holds now or held, "write <path>" as stallfs.py names them.
const hungWrites = () => drive!.stalled().filter((l) => l.startsWith('write '));

describe('the media folder on a drive that stops answering', () => {
  test.skipIf(!fuse)('with its writes hung, an import is refused by name and a deletion is done with its files left for later, while Statistics and practice answer; both hold after a restart', async () => {
    const { dataDir, sourceId, segments } = await seeded();
    const dovira = await launchDovira({ dataDir });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    const errors = page.locator('.toast-error');
    const infos = page.locator('.toast-info');
    const notAnswering = /The drive holding \/\S+ is not answering/;
    let goneJob = '';
    try {
      await page.goto(dovira.url.href + '#/library');
      await page.locator('.rail').waitFor();
      await page.locator('.source-card').first().waitFor();
      // A second source, to delete while the drive holds its writes.
      const second = join(work, 'second');
      mkdirSync(second);
      const gone = await importAndAnswer(page, makeMedia(second, ['The ship left port.', 'See you soon.']), [null, null]);
      const jobs = (await call(page, 'Import.Jobs')) as { id: string; sourceId: string }[];
      goneJob = jobs.find((j) => j.sourceId === gone.sourceId)!.id;
      await goTo(page, '/stats');
      await goTo(page, '/library');
      await expect.poll(() => page.locator('.source-card').count()).toBe(2);
      const third = join(work, 'third');
      mkdirSync(third);
      const media = makeMedia(third, ['We met at noon.', 'It rained all day.']);

      // From now on every change under the media folder hangs; looks and reads still answer.
      drive!.stall(['>ingest/*']);

      // A sentence of the first source is answered and checked.
      await goTo(page, `/library/${sourceId}?panel=practice`);
      await page.locator('.practice-pane').waitFor();
      const field = page.getByRole('textbox', { name: 'What did you hear?' });
      await field.waitFor();
      await field.fill(segments[0].text.replace(/\.$/, ''));
      await field.press('Enter');
      await page.locator('.practice-done').waitFor();
      expect(await page.locator('.practice-done').textContent()).toContain('First try: 100%');

      // The deletion of the second source, confirmed: what decides it is kept beside the database,
      // so it is done; its first removal hangs, and it says that its files go at a later start,
      // naming one on the drive. Statistics is drawn meanwhile.
      await goTo(page, '/library');
      const card = page.locator('.source-card', { has: page.locator(`a.source-card-link[href*="${gone.sourceId}"]`) });
      await card.getByRole('button', { name: /^Actions for/ }).click();
      await page.getByRole('menuitem', { name: 'Delete' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete source' }).click();
      await expect.poll(() => hungWrites().length).toBeGreaterThan(0);
      await goTo(page, '/stats');
      await page.locator('.stats-body').waitFor();
      expect(await page.getByText('Loading…').count()).toBe(0);
      await goTo(page, '/library');
      await expect.poll(() => infos.filter({ hasText: 'Source deleted.' }).count()).toBe(1);
      expect(await infos.filter({ hasText: 'Source deleted.' }).textContent()).toContain(join(drive!.mount, 'ingest', goneJob));
      await expect.poll(() => page.locator('.source-card').count()).toBe(1);
      await page.screenshot({ path: join(shots, 'deletion-later-1280x800.png'), animations: 'disabled' });
      // Its word stays until read; the user closes it.
      await infos.filter({ hasText: 'Source deleted.' }).getByRole('button', { name: 'Dismiss' }).click();
      await expect.poll(() => infos.filter({ hasText: 'Source deleted.' }).count()).toBe(0);

      // An import of another file, by the file dialog: its job folder cannot be made.
      await call(page, 'TestDialogs.QueueOpen', [media.mp3, media.srt]);
      await page.getByRole('button', { name: 'Choose files…' }).click();
      await page.getByText('Audio: talk.mp3').waitFor();
      await page.getByRole('button', { name: 'Import files' }).click();
      await expect.poll(() => errors.count()).toBe(1);
      expect(await errors.first().locator('.toast-text').textContent()).toMatch(notAnswering);
      await page.screenshot({ path: join(shots, 'import-refused-1280x800.png'), animations: 'disabled' });
      // Only changes hung.
      expect(drive!.stalled().every((l) => l.startsWith('write '))).toBe(true);
    } finally {
      await page.close();
      // The drive answers again; the quit waits for none of the hung writes.
      drive!.stall([]);
      expect(await stopWithin(dovira, 180_000)).toBe(0);
    }

    // The next start keeps the first source with its answer; the deleted one stays deleted and its
    // folder goes now that the drive answers; the refused import left nothing behind.
    const again = await launchWithin(dataDir, 180_000);
    const next = await browser.newPage();
    next.setDefaultTimeout(120_000);
    try {
      await next.goto(again.url.href + '#/library');
      await next.locator('.rail').waitFor();
      await expect.poll(() => next.locator('.source-card').count()).toBe(1);
      const listed = (await call(next, 'Library.List')) as { id: string }[];
      expect(listed.map((s) => s.id)).toEqual([sourceId]);
      expect(((await call(next, 'Import.Jobs')) as unknown[]).length).toBe(1);
      await expect.poll(() => existsSync(join(drive!.backing, 'ingest', goneJob))).toBe(false);
      await goTo(next, '/stats');
      await next.locator('.stats-body').waitFor();
      expect(await next.locator('.stats-tile', { hasText: 'Sentences practised' }).locator('.stats-tile-value').textContent()).toBe('1');
    } finally {
      await next.close();
      expect(await stopWithin(again, 180_000)).toBe(0);
    }
  });

  test.skipIf(!fuse)('a start whose one import folder does not answer opens and lists the Library', async () => {
    const { dataDir, jobId } = await seeded();
    drive!.stall([`@ingest/${jobId}`, `@ingest/${jobId}/*`]);
    const dovira = await launchWithin(dataDir, 180_000);
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    try {
      await page.goto(dovira.url.href + '#/library');
      await page.locator('.rail').waitFor();
      await expect.poll(() => page.locator('.source-card-title').allTextContents()).toEqual(['talk.mp3']);
      // The start met the hung folder, and went on past it.
      expect(drive!.stalled().some((l) => l.includes(`ingest/${jobId}`))).toBe(true);
      await page.screenshot({ path: join(shots, 'start-past-hung-folder-1280x800.png') });
    } finally {
      await page.close();
      expect(await stopWithin(dovira, 180_000)).toBe(0);
      drive!.stall([]);
    }
  });

  // "ingest" links to a folder of a drive whose every look hangs, or to the drive's own root,
  // which hangs; in page mode and in the window. The start serves its address (or shows its
  // window) all the same and names the folder; once the drive answers, the source made before
  // loads and plays without a new start.
  const cases = [
    { name: 'page: a link to a folder of a hung drive', atRoot: false, window: false },
    { name: 'page: a link to the hung root of a drive', atRoot: true, window: false },
    { name: 'window: a link to the hung root of a drive', atRoot: true, window: true },
  ];
  for (const c of cases) {
    test.skipIf(!fuse)(`${c.name}: the start serves, names the media folder, and plays once the drive answers`, async () => {
      const here = await stallingDrive(join(work, `root-${cases.indexOf(c)}`));
      moreDrives.push(here);
      const folder = c.atRoot ? here.mount : join(here.mount, 'ingest');
      if (!c.atRoot) mkdirSync(join(here.backing, 'ingest'));
      const dataDir = join(work, `data-root-${cases.indexOf(c)}`);
      mkdirSync(dataDir, { mode: 0o700 });
      symlinkSync(folder, join(dataDir, 'ingest'));
      let sourceId = '';
      {
        const first = await launchDovira({ dataDir });
        const page = await browser.newPage();
        page.setDefaultTimeout(120_000);
        try {
          await page.goto(first.url.href + '#/library');
          await page.locator('.rail').waitFor();
          const dir = join(work, `media-root-${cases.indexOf(c)}`);
          mkdirSync(dir);
          ({ sourceId } = await importAndAnswer(page, makeMedia(dir, lines), [null, null]));
        } finally {
          await page.close();
          expect(await stopWithin(first, 180_000)).toBe(0);
        }
      }
      // Every look at the folder hangs until the drive answers again, the waiting ones too.
      here.stall([c.atRoot ? '?' : '?ingest']);
      const x = c.window ? await virtualDisplay() : null;
      try {
        const dovira = await launchWithin(dataDir, 180_000, x ? { display: x.display } : undefined);
        try {
          expect(dovira.output()).toContain(`the media folder ${folder} is not answering`);
          expect(here.stalled().length).toBeGreaterThan(0);
          if (!c.window) {
            const page = await browser.newPage();
            page.setDefaultTimeout(120_000);
            try {
              await page.goto(dovira.url.href + '#/library');
              await page.locator('.rail').waitFor();
              await expect.poll(() => page.locator('.source-card-title').allTextContents()).toEqual(['talk.mp3']);
              await page.screenshot({ path: join(shots, `media-folder-hung-${cases.indexOf(c)}-1280x800.png`) });
              // The drive answers again: the source's audio loads, with no new start.
              here.stall([]);
              await expect.poll(async () => {
                try {
                  await call(page, 'Player.Load', sourceId);
                  return 'loaded';
                } catch (e) {
                  return String(e);
                }
              }).toBe('loaded');
            } finally {
              await page.close();
            }
          }
        } finally {
          here.stall([]);
          expect(await stopWithin(dovira, 180_000)).toBe(0);
        }
      } finally {
        x?.end();
      }
    });
  }
});
