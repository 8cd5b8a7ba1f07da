// The Library, the add-source form and Tasks on the real program, in a real browser: imports run
// through the real pipeline (real ffmpeg; a fake yt-dlp among the program's tools that hands out
// small media made here) and the page follows them by their real "ImportProgress" events.
import { afterAll, beforeAll, describe, expect, onTestFinished, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, keepInfoToasts, launchDovira, watchCalls, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'library');
let dovira: Launched;
let work: string;
let profile: string;
let browser: BrowserContext;
let page: Page;

// Answers the detector's probes like yt-dlp 2025.11.12 with a JavaScript runtime; an address
// ending in /private fails for good, one ending in /down fails as a network error would; one
// whose last part starts with "lost-" is found but its audio is private; one whose last part
// starts with "held-" holds its downloads until the file "go-" + that part
// appears beside the fixtures; any other gives a talk whose id and title come from the
// address's last part.
const fakeYtDlp = `#!/bin/sh
PATH=/usr/bin:/bin
fix=__FIX__
case "$*" in
  "--ignore-config --no-plugin-dirs --version") echo 2025.11.12; exit 0;;
  "--ignore-config --no-plugin-dirs --verbose --simulate --no-cache-dir") echo "[debug] JS runtimes: deno-2.1.0" >&2; exit 2;;
esac
prev=""; out=""; url=""
for a; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  url="$a"; prev="$a"
done
file=$(printf '%s' "$out" | sed -e 's/%%/%/g')
name=$(basename "$url")
case "$url" in
  */private) echo "ERROR: [youtube] x: Private video. Sign in if you've been granted access" >&2; exit 1;;
  */down) echo "ERROR: unable to download webpage: HTTP Error 503: Service Unavailable" >&2; exit 1;;
  */lost-*) case "$*" in *bestvideo*) ;; *bestaudio*) echo "ERROR: [youtube] x: Private video. Sign in if you've been granted access" >&2; exit 1;; esac;;
  */held-*) case "$*" in *--dump-single-json*) ;; *) while [ ! -e "$fix/go-$name" ]; do sleep 0.1; done;; esac;;
esac
case "$*" in
  *--dump-single-json*) printf '{"id":"%s","title":"Linked %s","channel":"Fake channel","subtitles":{"en":[]}}\\n' "$name" "$name";;
  *--write-thumbnail*) cp "$fix/thumb.jpg" "$(printf '%s' "$file" | sed 's/%(ext)s/jpg/')";;
  *--write-subs*) cp "$fix/talk.vtt" "$(printf '%s' "$file" | sed 's/%(ext)s/en.vtt/')";;
  *bestvideo*) echo "dovira:  50.0%"; cp "$fix/video.mp4" "$file";;
  *bestaudio*) echo "dovira:  50.0%"; cp "$fix/talk.m4a" "$file";;
  *) exit 1;;
esac
exit 0
`;

function ffmpeg(...args: string[]) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);
  expect(r.status, String(r.stderr)).toBe(0);
}

const cues = [
  ['00:00:00.000', '00:00:01.200', 'Good morning everyone.'],
  ['00:00:01.400', '00:00:02.600', 'Today we listen closely.'],
  ['00:00:02.800', '00:00:03.900', 'Then we write it down.'],
];

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-library-'));
  const fix = join(work, 'fix');
  const bin = join(work, 'bin');
  mkdirSync(fix);
  mkdirSync(bin);
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=330:duration=4', '-c:a', 'libmp3lame', join(fix, 'talk.mp3'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:a', 'aac', join(fix, 'talk.m4a'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=10:duration=4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(fix, 'video.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', join(fix, 'thumb.jpg'));
  writeFileSync(join(fix, 'talk.srt'), cues.map(([a, b, text], i) => `${i + 1}\n${a.replace('.', ',')} --> ${b.replace('.', ',')}\n${text}\n`).join('\n'));
  writeFileSync(join(fix, 'talk.vtt'), 'WEBVTT\n\n' + cues.map(([a, b, text]) => `${a} --> ${b}\n${text}\n`).join('\n'));
  writeFileSync(join(bin, 'yt-dlp'), fakeYtDlp.replace('__FIX__', fix));
  chmodSync(join(bin, 'yt-dlp'), 0o755);
  dovira = await launchDovira({ tools: [bin] });
  profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  await keepInfoToasts(browser);
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href + '#/library');
  await page.locator('.add-source').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const fix = (name: string) => join(work, 'fix', name);

