// The Player object through the page host in a real browser: a source loads, a looping segment
// plays on the back end's audio output (SDL's dummy driver) and its passes arrive as
// "PlayerSegmentEnded" events; the source's thumbnail URL is shown by an <img>.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const buildDir = process.env.DOVIRA_BUILD_DIR || join(root, 'build');
const hostBin = join(buildDir, 'src/service/dovira_player_e2e_host');

type BridgeWindow = Window & {
  bridge: {
    call(name: string, ...args: unknown[]): Promise<unknown>;
    on(event: string, h: (p: unknown) => void): () => void;
    mediaUrl(url: string): string;
  };
};

let work: string;
let host: ChildProcess;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(hostBin), `${hostBin} (build first)`).toBe(true);
  work = mkdtempSync(join(tmpdir(), 'dovira-player-e2e-'));
  const thumb = join(work, 'thumb.jpg');
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=32x24', '-frames:v', '1', '-y', thumb], {
    stdio: 'inherit',
  });
  expect(ff.status, 'ffmpeg made the thumbnail').toBe(0);
  host = spawn(hostBin, ['--thumb', thumb], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise<URL>((ok, fail) => {
    let out = '';
    host.on('error', fail);
    host.on('exit', (code) => fail(new Error(`player host exited with ${code}`)));
    host.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /page host: (\S+)\n/.exec(out);
      if (m) ok(new URL(m[1]));
    });
  });
  browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(address.href);
  await page.waitForSelector('body[data-ready="1"]');
});

afterAll(async () => {
  await browser?.close();
  host?.removeAllListeners('exit');
  host?.kill('SIGTERM');
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('player', () => {
  test('a looping segment plays and reports its passes', async () => {
    const got = await page.evaluate(async () => {
      const b = (window as unknown as BridgeWindow).bridge;
      const ended: unknown[] = [];
      const twoPasses = new Promise<void>((ok) => {
        const off = b.on('PlayerSegmentEnded', (p) => {
          ended.push(p);
          if (ended.length === 2) {
            off();
            ok();
          }
        });
      });
      await b.call('Player.Load', 'src1');
      await b.call('Player.PlaySegment', 'seg1', { rate: 1.5, padMs: 50, loop: true, tailMs: 100 });
      const playing = await b.call('Player.State');
      await twoPasses;
      await b.call('Player.Stop');
      return { ended, playing, stopped: await b.call('Player.State') };
    });
    expect(got.ended).toEqual([
      { segmentId: 'seg1', loopCount: 1 },
      { segmentId: 'seg1', loopCount: 2 },
    ]);
    expect(got.playing).toMatchObject({ sourceId: 'src1', segmentId: 'seg1', playing: true, rate: 1.5 });
    expect(got.stopped).toEqual({ sourceId: 'src1', segmentId: '', positionMs: 0, playing: false, rate: 1.5 });
  });

  test('a refused command rejects with its public code', async () => {
    const message = await page.evaluate(() =>
      (window as unknown as BridgeWindow).bridge.call('Player.PlaySegment', 'seg1', { rate: 2 }).then(
        () => 'resolved',
        (e: Error) => e.message,
      ),
    );
    expect(message).toMatch(/^invalid\.argument: /);
  });

  test('the thumbnail shows in an <img>', async () => {
    const shown = await page.evaluate(async () => {
      const b = (window as unknown as BridgeWindow).bridge;
      const url = (await b.call('Test.ThumbURL', 'src1')) as string;
      // Loaded without being put on the page.
      const img = new Image();
      await new Promise((ok, fail) => {
        img.onload = ok;
        img.onerror = () => fail(new Error('thumbnail did not load'));
        img.src = b.mediaUrl(url);
      });
      return { url, width: img.naturalWidth, height: img.naturalHeight };
    });
    expect(shown.url).toMatch(/^dovira:\/\/thumb\/[0-9a-f]{32}$/);
    expect(shown).toMatchObject({ width: 32, height: 24 });
  });
});
