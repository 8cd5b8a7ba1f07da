// What a new user meets without the right tools, on the real program in a real browser: a yt-dlp
// too old for Dovira (a fake one that reports 2023.03.04, found first) hiding a current one in a
// later folder, as Debian's /usr/bin/yt-dlp hides one in ~/.local/bin, and no whisper-cli nor
// speech model. A pasted link is refused before any job starts, Settings says how to
// install a current yt-dlp, and audio without subtitles that fails at the speech stage says why
// and how to go on in Tasks, on its Library card and on its own page. A whisper-cli too old for
// Dovira, put in place later, is never called ready: the speech settings say which version was
// found and which is needed, and a retried import fails on it and says so.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'import-tools');
let dovira: Launched;
let work: string;
let profile: string;
let browser: BrowserContext;
let page: Page;
let bin: string;
let later: string;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-import-tools-'));
  bin = join(work, 'bin');
  mkdirSync(bin);
  later = join(work, 'later-bin');
  mkdirSync(later);
  writeFileSync(join(later, 'yt-dlp'), '#!/bin/sh\necho 2025.12.01\n');
  chmodSync(join(later, 'yt-dlp'), 0o755);
  for (const name of ['ffmpeg', 'ffprobe']) symlinkSync(`/usr/bin/${name}`, join(bin, name));
  writeFileSync(join(bin, 'yt-dlp'), '#!/bin/sh\necho 2023.03.04\n');
  chmodSync(join(bin, 'yt-dlp'), 0o755);
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=4',
    '-c:a', 'libmp3lame', join(work, 'talk.mp3')]);
  expect(r.status, String(r.stderr)).toBe(0);
  dovira = await launchDovira({ tools: [bin, later] });
  ({ browser, profile } = await openBrowser());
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

async function call(name: string, ...args: unknown[]) {
  return page.evaluate(async ({ name, args }) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await r.json()) as { result?: unknown; error?: string };
  }, { name, args });
}

// Screens rise into place; the picture is taken once they stand still. Each at desktop size and
// at 480x360, in the light theme and then in the dark one.
async function shots3(name: string, focus?: string) {
  const take = async (file: string) => {
    if (focus) await page.locator(focus).first().scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
    await page.screenshot({ path: join(shots, file) });
  };
  await take(`${name}-1280x800.png`);
  await page.setViewportSize({ width: 480, height: 360 });
  await take(`${name}-480x360.png`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
  await page.reload();
  await page.locator('.rail').waitFor();
  await take(`${name}-dark-1280x800.png`);
  await page.setViewportSize({ width: 480, height: 360 });
  await take(`${name}-dark-480x360.png`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
  await page.reload();
  await page.locator('.rail').waitFor();
}

// Tabs until a button or link with this text is focused; a keyboard user's way to a control.
async function tabTo(text: string, max = 40) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((x) => document.activeElement?.textContent?.trim() === x, text)) return;
  }
  throw new Error(`never reached "${text}" by Tab`);
}