async function call(name: string, ...args: unknown[]) {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
}

// Screens rise into place; the picture is taken once they stand still (a busy cassette's reels
// turn for good and are not waited for).
const still = (p: Page = page) =>
  p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));

async function shot(name: string, focus?: ReturnType<Page['locator']>) {
  if (focus) await focus.scrollIntoViewIfNeeded();
  await still();
  await page.screenshot({ path: join(shots, name) });
}

// The same in a dark theme too; `show` brings the screen back after the reload that changes it,
// and `focus` is what the picture is about.
async function shotsInBothThemes(name: string, show: () => Promise<void>, focus?: ReturnType<Page['locator']>) {
  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') {
      await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
      await page.reload();
      await show();
    }
    await shot(`${name}-${theme}-1280x800.png`, focus);
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(`${name}-${theme}-480x360.png`, focus);
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
  await page.reload();
  await show();
}

async function go(hash: string) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
}

// The text of the focused control ("body" when the focus fell to the page).
const focusedText = () =>
  page.evaluate(() => (document.activeElement === document.body ? 'body' : document.activeElement?.textContent?.trim() ?? 'none'));

// Tabs until a button or link with this text is focused; a keyboard user's way to a control.
async function tabTo(text: string, max = 40) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((x) => document.activeElement?.textContent?.trim() === x, text)) return;
  }
  throw new Error(`never reached "${text}" by Tab`);
}

const cardTitles = () => page.locator('.source-card-title').allTextContents();

// Adds a link and waits until the program has its job, by the id its call answered: a job's
// address is listed only while the job is looked up, so it cannot find the job later. Two calls
// in flight can be taken in either order, so a next link could otherwise overtake this one.
async function linkImport(address: string): Promise<string> {
  const answered = page.waitForResponse((r) => {
    const sent = r.request().postData() ?? '';
    return r.url().endsWith('/bridge/call') && sent.includes('"name":"Import.FromURL"') && sent.includes(JSON.stringify(address));
  });
  await page.locator('#import-url').fill(address);
  await page.locator('#import-url').press('Enter');
  const body = (await (await answered).json()) as { result?: unknown; error?: string };
  expect(body.error, address).toBeUndefined();
  expect(typeof body.result, address).toBe('string');
  return body.result as string;
}

// The library's line of imports that need attention, as the page says it ('' for none).
const attentionLine = async () => ((await page.locator('.task-line-bad').count()) ? ((await page.locator('.task-line-bad').textContent()) ?? '') : '');
const needAttention = (n: number) => (n === 0 ? '' : n === 1 ? '1 import needs attention' : `${n} imports need attention`);

// Lets held downloads go, so that a test that fails while holding them leaves no import slot
// taken for the tests after it.
const letGo = (...names: string[]) => {
  for (const name of names) writeFileSync(fix(`go-${name}`), '');
};

