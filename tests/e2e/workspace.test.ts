// The source workspace against the real program: the real player runs in real time on SDL's
// dummy driver and pushes its positions. Two sources are imported first: spoken audio with an
// SRT through Import.FromFiles, and a video through Import.FromURL answered by a fake yt-dlp
// among the program's tools that hands out an H.264 clip, its audio, a thumbnail and subtitles.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, launchDovira, type Launched } from './launcher';
import { makeFakeYtDlp } from './seed';

const shots = join(buildDir, 'screenshots', 'workspace');
let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
let audioId = '';
let videoId = '';
let speech: { mp3: string; srt: string };

const sentences = [
  'Good morning and welcome to the lesson.',
  'Today we listen to a short story.',
  'The weather was cold but the sun was bright.',
  'She walked to the station with her brother.',
  'The train was late again that morning.',
  'They talked about the summer holidays.',
];

function srtTime(ms: number) {
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor(ms / 60_000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  const pad = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${pad(h)}:${pad(m)}:${pad(s)},${pad(ms % 1000, 3)}`;
}

function ffmpeg(...args: string[]) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);
  expect(r.status, String(r.stderr)).toBe(0);
}

// Speech when espeak-ng is there, else tones of the same length: the SRT carries the words.
function makeSpeech(dir: string): { mp3: string; srt: string } {
  const cues: string[] = [];
  const parts: string[] = [];
  let at = 0;
  sentences.forEach((text, i) => {
    const wav = join(dir, `s${i}.wav`);
    const spoken = spawnSync('espeak-ng', ['-s', '150', '-w', wav, text]);
    if (spoken.status !== 0) ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${220 + 40 * i}:duration=2.4`, '-ar', '22050', wav);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', wav], { encoding: 'utf8' });
    const ms = Math.round(Number(probe.stdout.trim()) * 1000);
    cues.push(`${i + 1}\n${srtTime(at)} --> ${srtTime(at + ms)}\n${text}\n`);
    parts.push(wav);
    at += ms + 300;
    const gap = join(dir, `g${i}.wav`);
    ffmpeg('-f', 'lavfi', '-i', 'anullsrc=r=22050:cl=mono', '-t', '0.3', gap);
    parts.push(gap);
  });
  writeFileSync(join(dir, 'list.txt'), parts.map((p) => `file '${p}'`).join('\n'));
  const mp3 = join(dir, 'story.mp3');
  ffmpeg('-f', 'concat', '-safe', '0', '-i', join(dir, 'list.txt'), '-ar', '44100', '-c:a', 'libmp3lame', mp3);
  const srt = join(dir, 'story.srt');
  writeFileSync(srt, cues.join('\n'));
  return { mp3, srt };
}

async function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const r = await page.evaluate(async ({ name, args }) => {
    const res = await fetch('/bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
    return (await res.json()) as { result?: unknown; error?: string };
  }, { name, args });
  if (r.error) throw new Error(`${name}: ${r.error}`);
  return r.result as T;
}

interface State { sourceId: string; segmentId: string; positionMs: number; playing: boolean; rate: number }
const state = () => call<State>('Player.State');

// Polls until `ok`; the limit only turns a hang into a failure.
async function until<T>(what: string, read: () => Promise<T>, ok: (v: T) => boolean, ms = 120_000): Promise<T> {
  const end = Date.now() + ms;
  let last: T = await read();
  while (!ok(last)) {
    if (Date.now() > end) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
    last = await read();
  }
  return last;
}

// Through the library, so that the workspace is made afresh even for the same source.
async function openSource(id: string, t?: number) {
  await page.evaluate(() => (window.location.hash = '/library'));
  await page.evaluate((h) => (window.location.hash = h), `/library/${id}` + (t === undefined ? '' : `?t=${t}`));
  await page.locator('.ws-controls').waitFor({ timeout: 120_000 });
}

