// The media folder on a drive that stops answering, as the user meets it in the page: with the
// drive's writes hung, an import of a file and a deletion in the Library each end with a message
// that names the drive, while Statistics and the practice of a sentence go on (the hung writes
// hold no lock the other calls need); the refused deletion is not carried out at the next start;
// and a start whose one import folder does not answer still opens, listing the Library.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin, type Launched, pageCall } from './launcher';
import { importAndAnswer, makeMedia } from './seed';
import { fuse, stallingDrive, type StallDrive } from './stalldrive';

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

afterAll(async () => {
  await browser?.close();
  await drive?.end();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const call = pageCall;

// A start that never serves fails here instead of running into the test's own limit; the limit
// only turns a hang into a failure.
async function launchWithin(dataDir: string, limitMs: number): Promise<Launched> {
  let pid = 0;
  let timer: NodeJS.Timeout | undefined;
  const launching = launchDovira({ dataDir, onSpawn: (s) => { pid = s.pid; } });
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
  test.skipIf(!fuse)('with its writes hung, an import and a deletion are refused by name while Statistics and practice answer; the refusal holds after a restart', async () => {
    const { dataDir, sourceId, segments } = await seeded();
    const dovira = await launchDovira({ dataDir });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    const errors = page.locator('.toast-error');
    const notAnswering = /The drive holding \/\S+ is not answering/;
    try {
      await page.goto(dovira.url.href + '#/library');
      await page.locator('.rail').waitFor();
      await page.locator('.source-card').first().waitFor();
      const other = join(work, 'second');
      mkdirSync(other);
      const media = makeMedia(other, ['The ship left port.', 'See you soon.']);

      // From now on every change under the media folder hangs; looks and reads still answer.
      drive!.stall(['>ingest/*']);

      // The deletion of the source, confirmed: it meets the drive when it writes its records,
      // and that write hangs until the program ends. Everything below happens while it hangs.
      await page.getByRole('button', { name: 'Actions for talk.mp3' }).click();
      await page.getByRole('menuitem', { name: 'Delete' }).click();
      await page.getByRole('dialog').getByText('Delete “talk.mp3”?').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete source' }).click();
      await expect.poll(() => hungWrites().length).toBeGreaterThan(0);

      // Statistics is drawn.
      await goTo(page, '/stats');
      await expect.poll(() => page.locator('.empty h2').textContent()).toBe('No practice yet');
      expect(await page.getByText('Loading…').count()).toBe(0);

      // The deletion ends refused with a message naming the drive, not a wait without end, and
      // the source stays.
      await goTo(page, '/library');
      await expect.poll(() => errors.count()).toBe(1);
      expect(await errors.first().locator('.toast-text').textContent()).toMatch(notAnswering);
      await expect.poll(() => page.locator('.source-card-title').allTextContents()).toEqual(['talk.mp3']);
      await page.screenshot({ path: join(shots, 'deletion-refused-1280x800.png'), animations: 'disabled' });
      await errors.first().getByRole('button', { name: 'Dismiss' }).click();
      await expect.poll(() => errors.count()).toBe(0);

      // An import of another file, by the file dialog: its job folder cannot be made either.
      await call(page, 'TestDialogs.QueueOpen', [media.mp3, media.srt]);
      await page.getByRole('button', { name: 'Choose files…' }).click();
      await page.getByText('Audio: talk.mp3').waitFor();
      await page.getByRole('button', { name: 'Import files' }).click();
      await expect.poll(() => errors.count()).toBe(1);
      expect(await errors.first().locator('.toast-text').textContent()).toMatch(notAnswering);
      await page.screenshot({ path: join(shots, 'import-refused-1280x800.png'), animations: 'disabled' });

      // A sentence is answered and checked.
      await goTo(page, `/library/${sourceId}?panel=practice`);
      await page.locator('.practice-pane').waitFor();
      const field = page.getByRole('textbox', { name: 'What did you hear?' });
      await field.waitFor();
      await field.fill(segments[0].text.replace(/\.$/, ''));
      await field.press('Enter');
      await page.locator('.practice-done').waitFor();
      expect(await page.locator('.practice-done').textContent()).toContain('First try: 100%');
      // Only changes hung.
      expect(drive!.stalled().every((l) => l.startsWith('write '))).toBe(true);
    } finally {
      await page.close();
      // The drive answers again; the quit waits for none of the hung writes.
      drive!.stall([]);
      expect(await stopWithin(dovira, 180_000)).toBe(0);
    }

    // The next start keeps the source whose deletion was refused, with its answer; the refused
    // import left nothing behind.
    const again = await launchWithin(dataDir, 180_000);
    const next = await browser.newPage();
    next.setDefaultTimeout(120_000);
    try {
      await next.goto(again.url.href + '#/library');
      await next.locator('.rail').waitFor();
      await expect.poll(() => next.locator('.source-card-title').allTextContents()).toEqual(['talk.mp3']);
      const listed = (await call(next, 'Library.List')) as { id: string }[];
      expect(listed.map((s) => s.id)).toEqual([sourceId]);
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
});