describe('adding sources', () => {
  test('audio and its SRT by the file dialog, by keyboard: started, followed in Tasks, shown in the Library without a reload', async () => {
    await call('TestDialogs.QueueOpen', [fix('talk.mp3'), fix('talk.srt')]);
    await page.locator('.rail a[aria-label="Library"]').focus();
    await tabTo('Choose files…');
    await page.keyboard.press('Enter');
    await page.getByText('Audio: talk.mp3').waitFor();
    await page.getByText('Subtitles: talk.srt').waitFor();
    await tabTo('Import files');
    await page.keyboard.press('Enter');
    await page.getByText('Import started. You can follow it here or in Tasks.').waitFor();
    await page.keyboard.press('Control+3');
    await page.locator('.job-row').first().waitFor();
    await expect.poll(() => page.locator('.job-row .badge').first().textContent(), { timeout: 120_000 }).toBe('Done');
    await shot('tasks-1280x800.png');
    await page.keyboard.press('Control+2');
    await expect.poll(cardTitles, { timeout: 120_000 }).toEqual(['talk.mp3']);
    const name = await page.locator('.source-card-link').getAttribute('aria-label');
    expect(name).toMatch(/^talk\.mp3, 0:04, 0 of \d+ sentences? learned$/);
  });

  test('files dropped through the test mode reach the form; a second audio is ignored, a later subtitle added', async () => {
    await call('TestDialogs.Drop', [fix('talk.mp3'), fix('talk.m4a')]);
    await page.getByText('Audio: talk.mp3').waitFor();
    await page.getByText(/Some files were ignored/).waitFor();
    expect(await page.getByText(/Subtitles:/).count()).toBe(0);
    await page.evaluate(() => {
      const ev = new DragEvent('dragenter', { bubbles: true, dataTransfer: new DataTransfer() });
      Object.defineProperty(ev.dataTransfer, 'types', { value: ['Files'] });
      document.querySelector('.library')!.dispatchEvent(ev);
    });
    await page.locator('.add-source.is-dragging').waitFor();
    await page.getByText('Release to add these files').waitFor();
    await shot('add-source-dragging-1280x800.png');
    await call('TestDialogs.Drop', [fix('talk.srt')]);
    await page.getByText('Subtitles: talk.srt').waitFor();
    await expect.poll(() => page.locator('.add-source.is-dragging').count()).toBe(0);
    await page.getByRole('button', { name: 'Clear' }).click();
  });

  test('a name typed into the file dialog that names no file is said as not found, by its name', async () => {
    await call('TestDialogs.QueueOpen', [fix('lesson one')]);
    await page.getByRole('button', { name: 'Choose files…' }).click();
    const note = page.locator('.add-source').getByRole('alert');
    await note.waitFor();
    expect(await note.textContent()).toBe('“lesson one” was not found. Check the file\'s name and choose it again.');
    expect(await page.getByText(/Some files were ignored/).count()).toBe(0);
    expect(await page.locator('.toast-error').count()).toBe(0);
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await page.setViewportSize({ width: w, height: h });
        await note.scrollIntoViewIfNeeded();
        await shot(`file-not-found-${scheme}-${w}x${h}.png`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 800 });
    // The next choice takes the note away.
    await call('TestDialogs.QueueOpen', [fix('talk.mp3')]);
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByText('Audio: talk.mp3').waitFor();
    expect(await note.count()).toBe(0);
    await page.getByRole('button', { name: 'Clear' }).click();
  });

  test('a link with video and thumbnail: the card shows the picture', async () => {
    await linkImport('https://video.example/watch/clip1');
    await expect.poll(cardTitles, { timeout: 120_000 }).toContain('Linked clip1');
    const img = page.locator('.source-card:has-text("Linked clip1") img.thumb');
    await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth), { timeout: 120_000 }).toBe(320);
  });

  test('a refused link never reaches the back end', async () => {
    const before = ((await call('Import.Jobs')).result as unknown[]).length;
    for (const bad of ['mailto:a@b.c', 'https://me@video.example/x', 'https://video.example/a b']) {
      await page.locator('#import-url').fill(bad);
      await page.locator('#import-url').press('Enter');
      await page.getByText('Enter a link that starts with http:// or https://').waitFor();
    }
    expect(((await call('Import.Jobs')).result as unknown[]).length).toBe(before);
    await page.locator('#import-url').fill('');
  });
});

describe('failures', () => {
  test('failed imports raise the rail\'s dot until Tasks is opened; Retry only where it can work', async () => {
    await linkImport('https://video.example/down');
    await linkImport('https://video.example/private');
    await page.locator('.rail-alert').waitFor({ timeout: 120_000 });
    await expect.poll(() => page.locator('.task-line-bad').textContent(), { timeout: 120_000 }).toBe('2 imports need attention');
    await page.keyboard.press('Control+3');
    await expect.poll(() => page.locator('.rail-alert').count()).toBe(0);
    const attention = page.locator('.task-card:has(h2:has-text("Needs attention"))');
    const rows = attention.locator('.job-row');
    await expect.poll(() => rows.count()).toBe(2);
    const texts = await rows.allTextContents();
    const retries = await rows.locator('button:has-text("Retry")').count();
    expect(retries, texts.join(' | ')).toBe(1);
    expect(texts.filter((x) => x.includes('Retrying cannot fix this.'))).toHaveLength(1);
    await shot('tasks-failed-1280x800.png');
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('tasks-480x360.png');
    await page.setViewportSize({ width: 1280, height: 800 });
    // Opening Tasks again after a reload does not bring the dot back.
    const listed = page.waitForResponse((r) => r.url().endsWith('/bridge/call') && (r.request().postData() ?? '').includes('"Import.Jobs"'));
    await page.reload();
    await page.locator('.rail').waitFor();
    await (await listed).finished();
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
    expect(await page.locator('.rail-alert').count()).toBe(0);
  });
});