const key = (k: string) => page.keyboard.press(k);
const currentLine = () => page.evaluate(() => Number(document.querySelector('.transcript-line.is-current')?.getAttribute('data-index') ?? -1));

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  media = mkdtempSync(join(tmpdir(), 'dovira-workspace-'));
  speech = makeSpeech(media);
  const bin = makeFakeYtDlp(media);
  dovira = await launchDovira({ tools: [bin] });
  profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
  await page.locator('nav').first().waitFor();

  const jobs = [
    await call<string>('Import.FromFiles', speech.mp3, speech.srt, { downloadVideo: false, maxHeight: 0 }),
    await call<string>('Import.FromURL', 'https://video.example/watch/clip1', { downloadVideo: true, maxHeight: 0 }),
  ];
  await until('imports', () => call<{ id: string; state: string; error: string }[]>('Import.Jobs'),
    // Two imports through ffmpeg on a loaded machine: the limit only turns a hang into a failure.
    (list) => jobs.every((id) => list.some((j) => j.id === id && j.state !== 'running')), 480_000);
  const list = await call<{ id: string; title: string; status: string; hasVideo: boolean }[]>('Library.List');
  for (const s of list) expect(s.status, JSON.stringify(await call('Import.Jobs'))).toBe('ready');
  audioId = list.find((s) => !s.hasVideo)!.id;
  videoId = list.find((s) => s.hasVideo)!.id;
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('an audio source', () => {
  test('play and pause, next, previous, repeat and loop by the watch keys', async () => {
    await openSource(audioId);
    expect(await page.locator('.transcript-line').count()).toBe(sentences.length);
    await expect.poll(() => page.locator('.ws-switch').first().isDisabled()).toBe(true);
    await key('k');
    await until('playing', state, (s) => s.playing && s.sourceId === audioId);
    await page.getByText('Playing', { exact: true }).waitFor({ state: 'attached' });
    await until('positions reach the page', () => page.locator('.ws-seek').inputValue(), (v) => Number(v) > 0);
    await key('k');
    await until('paused', state, (s) => !s.playing);
    // However far it played meanwhile (a busy machine can take seconds to pause), the page's
    // own slider puts it back at the start; paused, the page alone moves its position.
    const slider = page.locator('.ws-seek');
    const box = (await slider.boundingBox())!;
    await page.mouse.click(box.x + 1, box.y + box.height / 2);
    await until('back at the start', currentLine, (i) => i === 0);
    await slider.blur();  // the arrow keys below are the page's, not the slider's

    // With the loop on, playback stays in the sentence each key picks, so the walk does not
    // depend on how fast the machine plays on between two keys.
    const segs = await call<{ id: string }[]>('Library.Segments', audioId);
    const looping = (i: number) => until(`looping sentence ${i}`, async () => ({ s: await state(), line: await currentLine() }),
      (v) => v.s.playing && v.s.segmentId === segs[i].id && v.line === i);
    await key('l');
    await looping(0);
    expect(await page.getByRole('button', { name: /Loop sentence/ }).getAttribute('aria-pressed')).toBe('true');
    await key('ArrowRight');
    await looping(1);
    await key('ArrowRight');
    await looping(2);
    await key('ArrowLeft');
    await looping(1);
    await key('r');
    await looping(1);

    // Loop off while playing: the whole source plays on.
    await key('l');
    await until('source again', state, (s) => s.playing && s.segmentId === '');
    await key('k');
    await until('paused', state, (s) => !s.playing);
  });

  test('the transcript stops following after a wheel scroll; "Follow playback" resumes it', async () => {
    await openSource(audioId);
    expect(await page.getByRole('button', { name: 'Follow playback' }).count()).toBe(0);
    await page.locator('.transcript').hover();
    await page.mouse.wheel(0, 200);
    await page.getByRole('button', { name: 'Follow playback' }).click();
    expect(await page.getByRole('button', { name: 'Follow playback' }).count()).toBe(0);
    await page.locator('.transcript-play').nth(3).click();
    await until('line 3 current', currentLine, (i) => i === 3);
    await until('playing there', state, (s) => s.playing);
    await key('k');
    await until('paused', state, (s) => !s.playing);
  });

  test('the slider seeks, the rate steps, and leaving the screen stops the player', async () => {
    await openSource(audioId);
    const slider = page.locator('.ws-seek');
    const box = (await slider.boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.6, box.y + box.height / 2);
    const at = Number(await slider.inputValue());
    expect(at).toBeGreaterThan(0);
    // Paused: nothing was sent; the next play starts there.
    expect((await state()).playing).toBe(false);
    await key('k');
    const s = await until('playing from the slider', state, (x) => x.playing && x.positionMs > 0);
    expect(s.positionMs).toBeGreaterThanOrEqual(at - 200);

    // The slider keeps its own arrow keys; the rate keys work from the screen.
    await page.locator('h1').focus();
    await key('Alt+ArrowDown');
    await expect.poll(() => page.locator('.ws-rate-value').textContent()).toBe('0.95×');
    await until('rate down', state, (x) => Math.abs(x.rate - 0.95) < 1e-6);
    await key('Alt+ArrowUp');
    await key('Alt+ArrowUp');
    await expect.poll(() => page.locator('.ws-rate-value').textContent()).toBe('1.05×');
    await until('rate up', state, (x) => Math.abs(x.rate - 1.05) < 1e-6);

    await page.evaluate(() => (window.location.hash = '/library'));
    await until('stopped on leaving', state, (x) => !x.playing);
  });
});

