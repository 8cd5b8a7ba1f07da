// Pictures on a drive that stops answering, in page mode: the Library of seven sources whose
// pictures hang in their reads still shows its cards, every call of the page is still answered
// (Statistics is drawn), the pictures fall back to their drawn waves, and the program still quits
// at once. The media come from an origin of their own, so the hung pictures never take the
// browser's few connections to the page's origin, and a read that the drive does not answer ends
// its answer after the bound instead of holding the connection.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, stopWithin } from './launcher';
import { runFfmpeg } from './seed';
import { fuse, stallingDrive, type StallDrive } from './stalldrive';

const shots = join(buildDir, 'screenshots', 'media-stall');
const sources = 7;  // more than the six connections a browser opens to one origin
let browser: BrowserContext;
let profile: string;
let work: string;
let drive: StallDrive | undefined;

// yt-dlp for "https://video.example/watch/<name>": a source titled "Linked <name>" with video,
// audio, subtitles and a picture.
const fakeYtDlp = `#!/bin/sh
PATH=/usr/bin:/bin
fix=__FIX__
case "$*" in
  *"--version") echo 2025.11.12; exit 0;;
  *"--verbose --simulate"*) echo "[debug] JS runtimes: deno-2.1.0" >&2; exit 2;;
esac
prev=""; out=""; url=""
for a; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  url="$a"; prev="$a"
done
file=$(printf '%s' "$out" | sed -e 's/%%/%/g')
name=$(basename "$url")
case "$*" in
  *--dump-single-json*) printf '{"id":"%s","title":"Linked %s","channel":"Fake channel","subtitles":{"en":[]}}\\n' "$name" "$name";;
  *--write-thumbnail*) cp "$fix/thumb.jpg" "$(printf '%s' "$file" | sed 's/%(ext)s/jpg/')";;
  *--write-subs*) cp "$fix/talk.vtt" "$(printf '%s' "$file" | sed 's/%(ext)s/en.vtt/')";;
  *bestvideo*) cp "$fix/clip.mp4" "$file";;
  *bestaudio*) cp "$fix/talk.m4a" "$file";;
  *) exit 1;;
esac
exit 0
`;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-media-stall-'));
  ({ browser, profile } = await openBrowser());
});

afterAll(async () => {
  await browser?.close();
  await drive?.end();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// The page's own transport, for calls made inside the page.
async function call(page: Page, name: string, ...args: unknown[]) {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
}

describe('pictures on a drive that stops answering', () => {
  test.skipIf(!fuse)('page mode: seven hung pictures leave the Library, every call and the quit as they were', async () => {
    const fix = join(work, 'fix');
    const bin = join(work, 'bin');
    mkdirSync(fix);
    mkdirSync(bin);
    runFfmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:a', 'aac', join(fix, 'talk.m4a'));
    runFfmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', join(fix, 'thumb.jpg'));
    runFfmpeg('-f', 'lavfi', '-i', 'testsrc=duration=4:size=320x180:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
      '-movflags', '+faststart', '-an', join(fix, 'clip.mp4'));
    writeFileSync(join(fix, 'talk.vtt'), 'WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nGood morning everyone.\n\n' +
      '00:00:02.000 --> 00:00:03.500\nToday we listen closely.\n');
    writeFileSync(join(bin, 'yt-dlp'), fakeYtDlp.replace('__FIX__', fix));
    chmodSync(join(bin, 'yt-dlp'), 0o755);

    // The data folder keeps its media on the drive (media moved to another disk).
    drive = await stallingDrive(join(work, 'drive'));
    mkdirSync(join(drive.backing, 'ingest'));
    const dataDir = join(work, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    symlinkSync(join(drive.mount, 'ingest'), join(dataDir, 'ingest'));

    // Seven sources with pictures, while the drive answers.
    const seeding = await launchDovira({ dataDir, tools: [bin] });
    const first = await browser.newPage();
    first.setDefaultTimeout(120_000);
    try {
      await first.goto(seeding.url.href);
      await first.locator('.rail').waitFor();
      const jobs: string[] = [];
      for (let i = 1; i <= sources; i++) {
        const r = await call(first, 'Import.FromURL', `https://video.example/watch/clip${i}`, { downloadVideo: true, maxHeight: 0 });
        expect(r.error).toBeUndefined();
        jobs.push(r.result as string);
      }
      type Job = { id: string; state: string };
      await expect.poll(async () => ((await call(first, 'Import.Jobs')).result as Job[])
        .filter((j) => jobs.includes(j.id)).map((j) => j.state), { timeout: 300_000 }).toEqual(jobs.map(() => 'done'));
      const listed = (await call(first, 'Library.List')).result as { thumbUrl?: string; hasVideo: boolean }[];
      expect(listed.filter((s) => s.thumbUrl && s.hasVideo)).toHaveLength(sources);
    } finally {
      await first.close();
      expect(await seeding.stop()).toBe(0);
    }

    // From the next start on, every read of a picture hangs.
    drive.stall(['ingest/*.jpg']);
    const dovira = await launchDovira({ dataDir, tools: [bin] });
    const page = await browser.newPage();
    page.setDefaultTimeout(120_000);
    const pictures: string[] = [];
    page.on('request', (r) => {
      if (/\/thumb\/[0-9a-f]{32}$/.test(r.url())) pictures.push(r.url());
    });
    try {
      // The pictures' addresses come once the player is open, a moment after the start.
      await page.goto(dovira.url.href + '#/today');
      await page.locator('.rail').waitFor();
      await expect.poll(async () => ((await call(page, 'Library.List')).result as { thumbUrl?: string }[])
        .filter((s) => s.thumbUrl).length).toBe(sources);
      await goTo(page, '/library');
      const cards = page.locator('.source-card');
      await expect.poll(() => cards.count()).toBe(sources);
      // The pictures are asked for, and their reads hang in the drive.
      await expect.poll(() => pictures.length).toBeGreaterThan(0);
      await expect.poll(() => drive!.stalled().filter((p) => p.endsWith('.jpg')).length,
        { message: `hung: ${JSON.stringify(drive!.stalled())}; asked: ${JSON.stringify(pictures)}` }).toBeGreaterThan(0);

      // Every call of the page is still answered: Statistics is drawn.
      await goTo(page, '/stats');
      await expect.poll(() => page.locator('.empty h2').textContent()).toBe('No practice yet');
      expect(await page.getByText('Loading…').count()).toBe(0);
      await page.screenshot({ path: join(shots, 'stats-while-pictures-hang-1280x800.png'), animations: 'disabled' });

      // Back in the Library, each card whose picture did not come shows its drawn wave.
      await goTo(page, '/library');
      await expect.poll(() => page.locator('.source-card canvas.thumb-dots').count()).toBe(sources);
      expect(await page.locator('.source-card img').count()).toBe(0);
      await page.screenshot({ path: join(shots, 'library-pictures-hung-1280x800.png') });

      // The pictures were asked for at an origin of their own, never the page's.
      const origin = new URL(page.url()).origin;
      expect(pictures.length).toBeGreaterThanOrEqual(sources);
      expect(pictures.filter((u) => new URL(u).origin === origin)).toEqual([]);
    } finally {
      await page.close();
      // The quit does not wait for the hung reads: no deadline had to end it.
      expect(await stopWithin(dovira, 180_000)).toBe(0);
      expect(dovira.output()).not.toMatch(/did not finish within/);
    }
  });
});
