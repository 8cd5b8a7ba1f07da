// The page host driven by a real browser: the test page calls toy bound objects through the
// page's bridge, gets a coded error, hears a pushed event and loads ranged media from the media
// origin; requests without the token, with a wrong token, a wrong Host or a foreign Origin are
// refused and reach no bound method.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const buildDir = process.env.DOVIRA_BUILD_DIR || join(root, 'build');
const hostBin = join(buildDir, 'src/platform/pagehost/dovira_e2e_host');

type BridgeWindow = Window & {
  bridge: {
    call(name: string, ...args: unknown[]): Promise<unknown>;
    once(event: string, h: (p: unknown) => void): () => void;
    on(event: string, h: (p: unknown) => void): () => void;
    mediaUrl(url: string): string;
  };
};

let work: string;
let host: ChildProcess;
let address: URL;
let browser: BrowserContext;
let page: Page;

function startHost(media: string | null): Promise<{ proc: ChildProcess; url: URL }> {
  const proc = spawn(hostBin, media ? ['--media', media] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((ok, fail) => {
    let out = '';
    proc.on('error', fail);
    proc.on('exit', (code) => fail(new Error(`page host exited with ${code}`)));
    proc.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /page host: (\S+)\n/.exec(out);
      if (m) ok({ proc, url: new URL(m[1]) });
    });
  });
}

// A raw request, so that the Host and Origin headers are ours to choose.
function raw(
  method: string,
  path: string,
  headers: Record<string, string>,
  body?: string,
): Promise<{ status: number; text: string }> {
  return new Promise((ok, fail) => {
    const req = request(
      { host: '127.0.0.1', port: Number(address.port), method, path, headers, setHost: false },
      (res) => {
        let text = '';
        res.on('data', (c: Buffer) => (text += c.toString()));
        res.on('end', () => ok({ status: res.statusCode ?? 0, text }));
      },
    );
    req.on('error', fail);
    if (body) req.write(body);
    req.end();
  });
}