describe('a video source', () => {
  test('the muted video is revealed and stays in step with the player', async () => {
    await openSource(videoId);
    // The first sentence over and over: the player keeps playing until it is paused, however long
    // a loaded machine takes to reveal the picture.
    await key('l');
    await until('playing', state, (s) => s.playing);
    await page.locator('.stage-picture[data-shown="video"]').waitFor({ timeout: 120_000 });
    // Playing, the video plays along, muted: it runs and its time moves on. How closely it
    // follows in real time depends on the machine's speed, so it is judged once paused.
    const video = () => page.evaluate(() => {
      const v = document.querySelector('video')!;
      const slider = document.querySelector<HTMLInputElement>('.ws-seek')!;
      const shown = document.querySelector('.stage-picture')?.getAttribute('data-shown');
      return { time: v.currentTime, paused: v.paused, muted: v.muted, slider: Number(slider.value) / 1000, shown };
    });
    const times = new Set<number>();
    await expect.poll(async () => {
      const v = await video();
      if (!v.paused) times.add(v.time);
      return times.size;
    }).toBeGreaterThan(1);
    expect((await video()).muted).toBe(true);
    await page.screenshot({ path: join(shots, 'video-1280x800.png') });
    await key('k');
    await until('paused', state, (s) => !s.playing);
    // Paused, the picture is brought to the player's position and held there. It is judged
    // against the player's own position: the slider's value is rounded to its 100 ms step, which
    // on top of the picture's 80 ms window could read as out of step when it is not.
    await until('the picture in step', async () => {
      const v = await video();
      const player = await state();
      return { ...v, player, drift: Math.abs(v.time - player.positionMs / 1000) };
    }, (v) => v.paused && !v.player.playing && v.drift < 0.1);
    await page.locator('.stage-picture[data-shown="video"]').waitFor({ timeout: 120_000 });
  });

  test('captions toggle with C; the cover choice is kept per source across a reload', async () => {
    await openSource(videoId, 5000);
    await page.locator('.ws-caption-row .lyric').first().waitFor();
    await key('c');
    await expect.poll(() => page.locator('.ws-caption-row .lyric').count()).toBe(0);
    await key('c');
    await expect.poll(() => page.locator('.ws-caption-row .lyric').count()).toBeGreaterThan(0);

    await page.getByRole('button', { name: 'Cover' }).click();
    await page.reload();
    await page.locator('.ws-controls').waitFor({ timeout: 120_000 });
    expect(await page.getByRole('button', { name: 'Cover' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('video').count()).toBe(0);
    await openSource(audioId);
    await page.screenshot({ path: join(shots, 'audio-1280x800.png') });
    await page.setViewportSize({ width: 480, height: 360 });
    await page.screenshot({ path: join(shots, 'audio-480x360.png') });
    await openSource(videoId);
    await page.getByRole('button', { name: 'Video' }).click();
    expect(await page.getByRole('button', { name: 'Video' }).getAttribute('aria-pressed')).toBe('true');
    // Paused: the video plays muted until a frame in step is shown, then pauses there.
    await page.locator('.stage-picture[data-shown="video"]').waitFor({ timeout: 120_000 });
    await expect.poll(() => page.evaluate(() => document.querySelector('video')!.paused)).toBe(true);
    await page.screenshot({ path: join(shots, 'video-480x360.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

// Deleted in another window while its page is open: the next thing that would play says the
// source is not in the library, and nothing of it plays.
describe('a source deleted elsewhere', () => {
  const gone = 'This source is not in the library. It may have been deleted.';
  test.each([
    ['Space', () => key('Space')],
    ['ArrowRight', () => key('ArrowRight')],
    ['R', () => key('r')],
    ['a transcript click', () => page.locator('.transcript-play').nth(2).click()],
  ])('answers %s with "not in the library"', async (what, act) => {
    const job = await call<string>('Import.FromFiles', speech.mp3, speech.srt, { downloadVideo: false, maxHeight: 0 });
    const done = await until('the import', () => call<{ id: string; state: string; sourceId: string }[]>('Import.Jobs'),
      (list) => list.some((j) => j.id === job && j.state !== 'running'));
    const id = done.find((j) => j.id === job)!.sourceId;
    await openSource(id);
    await until('loaded', state, (s) => s.sourceId === id);
    await call('Library.Delete', id);
    await act();
    await page.getByText(gone).waitFor();
    expect((await state()).playing).toBe(false);
    expect(await page.locator('.toast', { hasText: 'Check the supplied values' }).count()).toBe(0);
    if (what === 'Space') {
      await page.screenshot({ path: join(shots, 'deleted-elsewhere-space-1280x800.png') });
      await page.setViewportSize({ width: 480, height: 360 });
      await page.screenshot({ path: join(shots, 'deleted-elsewhere-space-480x360.png') });
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
