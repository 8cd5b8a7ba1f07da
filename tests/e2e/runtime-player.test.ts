// The real program's Player object: a source stored in its data folder loads, a segment plays on
// SDL's dummy driver and its end arrives in the page as "PlayerSegmentEnded".
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchDovira, type Launched } from './launcher';

// One second of a 500 Hz tone, mono 16-bit PCM at 8 kHz.
function toneWav(): Buffer {
  const frames = 8000;
  const out = Buffer.alloc(44 + frames * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + frames * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(8000, 24);
  out.writeUInt32LE(16000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) out.writeInt16LE(Math.round(6000 * Math.sin((2 * Math.PI * 500 * i) / 8000)), 44 + i * 2);
  return out;
}

let work: string;
let dovira: Launched;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'dovira-runtime-player-'));
  const dataDir = join(work, 'data');
  // A first start makes the database; the source is then stored as an import leaves it.
  const first = await launchDovira({ dataDir });
  expect(await first.stop()).toBe(0);
  const job = join(dataDir, 'ingest', 'job1');
  mkdirSync(job, { recursive: true });
  const audio = toneWav();
  writeFileSync(join(job, 'audio.wav'), audio);
  const sha = createHash('sha256').update(audio).digest('hex');
  writeFileSync(
    join(job, 'job.json'),
    JSON.stringify({
      Version: 1,
      Assets: { audio: { Name: 'audio.wav', Size: audio.length, SHA256: sha } },
      Source: { ID: 'src1', AudioFormat: 'wav', DurationMs: 1000 },
    }),
  );
  const sql =
    `INSERT INTO source (id, kind, title, language, audio_path, audio_format, transcript_origin, status, duration_ms, created_at) ` +
    `VALUES ('src1', 'local', 'Tone', 'en', '${join(job, 'audio.wav')}', 'wav', 'file', 'ready', 1000, 1);` +
    `INSERT INTO segment (id, source_id, idx, start_ms, end_ms, text) VALUES ('seg1', 'src1', 0, 200, 600, 'A tone.');`;
  const put = spawnSync('sqlite3', [join(dataDir, 'dovira.db'), sql], { encoding: 'utf8' });
  expect(put.status, put.stderr).toBe(0);

  dovira = await launchDovira({ dataDir });
  browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(dovira.url.href);
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('runtime player', () => {
  test('a stored segment plays and its end reaches the page', async () => {
    // The page's own transports: calls are POSTed, events arrive on the event stream.
    const got = await page.evaluate(async () => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        const reply = (await r.json()) as { result?: unknown; error?: string };
        if (reply.error) throw new Error(reply.error);
        return reply.result;
      };
      const source = new EventSource('/bridge/events');
      await new Promise((ok) => source.addEventListener('open', ok));
      const ended = new Promise<unknown>((ok) => {
        source.addEventListener('message', (e: MessageEvent<string>) => {
          const m = JSON.parse(e.data) as { name: string; payload: unknown };
          if (m.name === 'PlayerSegmentEnded') ok(m.payload);
        });
      });
      await call('Player.Load', 'src1');
      await call('Player.PlaySegment', 'seg1', { rate: 1 });
      const result = { ended: await ended, state: await call('Player.State') };
      source.close();
      return result;
    });
    expect(got.ended).toEqual({ segmentId: 'seg1', loopCount: 1 });
    expect(got.state).toMatchObject({ sourceId: 'src1' });
  });
});