describe('imports that ended without a source', () => {
  test('a failed source deleted from its own page leaves the count of imports that need attention; the rest are dismissed in Tasks', async () => {
    await go('/library');
    await page.locator('.add-source').waitFor();
    // It stands alone: another failed import of its own (one that leaves no source) beside it,
    // counted on whatever earlier tests left.
    const line = await attentionLine();
    const before = line === '' ? 0 : Number.parseInt(line, 10);
    expect(before, line).not.toBeNaN();
    await linkImport('https://video.example/again/down');
    await linkImport('https://video.example/lost-one');
    await expect.poll(attentionLine, { timeout: 120_000 }).toBe(needAttention(before + 2));
    const list = (await call('Library.List')).result as { id: string; title: string; status: string }[];
    const lost = list.find((s) => s.title === 'Linked lost-one')!;
    expect(lost.status).toBe('failed');
    await go(`/library/${lost.id}`);
    await page.getByRole('heading', { name: 'This source could not be imported.' }).waitFor();
    expect(await page.getByText('This source is not ready to watch yet.').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Retry' }).count()).toBe(0);
    await tabTo('Delete source');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'Delete “Linked lost-one”?' }).waitFor();
    await dialog.getByRole('button', { name: 'Delete source' }).press('Enter');
    await page.getByText('Source deleted.').waitFor();
    await page.locator('.add-source').waitFor();
    await expect.poll(attentionLine).toBe(needAttention(before + 1));

    await page.keyboard.press('Control+3');
    const rows = page.locator('.task-card:has(h2:has-text("Needs attention")) .job-row');
    await expect.poll(() => rows.count()).toBe(before + 1);
    for (let left = before; left >= 0; left--) {
      await rows.first().getByRole('button', { name: 'Dismiss' }).press('Enter');
      await expect.poll(() => rows.count()).toBe(left);
      // The row went with the focused button: the focus goes to the row now in its place.
      await expect.poll(focusedText).not.toBe('body');
    }
    await go('/library');
    await page.locator('.add-source').waitFor();
    await expect.poll(() => page.locator('.task-line-bad').count()).toBe(0);
  });
});

