// Importing through the real program in test mode: the page imports a local MP3 with an SRT,
// watches "ImportProgress" events on the bridge's event stream, and finds the source ready in
// the library with its segments.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { doviraBin, launchDovira, type Launched } from './launcher';

let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  media = mkdtempSync(join(tmpdir(), 'dovira-import-'));
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'sine=frequency=300:duration=3', '-c:a', 'libmp3lame', '-y', join(media, 'talk.mp3')]);
  expect(made.status, String(made.stderr)).toBe(0);
  writeFileSync(join(media, 'talk.srt'),
    '1\n00:00:00,000 --> 00:00:01,000\nHello there.\n\n2\n00:00:01,200 --> 00:00:02,500\nSee you soon.\n');
  dovira = await launchDovira();
  profile = mkdtempSync(join(tmpdir(), 'dovira-profile-'));
  browser = await chromium.launchPersistentContext(profile, {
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
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('importing local files', () => {
  test('an MP3 with an SRT reports its progress and ends ready in the library', async () => {
    const got = await page.evaluate(async ({ mp3, srt }) => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        return (await r.json()) as { result?: unknown; error?: string };
      };
      const events = new EventSource('/bridge/events');
      await new Promise((ok) => events.addEventListener('open', ok));
      const seen: { state: string; stage: string; title: string }[] = [];
      const done = new Promise<void>((ok, fail) => {
        events.addEventListener('message', (e: MessageEvent<string>) => {
          const m = JSON.parse(e.data) as { name: string; payload: { state: string; stage: string; title: string; error: string } };
          if (m.name !== 'ImportProgress') return;
          seen.push(m.payload);
          if (m.payload.state === 'done') ok();
          if (m.payload.state === 'failed') fail(new Error(m.payload.error));
        });
      });
      const started = await call('Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 });
      await done;
      events.close();
      const list = (await call('Library.List')).result as { title: string; status: string; segmentCount: number; kind: string }[];
      return { started: started.error ?? 'ok', last: seen[seen.length - 1], list };
    }, { mp3: join(media, 'talk.mp3'), srt: join(media, 'talk.srt') });
    expect(got.started).toBe('ok');
    expect(got.last).toMatchObject({ state: 'done', stage: 'ready' });
    expect(got.list).toHaveLength(1);
    expect(got.list[0]).toMatchObject({ status: 'ready' });
    expect(got.list[0].segmentCount).toBeGreaterThan(0);
  });
});