describe('a link while yt-dlp is too old', () => {
  test('the form names the version needed and refuses the link before starting; Settings says how to install', async () => {
    const line = page.locator('.add-tool-line', { hasText: 'yt-dlp' });
    await expect.poll(() => line.textContent())
      .toBe('Pasting a link needs yt-dlp 2025.11.12 or later; the one found is 2023.03.04. Open settings');
    const address = 'https://video.example/watch?v=1';
    await page.locator('#import-url').fill(address);
    await page.locator('#import-url').press('Enter');
    const refused = page.locator('.add-refused');
    await refused.waitFor();
    expect(await refused.getAttribute('role')).toBe('alert');
    expect(await refused.textContent()).toMatch(/^The link was not added\. Pasting a link needs yt-dlp 2025\.11\.12 or later/);
    expect((await call('Import.Jobs')).result).toEqual([]);
    expect(await page.locator('.toast', { hasText: 'Import started' }).count()).toBe(0);
    expect(await page.locator('#import-url').inputValue()).toBe(address);
    await page.screenshot({ path: join(shots, 'library-refused-1280x800.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'library-refused-480x360.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    // From the refusal to the tools by keyboard.
    await page.locator('#import-url').focus();
    await tabTo('Open settings');
    await page.keyboard.press('Enter');
    const row = page.locator('.tool-row', { hasText: 'yt-dlp' });
    await expect.poll(() => row.locator('.tool-hint:not(.tool-newer)').textContent())
      .toBe('This version is too old: Dovira needs 2025.11.12 or later. Update it and check again.');
    expect(await row.textContent()).toMatch(/^yt-dlpNeeds attentionVersion 2023\.03\.04/);
    // Which copy was found, and the current one it hides.
    expect(await row.locator('.tool-path').textContent()).toBe(`Found at ${join(bin, 'yt-dlp')}`);
    expect(await row.locator('.tool-newer').textContent()).toBe(
      `A newer copy, version 2025.12.01, is hidden behind this one: ${join(later, 'yt-dlp')}. Dovira uses the first copy it finds. ` +
        "Remove the older one, then check again. Putting the newer one's folder earlier in PATH helps only after Dovira is started again: " +
        'a running Dovira keeps the PATH it started with.');
    const card = page.locator('.settings-card');
    expect(await card.textContent()).toContain('pipx install "yt-dlp[default]"');
    expect(await card.textContent()).toContain('Deno 2.0 or later');
    await tabTo('Check again');
    await page.keyboard.press('Enter');
    // The check is seen to have run, though its answer is the same, and the focus stays.
    await expect.poll(() => page.locator('.tool-checked').textContent()).toBe('Checked again.');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Check again');
    await expect.poll(() => row.textContent()).toContain('Dovira needs 2025.11.12 or later');
    await shots3('settings-tools', '.tool-newer');
  });
});

describe('the speech settings without whisper-cli', () => {
  test('they give the build steps for Debian 12 and the folders searched', async () => {
    await goTo(page, '/settings?section=speech');
    const steps = page.locator('.whisper-install');
    await steps.waitFor();
    expect(await steps.textContent()).toContain('apt install build-essential cmake');
    expect(await steps.locator('li').allTextContents()).toEqual([
      expect.stringMatching(/^Install the build tools/),
      expect.stringMatching(/^Download the source code archive/),
      'Build it: cmake -B build -DBUILD_SHARED_LIBS=OFF, then cmake --build build -j --config Release. The program is build/bin/whisper-cli.',
      'Put it into your own programs folder: mkdir -p ~/.local/bin, then cp build/bin/whisper-cli ~/.local/bin/.',
    ]);
    expect(await steps.textContent()).toContain('then in ~/.local/bin, /usr/local/bin and /usr/bin');
    await shots3('settings-speech', '.whisper-install');
  });
});

// Neither whisper-cli nor a model: both are named at once, so the retry after installing one
// does not fail for the other.
const both = 'Neither whisper-cli nor a speech model is installed. Install whisper-cli and download a model in the speech settings, then retry.';
const tooOld = 'This whisper-cli version is not supported. Install version 1.9.5 or a later 1.x version. ' +
  'No speech model is installed either: download one in the speech settings.';

describe('audio without subtitles and no whisper-cli', () => {
  test('Tasks, the Library card and the source page say why, offer both ways forward, and show the audio length', async () => {
    const started = await call('Import.FromFiles', join(work, 'talk.mp3'), '', { downloadVideo: false, maxHeight: 0 });
    expect(started.error).toBeUndefined();
    await goTo(page, '/tasks');
    const job = page.locator('.job-row', { hasText: 'talk.mp3' });
    await expect.poll(() => job.locator('.job-error').textContent(), { timeout: 120_000 })
      .toBe(both);
    expect(await job.textContent()).toContain('Or import the audio again together with its subtitle file (.srt or .vtt)');
    expect(await job.getByRole('link', { name: 'Open speech settings' }).count()).toBe(1);
    await shots3('tasks');

    await goTo(page, '/library');
    const card = page.locator('.source-card', { hasText: 'talk.mp3' });
    await expect.poll(() => card.locator('.source-card-reason').first().textContent())
      .toBe(both);
    expect(await card.getByRole('link', { name: 'Open speech settings' }).count()).toBe(1);
    expect(await card.locator('.source-card-duration').textContent()).toBe('0:04');
    await shots3('library-card');

    // The card's link by keyboard to the source's page.
    await card.locator('.source-card-link').focus();
    await page.keyboard.press('Enter');
    const failure = page.locator('.ws-failure');
    await failure.waitFor();
    const meta = await page.locator('.ws-meta').textContent();
    expect(meta).toMatch(/^0:04 · 0 sentences/);
    expect(meta).not.toContain('Subtitle file');
    expect(await failure.locator('#ws-failure-title').textContent()).toBe('This source could not be imported.');
    expect(await failure.locator('.ws-failure-reason').textContent()).toBe(both);
    expect(await failure.getByRole('button', { name: 'Retry' }).count()).toBe(1);
    expect(await failure.getByRole('link').allTextContents()).toEqual(['Open speech settings', 'Add a source in Library', 'Open in Tasks']);
    await shots3('source-failed');
    // A whisper-cli too old for Dovira is put in place, so that the retried job fails for a
    // reason of its own: the reason shown before the retry cannot stand in for it.
    writeFileSync(join(bin, 'whisper-cli'), "#!/bin/sh\necho 'whisper.cpp version: 1.9.3-dev' >&2\n");
    chmodSync(join(bin, 'whisper-cli'), 0o755);
    await page.locator('.ws-back').focus();
    await tabTo('Retry');
    const retried = page.waitForResponse((r) => r.url().endsWith('/bridge/call') && (r.request().postData() ?? '').includes('"Import.Retry"'));
    await page.keyboard.press('Enter');
    expect(await (await retried).json()).not.toHaveProperty('error');
    await expect.poll(() => failure.locator('.ws-failure-reason').textContent()).toBe(tooOld);
    expect(await failure.getByRole('link', { name: 'Open speech settings' }).count()).toBe(1);

    // In Tasks, by keys: Retry of the job, which runs and fails again at once; the focus follows
    // the row back to its Retry, for the next try, not to the page.
    await goTo(page, '/tasks');
    const failedRow = page.locator('.job-row').filter({ has: page.getByRole('button', { name: 'Retry' }) }).first();
    const jobId = await failedRow.getAttribute('data-job');
    const row = page.locator(`.job-row[data-job="${jobId}"]`);
    await row.getByRole('button', { name: 'Retry' }).focus();
    const again = page.waitForResponse((r) => r.url().endsWith('/bridge/call') && (r.request().postData() ?? '').includes('"Import.Retry"'));
    await page.keyboard.press('Enter');
    expect(await (await again).json()).not.toHaveProperty('error');
    await expect.poll(() => row.locator('.badge').textContent()).toBe('Failed');
    await expect.poll(() => row.evaluate((el) => el.contains(document.activeElement) && document.activeElement?.textContent)).toBe('Retry');
    await shots3('tasks-retried-failed-again', `.job-row[data-job="${jobId}"]`);
  });
});

describe('the speech settings with a whisper-cli too old', () => {
  test('it needs attention, with the version found, the one needed and the build steps; Check again is seen to run', async () => {
    await goTo(page, '/settings?section=speech');
    const row = page.locator('.tool-row', { hasText: 'Whisper program' });
    await expect.poll(() => row.locator('.badge').textContent()).toBe('Needs attention');
    expect(await row.textContent()).toContain('Version 1.9.3-dev');
    expect(await row.locator('.tool-hint').textContent())
      .toBe('The whisper-cli found is version 1.9.3-dev, which is too old: Dovira needs 1.9.5 or later.');
    expect(await row.locator('.tool-path').textContent()).toBe(`Found at ${join(bin, 'whisper-cli')}`);
    const steps = page.locator('.whisper-install');
    expect(await steps.locator('li').count()).toBe(4);
    await row.getByRole('button', { name: 'Check again' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => row.locator('.tool-checked').textContent()).toBe('Checked again.');
    expect(await row.locator('.badge').textContent()).toBe('Needs attention');
    await shots3('settings-speech-too-old', '.tool-row');
  });
});