describe('a failed import dismissed in Tasks', () => {
  test('Dismiss says the source stays; its tag and page then lead to Delete, not to Tasks', async () => {
    await go('/library');
    await linkImport('https://video.example/lost-two');
    const card = page.locator('.source-card', { hasText: 'Linked lost-two' });
    await expect.poll(() => card.locator('.failed-tag').getAttribute('href'), { timeout: 120_000 }).toBe('#/tasks');
    await go('/tasks');
    const row = page.locator('.job-row', { hasText: 'Linked lost-two' });
    await row.getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('.toast', { hasText: '“Linked lost-two” stays in the Library, unfinished. Open it there to delete it.' }).waitFor();
    await expect.poll(() => row.count()).toBe(0);
    await expect.poll(focusedText).not.toBe('body');
    await shot('tasks-dismissed-1280x800.png');

    await go('/library');
    const tag = card.locator('.failed-tag');
    await expect.poll(() => tag.getAttribute('aria-label')).toBe('Failed: open to delete');
    await shot('library-failed-untracked-1280x800.png', card);
    await tag.click();
    await page.getByRole('heading', { name: 'This source could not be imported.' }).waitFor();
    await page.getByText('Its import was dismissed from Tasks, so the reason is no longer kept.', { exact: false }).waitFor();
    expect(await page.locator('.ws-meta .badge').textContent()).toBe('Failed');
    await shot('source-failed-untracked-1280x800.png');
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('source-failed-untracked-480x360.png');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole('button', { name: 'Delete source' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete source' }).click();
    await page.getByText('Source deleted.').waitFor();
  });
});

describe('the page of a source whose import runs', () => {
  test('follows its import: stage and Cancel, the cancelled import retried from the page, the player once it is ready', async () => {
    onTestFinished(() => letGo('held-one'));
    await go('/library');
    await linkImport('https://video.example/held-one');
    let id = '';
    await expect.poll(async () => {
      const list = (await call('Library.List')).result as { id: string; title: string }[];
      id = list.find((s) => s.title === 'Linked held-one')?.id ?? '';
      return id;
    }).not.toBe('');
    // Its card shows while it imports, without leaving the Library: the status and the
    // cassette's label side by side.
    const card = page.locator('.source-card', { hasText: 'Linked held-one' });
    await card.locator('.source-card-status').waitFor();
    expect(await card.locator('.source-card-status').textContent()).toBe('Importing');
    await shotsInBothThemes('library-importing-card', () => card.locator('.source-card-status').waitFor(), card);

    await go(`/library/${id}`);
    const importing = page.getByRole('heading', { name: 'This source is being imported.' });
    await importing.waitFor();
    await page.locator('.ws-importing progress').waitFor();
    expect(await page.getByText('Transcribing again').count()).toBe(0);
    expect(await page.getByText('Editing is paused while this source is being transcribed.').count()).toBe(0);
    expect(await page.getByText('This source is not ready to watch yet.').count()).toBe(0);
    await shotsInBothThemes('source-importing', () => importing.waitFor());

    await tabTo('Cancel import');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'The import of this source was cancelled.' }).waitFor();
    // The focus stays with the actions: on the Retry that took Cancel's place.
    await expect.poll(focusedText).toBe('Retry');
    expect(await page.getByText('Transcription was cancelled. The transcript is unchanged.').count()).toBe(0);
    expect(await page.getByText('This source is not ready to watch yet.').count()).toBe(0);
    expect(await page.locator('.ws-failure-actions button').allTextContents()).toEqual(['Retry', 'Delete source']);
    await shot('source-cancelled-1280x800.png');

    // Retried from the page while its downloads are still held: for all of its run the source
    // says it is importing, on its page and in the Library, never the "Cancelled" of its row.
    await page.keyboard.press('Enter');
    await importing.waitFor();
    await expect.poll(focusedText).toBe('Cancel import');
    const badge = page.locator('.ws-meta .badge');
    expect(await badge.textContent()).toBe('Importing');
    await shot('source-retried-importing-1280x800.png');
    await go('/library');
    await card.locator('.source-card-status').waitFor();
    expect(await card.locator('.source-card-status').textContent()).toBe('Importing');
    expect(await card.locator('.failed-tag').count()).toBe(0);
    expect(await card.locator('.source-card-link').getAttribute('aria-label')).toMatch(/, importing$/);
    // Deleting it meanwhile is refused with the back end's reason, not an unexpected error.
    await card.getByRole('button', { name: 'Actions for Linked held-one' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete source' }).click();
    const busy = page.locator('.toast', { hasText: 'This source is busy. Wait for import or transcription to finish before changing it.' });
    await busy.waitFor();
    expect(await page.locator('.toast', { hasText: 'An unexpected error occurred' }).count()).toBe(0);
    await shot('library-delete-busy-1280x800.png', busy);
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('library-delete-busy-480x360.png', busy);
    await page.setViewportSize({ width: 1280, height: 800 });
    expect(await card.count()).toBe(1);

    // Cancelled again in Tasks, then Retry pressed twice in quick succession: it retries once and
    // says nothing of refused values.
    await go('/tasks');
    const row = page.locator('.job-row', { hasText: 'Linked held-one' });
    await row.getByRole('button', { name: 'Cancel import' }).click();
    await row.getByRole('button', { name: 'Retry' }).dblclick();
    await row.getByRole('button', { name: 'Cancel import' }).waitFor();
    expect(await page.locator('.toast', { hasText: 'Check the supplied values' }).count()).toBe(0);
    expect(await row.locator('.badge').textContent()).toBe('In progress');
    // The row moved to the running group; the focus went with it, to its Cancel import.
    await expect.poll(focusedText).toBe('Cancel import');

    // On the source's page too a double click on Cancel import, then on Retry, acts once each.
    await go(`/library/${id}`);
    await importing.waitFor();
    for (const [button, method, after] of [
      ['Cancel import', 'Import.Cancel', 'The import of this source was cancelled.'],
      ['Retry', 'Import.Retry', 'This source is being imported.'],
    ] as const) {
      const calls = watchCalls(page, method);
      await page.getByRole('button', { name: button, exact: true }).dblclick();
      await page.getByRole('heading', { name: after }).waitFor();
      expect(await calls.settled(), button).toBe(1);
      expect(await page.locator('.toast', { hasText: 'Check the supplied values' }).count()).toBe(0);
    }
    await expect.poll(focusedText).toBe('Cancel import');

    // Once the downloads may go on, the player comes on the source's page without a reload.
    await importing.waitFor();
    expect(await badge.textContent()).toBe('Importing');
    await page.evaluate(() => Object.assign(window, { sameDocument: true }));
    letGo('held-one');
    await page.locator('.ws-controls').waitFor();
    await page.getByRole('tab', { name: 'Transcript' }).waitFor();
    expect(await page.getByText('This source is not ready to watch yet.').count()).toBe(0);
    expect(await page.getByText('The transcript was updated.').count()).toBe(0);
    expect(await page.evaluate(() => 'sameDocument' in window)).toBe(true);
    await shot('source-imported-1280x800.png');
  });
});

describe('sentence editor and transcribing again', () => {
  test('the Segments tab merges two sentences and splits one by keyboard; Transcribe again without whisper-cli', async () => {
    const list = (await call('Library.List')).result as { id: string; title: string }[];
    const talk = list.find((s) => s.title === 'talk.mp3')!;
    await go(`/library/${talk.id}?panel=sentences`);
    const rows = page.locator('.segment-row');
    await expect.poll(() => rows.count(), { timeout: 120_000 }).toBe(3);
    await shot('editor-1280x800.png');
    await rows.nth(0).getByRole('button', { name: 'Merge with next' }).press('Enter');
    await page.getByText('Segments merged.').waitFor();
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.nth(0).locator('.segment-text').textContent()).toBe('Good morning everyone. Today we listen closely.');
    await rows.nth(0).getByRole('button', { name: 'Split' }).press('Enter');
    expect(await page.locator('.split-picker').getByRole('button', { name: 'Split before “Good”' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Split before “Today”' }).press('Enter');
    await page.getByText('Segment split.').waitFor();
    await expect.poll(() => rows.count()).toBe(3);
    // The back end's split keeps the blank before the word; the page shows the text as stored.
    expect((await rows.nth(1).locator('.segment-text').textContent())!.trim()).toBe('Today we listen closely.');
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('editor-480x360.png');
    await page.setViewportSize({ width: 1280, height: 800 });
    // Neither whisper-cli nor a model in this run: the confirmation names both, leads to the
    // speech settings, and does not start a request that would fail; the transcript stays.
    await page.getByRole('button', { name: 'Transcribe again' }).press('Enter');
    const dialog = page.getByRole('dialog');
    await expect.poll(() => dialog.locator('.dialog-note').textContent())
      .toBe('Whisper is not ready on this computer: whisper-cli is missing or cannot be used, and the base.en model is not installed. ' +
        'Set up both in the speech settings first. Open speech settings');
    expect(await dialog.getByRole('link', { name: 'Open speech settings' }).getAttribute('href')).toBe('#/settings?section=speech&focus=models');
    expect(await dialog.getByRole('button', { name: 'Transcribe' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator('.retranscribe').count()).toBe(0);
    expect(await rows.count()).toBe(3);
  });
});

// Whether the command palette offers to open the source of that title.
async function paletteOffers(title: string) {
  // The palette reads the sources when it opens; the answer is known once that list came back
  // and the typed query was drawn, however slowly either happens.
  const listed = page.waitForResponse((r) => r.url().endsWith('/bridge/call') && (r.request().postData() ?? '').includes('"Library.List"'));
  await page.keyboard.press('Control+k');
  await listed;
  await page.keyboard.type(title);
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
  await expect.poll(() => page.locator('.palette-empty', { hasText: 'Looking for sources' }).count()).toBe(0);
  const offered = await page.locator('.palette-option').allTextContents();
  await page.keyboard.press('Escape');
  await page.locator('.palette-input').waitFor({ state: 'detached' });
  return offered.some((x) => x.startsWith(`Open: ${title}`));
}

describe('removing', () => {
  test('delete by keyboard: confirmation, toast, gone from the list, the recent sources and the palette', async () => {
    await go('/library');
    await page.locator('.source-card').first().waitFor();
    const list = (await call('Library.List')).result as { id: string; title: string }[];
    const victim = list.find((s) => s.title === 'talk.mp3')!;
    // As if it had been opened before: the page reads its recent sources when it loads.
    await page.evaluate((id) => localStorage.setItem('dovira.recent.v1', JSON.stringify([id])), victim.id);
    await page.reload();
    await page.locator('.source-card').first().waitFor();
    expect(await paletteOffers('talk.mp3')).toBe(true);
    await page.getByRole('button', { name: 'Actions for talk.mp3' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Delete' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.getByRole('menuitem', { name: 'Delete' }).press('Enter');
    await page.getByRole('dialog').getByText('Delete “talk.mp3”?').waitFor();
    await page.getByRole('button', { name: 'Delete source' }).press('Enter');
    await page.getByText('Source deleted.').waitFor();
    await expect.poll(cardTitles).not.toContain('talk.mp3');
    expect(await page.evaluate(() => localStorage.getItem('dovira.recent.v1'))).toBe('[]');
    expect(await paletteOffers('talk.mp3')).toBe(false);

    // Its page, by a stale link: the source is said to be gone, not a value to check.
    await go(`/library/${victim.id}`);
    await page.getByRole('heading', { level: 1, name: 'Source not found' }).waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('This source is not in the library. It may have been deleted.');
    expect(await page.getByText('Check the supplied values').count()).toBe(0);
    await shot('source-missing-1280x800.png');
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('source-missing-480x360.png');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('pictures', () => {
  test('twenty pictured sources all show their pictures; screenshots of both layouts', async () => {
    const have = ((await call('Library.List')).result as { hasVideo: boolean }[]).filter((s) => s.hasVideo).length;
    for (let i = have; i < 20; i++) {
      const r = await call('Import.FromURL', `https://video.example/watch/pic${String(i).padStart(2, '0')}`, { downloadVideo: true, maxHeight: 360 });
      expect(r.error).toBeUndefined();
    }
    await go('/library');
    // Twenty imports take as long as the machine needs; only a stall (no new picture for two
    // minutes) counts as a hang.
    for (let seen = -1, since = Date.now(); ;) {
      const now = await page.locator('img.thumb').count();
      if (now === 20) break;
      if (now !== seen) [seen, since] = [now, Date.now()];
      if (Date.now() - since >= 120_000) {
        // Which side stalled: the back end that gives a source its picture address, the page
        // that did not read the list again, or pictures asked for and drawn as waves instead.
        const listed = (await call('Library.List')).result as { thumbUrl?: string; status?: string }[];
        const addressed = listed.filter((s) => s.thumbUrl).length;
        const ready = listed.filter((s) => s.status === 'ready').length;
        const cards = await page.locator('.source-card').count();
        const waves = await page.locator('.source-card canvas.thumb-dots').count();
        expect.fail(`stuck at ${now} pictures: ${addressed} of ${listed.length} sources have a picture address ` +
          `(${ready} ready); the page shows ${cards} cards, ${waves} of them with a drawn wave`);
      }
      await page.waitForTimeout(1000);
    }
    await expect.poll(() => page.locator('img.thumb').evaluateAll((imgs: HTMLImageElement[]) => {
      imgs.forEach((i) => i.scrollIntoView());
      return imgs.filter((i) => i.complete && i.naturalWidth > 0).length;
    }), { timeout: 120_000 }).toBe(20);
    expect(await page.locator('.thumb-dots').count()).toBe(0);
    await page.evaluate(() => document.querySelector('.content')!.scrollTo(0, 0));
    await shot('library-thumbs-1280x800.png');
    await page.keyboard.press('g');
    await page.locator('.shelf').waitFor();
    await shot('library-tapes-1280x800.png');
    await page.setViewportSize({ width: 480, height: 360 });
    await shot('library-tapes-480x360.png');
    await page.keyboard.press('g');
    await page.locator('.source-grid').waitFor();
    await shot('library-thumbs-480x360.png');
    await page.setViewportSize({ width: 1280, height: 800 });
  }, 1_200_000);
});

// How many of a canvas's pixels are painted, in its left and right halves.
const inked = (canvas: ReturnType<Page['locator']>) =>
  canvas.evaluate((c: HTMLCanvasElement) => {
    const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
    const half = [0, 0];
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) half[((i - 3) / 4) % c.width < c.width / 2 ? 0 : 1]++;
    return half;
  });

describe('a picture that fails', () => {
  test('falls back to a drawn wave once and is not asked for again', async () => {
    const other = await browser.newPage();
    other.setDefaultTimeout(120_000);
    const asked = new Map<string, number>();
    try {
      await other.route('**/thumb/**', (route) => {
        const path = new URL(route.request().url()).pathname;
        asked.set(path, (asked.get(path) ?? 0) + 1);
        return route.abort();
      });
      await other.goto(dovira.url.href + '#/library');
      const card = other.locator('.source-card:has-text("Linked clip1")');
      const wave = card.locator('canvas.thumb.thumb-dots');
      await wave.waitFor();
      expect(await card.locator('img').count()).toBe(0);
      // Drawn in the theme's ink: a wave across the whole cover.
      const [left, right] = await inked(wave);
      expect(left).toBeGreaterThan(0);
      expect(right).toBeGreaterThan(0);
      // Every card that lost its picture asked once.
      await expect.poll(() => other.locator('canvas.thumb-dots').count()).toBeGreaterThan(1);
      expect([...asked.values()].every((n) => n === 1)).toBe(true);
      await still(other);
      await other.screenshot({ path: join(shots, 'library-broken-pictures-1280x800.png') });
    } finally {
      await other.close();
    }
  });
});

describe('the link field', () => {
  // The placeholder's text width against the room the field leaves for it.
  const room = () =>
    page.locator('#import-url').evaluate((input: HTMLInputElement) => {
      const s = getComputedStyle(input);
      const g = document.createElement('canvas').getContext('2d')!;
      g.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const text = Math.ceil(g.measureText(input.placeholder).width);
      const box = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      return { text, box };
    });

  test.each([[1280, 800], [1024, 768], [800, 600], [640, 480], [480, 360]])('shows its whole placeholder at %ix%i', async (width, height) => {
    await page.setViewportSize({ width, height });
    try {
      await go('/library');
      await page.locator('#import-url').waitFor();
      await page.locator('#import-url').fill('');
      const r = await room();
      expect(r.box, `at ${width}`).toBeGreaterThanOrEqual(r.text);
      if (width === 1280 || width === 800) await shot(`link-field-${width}x${height}.png`);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});

// More links than import slots: those waiting for a slot, and a link not yet looked up, have no
// source yet; each still shows where it was added, by its link, and leads to Tasks.
describe('links waiting for an import slot', () => {
  test('each has a card from the moment it was added until its source takes its place', async () => {
    await go('/library');
    await page.locator('.add-source').waitFor();
    const names = ['held-w1', 'held-w2', 'held-w3', 'held-w4'];
    onTestFinished(() => letGo(...names));
    for (const name of names) await linkImport(`https://video.example/${name}`);
    // Two run (their downloads held), two wait: four cards, whatever the machine's pace.
    const waiting = page.locator('.source-card-waiting');
    await expect.poll(() => page.locator('.source-card', { hasText: /Linked held-w[12]/ }).count(), {
      timeout: 120_000, message: 'the two running links' }).toBe(2).catch(async (e) => {
      throw new Error(`${e}: jobs ${JSON.stringify((await call('Import.Jobs')).result)}, cards ${JSON.stringify(await cardTitles())}`);
    });
    await expect.poll(() => waiting.locator('.source-card-title').allTextContents()).toEqual([
      'https://video.example/held-w4', 'https://video.example/held-w3',
    ]);
    expect(await waiting.locator('.source-meta').allTextContents()).toEqual(['Waiting for a free import slot', 'Waiting for a free import slot']);
    expect(await page.locator('.task-line').textContent()).toContain('4 imports in progress');
    await shot('library-waiting-links-1280x800.png', waiting.first());
    await page.getByRole('radio', { name: 'Tapes' }).click();
    await expect.poll(() => page.locator('.shelf-tape-waiting').count()).toBe(2);
    await shot('library-waiting-links-tapes-1280x800.png', page.locator('.shelf-tape-waiting').first());
    await page.getByRole('radio', { name: 'Thumbnails' }).click();
    await page.locator('.source-grid').waitFor();

    await page.setViewportSize({ width: 480, height: 360 });
    await shot('library-waiting-links-480x360.png', waiting.first());
    await page.setViewportSize({ width: 1280, height: 800 });

    // By the keyboard alone: Tab from the layout choice reaches the newest waiting card first,
    // and Enter opens its row in Tasks.
    await page.getByRole('radio', { name: 'Thumbnails' }).focus();
    const named = 'https://video.example/held-w4, queued: follow it in Tasks';
    for (let i = 0; ; i++) {
      expect(i, 'Tab never reached the waiting card').toBeLessThan(10);
      await page.keyboard.press('Tab');
      if (await page.evaluate((x) => document.activeElement?.getAttribute('aria-label') === x, named)) break;
    }
    await page.keyboard.press('Enter');
    await page.locator('.job-row', { hasText: 'https://video.example/held-w4' }).waitFor();
    await go('/library');
    letGo(...names);
    // A waiting card takes the job's title once the link was looked up: wait for the sources' own.
    for (const name of names) await page.locator('.source-card:not(.source-card-waiting)', { hasText: `Linked ${name}` }).waitFor();
    expect(await waiting.count()).toBe(0);
  });
});
