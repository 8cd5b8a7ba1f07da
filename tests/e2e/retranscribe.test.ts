// "Transcribe again" end to end on the real program: a fake whisper-cli among the program's tools (it speaks
// the real one's version line and writes its JSON output), and a speech-model catalogue of the
// test run whose base.en is a small file made here. Without the model the confirmation says so,
// does not let the request start and leads to the speech settings; once the model is imported
// from a file there, the same button replaces the transcript with what whisper heard.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';

const shots = join(buildDir, 'screenshots', 'retranscribe');
let dovira: Launched;
let work: string;
let profile: string;
let browser: BrowserContext;
let page: Page;
let sourceId = '';

// Answers "--version" as whisper.cpp 1.9.5 does; a recognition run prints progress lines and
// writes the canned JSON beside the script to the output it was given, or, with a file "crash"
// beside it, crashes in the middle of its work as a segmentation fault does.
const fakeWhisper = `#!/bin/sh
PATH=/usr/bin:/bin
if [ "$1" = "--version" ]; then echo 'whisper.cpp version: 1.9.5' >&2; exit 0; fi
out=""; prev=""
for a in "$@"; do [ "$prev" = "--output-file" ] && out="$a"; prev="$a"; done
for p in 10 50 100; do echo "whisper_print_progress_callback: progress = $p%" >&2; done
if [ -e "$(dirname "$0")/crash" ]; then echo 'main: processing 64000 samples, 4.0 sec, 2 threads' >&2; kill -SEGV $$; fi
cat "$(dirname "$0")/canned.json" > "$out.json"
`;

// One whisper segment per word, as "--max-len 1" makes them.
function whisperJSON(words: [string, number, number][]) {
  const seg = ([text, from, to]: [string, number, number]) => ({ text, offsets: { from, to }, tokens: [{ text, offsets: { from, to } }] });
  return JSON.stringify({ transcription: [{ text: '[_BEG_]', offsets: { from: 0, to: 0 }, tokens: [] }, ...words.map(seg)] });
}

function ffmpeg(...args: string[]) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);
  expect(r.status, String(r.stderr)).toBe(0);
}

const sha256 = (b: Buffer) => createHash('sha256').update(b).digest('hex');
const pinned = (rev: string, file: string) => `https://huggingface.co/ggerganov/whisper.cpp/resolve/${rev}/${file}`;