beforeAll(async () => {
  expect(existsSync(hostBin), `${hostBin} (build first)`).toBe(true);
  work = mkdtempSync(join(tmpdir(), 'dovira-e2e-'));
  const mp4 = join(work, 'sample.mp4');
  // Two seconds of H.264 with the index up front, as an imported video would be.
  const ff = spawnSync(
    'ffmpeg',
    ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-t', '2', '-pix_fmt', 'yuv420p',
     '-c:v', 'libx264', '-movflags', '+faststart', '-y', mp4],
    { stdio: 'inherit' },
  );
  expect(ff.status, 'ffmpeg made the sample video').toBe(0);
  const started = await startHost(mp4);
  host = started.proc;
  address = started.url;
  // One browser for the whole file, on a fresh profile of its own.
  browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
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

describe('page host', () => {
  test('the address leaves the token behind for a cookie', async () => {
    expect(page.url()).toBe(`${address.origin}/`);
    const cookies = await browser.cookies();
    expect(cookies).toHaveLength(1);
    expect(cookies[0]).toMatchObject({ httpOnly: true, sameSite: 'Strict', value: address.searchParams.get('token') });
  });

  test('a call round-trips and a coded error rejects with its text', async () => {
    const echoed = await page.evaluate(() => (window as unknown as BridgeWindow).bridge.call('Toy.Echo', 1, 'two', { three: null }));
    expect(echoed).toEqual([1, 'two', { three: null }]);
    const failure = await page.evaluate(() =>
      (window as unknown as BridgeWindow).bridge.call('Toy.Fail').then(
        () => 'resolved',
        (e: Error) => e.message,
      ),
    );
    expect(failure).toBe('toy.failed: The toy failed on purpose.');
  });

  test('a pushed event reaches the page', async () => {
    const got = await page.evaluate(
      () =>
        new Promise((ok) => {
          const b = (window as unknown as BridgeWindow).bridge;
          b.once('ImportProgress', ok);
          void b.call('Toy.Emit', 'ImportProgress', { id: 'job1', progress: 0.5 });
        }),
    );
    expect(got).toEqual({ id: 'job1', progress: 0.5 });
  });

  test('dialogs are answered from the queue of the test mode', async () => {
    const chosen = await page.evaluate(async () => {
      const b = (window as unknown as BridgeWindow).bridge;
      await b.call('TestDialogs.QueueOpen', ['/media/a.mp3', '/media/a.srt']);
      return [await b.call('Toy.ChooseFiles'), await b.call('Toy.ChooseFiles'), await b.call('TestDialogs.Asked')];
    });
    expect(chosen).toEqual([['/media/a.mp3', '/media/a.srt'], [], ['open: Choose media', 'open: Choose media']]);
  });

  test('dovira: media load with ranges', async () => {
    // The media come from an origin of their own (the page's few connections stay for the bridge):
    // the page only shows them, so the ranged read is the test's own, at the address the page uses.
    const url = new URL(await page.evaluate(() => (window as unknown as BridgeWindow).bridge.mediaUrl('dovira://bytes/pattern')));
    expect(url.origin).not.toBe(address.origin);
    expect(url.hostname).toBe('127.0.0.1');
    expect(url.pathname).toMatch(/^\/[0-9a-f]{64}\/bytes\/pattern$/);
    const r = await fetch(url, { headers: { Range: 'bytes=1000-1004' } });
    const ranged = { status: r.status, range: r.headers.get('Content-Range'), bytes: [...new Uint8Array(await r.arrayBuffer())] };
    expect(ranged).toEqual({ status: 206, range: 'bytes 1000-1004/100000', bytes: [247, 248, 249, 250, 0] });
    const video = await page.evaluate(async () => {
      const v = document.getElementById('video') as HTMLVideoElement;
      v.src = (window as unknown as BridgeWindow).bridge.mediaUrl('dovira://video/sample');
      await new Promise((ok, fail) => {
        v.onloadedmetadata = ok;
        v.onerror = () => fail(new Error(`media error ${v.error?.code}`));
      });
      v.currentTime = 1.5;
      await new Promise((ok) => (v.onseeked = ok));
      return { duration: v.duration, time: v.currentTime, width: v.videoWidth };
    });
    expect(video.duration).toBeCloseTo(2, 1);
    expect(video.time).toBeCloseTo(1.5, 1);
    expect(video.width).toBe(160);
  });

  test('requests without the token, with a wrong one, a wrong Host or a foreign Origin reach nothing', async () => {
    const before = await page.evaluate(() => (window as unknown as BridgeWindow).bridge.call('Toy.Record'));
    expect(before).toBe(1);
    const cookie = (await browser.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const port = address.port;
    const goodHost = `127.0.0.1:${port}`;
    const call = JSON.stringify({ name: 'Toy.Record', args: [] });
    const cases: [string, Record<string, string>][] = [
      ['no token', { Host: goodHost }],
      ['wrong token', { Host: goodHost, Cookie: `dovira_token_${port}=${'0'.repeat(64)}` }],
      ['wrong Host', { Host: `attacker.example:${port}`, Cookie: cookie }],
      ['foreign Origin', { Host: goodHost, Cookie: cookie, Origin: 'http://attacker.example' }],
    ];
    for (const [name, headers] of cases) {
      const posted = await raw('POST', '/bridge/call', { ...headers, 'Content-Type': 'application/json' }, call);
      expect(posted.status, name).toBe(403);
      const got = await raw('GET', '/', headers);
      expect(got.status, name).toBe(403);
    }
    expect((await raw('GET', `/?token=${'f'.repeat(64)}`, { Host: goodHost })).status).toBe(403);

    // A foreign page in the same browser cannot call either: it has no cookie of ours to send.
    const foreign = await browser.newPage();
    foreign.setDefaultTimeout(120_000);
    await foreign.goto(`http://localhost:${port}/`).catch(() => undefined);
    const status = await foreign.evaluate(async (target) => {
      try {
        const r = await fetch(target, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"Toy.Record","args":[]}' });
        return r.status;
      } catch {
        return 'blocked';
      }
    }, `${address.origin}/bridge/call`);
    expect([403, 'blocked']).toContain(status);
    await foreign.close();

    const after = await page.evaluate(() => (window as unknown as BridgeWindow).bridge.call('Toy.Count'));
    expect(after).toBe(1);
  });
});