async function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const r = await page.evaluate(async ([n, a]) => {
    const res = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, args: a }) });
    return (await res.json()) as { result?: unknown; error?: string };
  }, [name, args] as const);
  if (r.error) throw new Error(`${name}: ${r.error}`);
  return r.result as T;
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-retranscribe-'));
  const bin = join(work, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'whisper-cli'), fakeWhisper);
  chmodSync(join(bin, 'whisper-cli'), 0o755);
  writeFileSync(join(bin, 'canned.json'), whisperJSON([
    [' Listen', 0, 500], [' closely', 500, 1100], [' to', 1100, 1300], [' this.', 1300, 1900],
    [' Then', 2200, 2600], [' write', 2600, 3100], [' it', 3100, 3300], [' down.', 3300, 3900],
  ]));

  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=330:duration=4', '-c:a', 'libmp3lame', join(work, 'talk.mp3'));
  writeFileSync(join(work, 'talk.srt'), '1\n00:00:00,000 --> 00:00:01,200\nGood morning everyone.\n\n' +
    '2\n00:00:01,400 --> 00:00:02,600\nToday we listen closely.\n\n3\n00:00:02,800 --> 00:00:03,900\nThen we write it down.\n');

  // The catalogue of this run: base.en is the small file below; the pinned addresses stay, and
  // the model host's name leads to a closed loopback port, so nothing leaves this machine.
  const model = randomBytes(400_000);
  mkdirSync(join(work, 'picked'));
  writeFileSync(join(work, 'picked', 'ggml-base.en.bin'), model);
  const closed = spawnSync('python3', ['-c', 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'], { encoding: 'utf8' });
  const english = '5359861c739e955e79d9a303bcbc70fb988958b1';
  writeFileSync(join(work, 'catalogue.json'), JSON.stringify({
    models: [
      { id: 'base.en', filename: 'ggml-base.en.bin', size: model.length, sha256: sha256(model), url: pinned(english, 'ggml-base.en.bin') },
      { id: 'small.en', filename: 'ggml-small.en.bin', size: 1000, sha256: 'a'.repeat(64), url: pinned(english, 'ggml-small.en.bin') },
    ],
    connectTo: [`huggingface.co:443:127.0.0.1:${closed.stdout.trim()}`],
  }));

  dovira = await launchDovira({ tools: [bin], env: { DOVIRA_TEST_MODEL_CATALOG: join(work, 'catalogue.json') } });
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  const job = await call<string>('Import.FromFiles', join(work, 'talk.mp3'), join(work, 'talk.srt'), { downloadVideo: false, maxHeight: 0 });
  for (let state = ''; state !== 'done'; await new Promise((ok) => setTimeout(ok, 100))) {
    state = (await call<{ id: string; state: string }[]>('Import.Jobs')).find((j) => j.id === job)?.state ?? '';
    expect(['', 'running', 'done'], `import ended ${state}`).toContain(state);
  }
  sourceId = (await call<{ id: string }[]>('Library.List'))[0].id;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const rows = () => page.locator('.segment-row');
const rowTexts = async () => (await rows().locator('.segment-text').allTextContents()).map((x) => x.trim());

async function openSentences() {
  await goTo(page, '/library');
  await goTo(page, `/library/${sourceId}?panel=sentences`);
  await expect.poll(() => rows().count(), { timeout: 120_000 }).toBeGreaterThan(0);
}

describe('transcribing a source again', () => {
  test('without the model: the confirmation says so, offers only the speech settings, and starts nothing', async () => {
    await openSentences();
    expect(await rowTexts()).toEqual(['Good morning everyone.', 'Today we listen closely.', 'Then we write it down.']);
    await page.getByRole('button', { name: 'Transcribe again' }).click();
    const dialog = page.getByRole('dialog');
    await expect.poll(() => dialog.locator('.dialog-note').textContent())
      .toBe('The base.en model is not installed. Install it in the speech settings first. Open speech settings');
    expect(await dialog.getByRole('button', { name: 'Transcribe' }).isDisabled()).toBe(true);
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') {
        await page.evaluate(() => localStorage.setItem('dovira.theme.v2', JSON.stringify({ palette: 'klein', mode: 'dark' })));
        await page.reload();
        await page.getByRole('button', { name: 'Transcribe again' }).click();
        await expect.poll(() => dialog.getByRole('button', { name: 'Transcribe' }).isDisabled()).toBe(true);
      }
      for (const [w, h] of [[1280, 800], [480, 360]]) {
        await page.setViewportSize({ width: w, height: h });
        // The dialog rises into place; the picture waits for it to stand still.
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity));
        await page.screenshot({ path: join(shots, `confirm-no-model-${theme}-${w}x${h}.png`) });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await page.evaluate(() => localStorage.removeItem('dovira.theme.v2'));
    expect((await call<{ id: string }[]>('Import.Jobs')).length).toBe(1);  // the first import only

    // The dialog leads to the speech settings, where the model is imported from a file.
    await dialog.getByRole('link', { name: 'Open speech settings' }).click();
    await page.locator('[data-model="base.en"]').waitFor();
    await call('TestDialogs.QueueOpen', [join(work, 'picked', 'ggml-base.en.bin')]);
    await page.getByRole('button', { name: 'Import model file…' }).click();
    await page.locator('.toast', { hasText: 'The base.en model is ready.' }).waitFor({ timeout: 120_000 });
    await expect.poll(() => page.locator('[data-model="base.en"] .badge').textContent()).toBe('Verified');
  });

  test('with the imported model: no warning, and the transcript becomes what whisper heard', async () => {
    await openSentences();
    // The button is enabled once the settings, the models and the tools have been read, so the
    // dialog knows from the start whether to warn.
    await page.getByRole('button', { name: 'Transcribe again' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Transcribe' }).waitFor();
    expect(await dialog.locator('.dialog-note').count()).toBe(0);
    await dialog.getByRole('button', { name: 'Transcribe' }).click();
    await page.locator('.toast', { hasText: 'The transcript was updated.' }).waitFor({ timeout: 120_000 });
    await expect.poll(rowTexts, { timeout: 120_000 }).toEqual(['Listen closely to this.', 'Then write it down.']);
    expect(await page.locator('.retranscribe').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'transcribed-again.png') });
    const source = (await call<{ id: string; transcriptOrigin?: string }[]>('Library.List')).find((s) => s.id === sourceId);
    expect(source?.transcriptOrigin).toBe('asr');
  });

  // A whisper-cli that crashes: the failure says it stopped with the signal, not its last line,
  // which was only what it was printing then.
  test('a whisper-cli that crashes is said to have stopped with its signal', async () => {
    writeFileSync(join(work, 'bin', 'crash'), '');
    try {
      await openSentences();
      await page.getByRole('button', { name: 'Transcribe again' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Transcribe' }).click();
      const failed = page.locator('.retranscribe.notice-bad');
      await failed.waitFor({ timeout: 120_000 });
      expect(await failed.locator('.tool-said').textContent()).toBe('whisper-cli stopped with the signal SIGSEGV.');
      expect(await failed.textContent()).not.toContain('main: processing');
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: join(shots, 'crashed-1280.png') });
      await page.setViewportSize({ width: 480, height: 360 });
      await failed.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, 'crashed-480.png') });
      await page.setViewportSize({ width: 1280, height: 800 });
    } finally {
      rmSync(join(work, 'bin', 'crash'), { force: true });
    }
  });
});
