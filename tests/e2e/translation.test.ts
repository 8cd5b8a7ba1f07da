// Translating a checked sentence through the real program in test mode: the page imports a
// source, checks its first sentence, adds a local-model profile pointing at a loopback fake of
// the model server, selects it, asks for the translation and then finds it in the cache.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { doviraBin, launchDovira, type Launched } from './launcher';

let dovira: Launched;
let profile: string;
let media: string;
let browser: BrowserContext;
let page: Page;
let fake: Server;
let fakePort = 0;
let chats = 0;
const langs = { source: 'en', target: 'zh-Hans' };

// Answers as a local model server does, for one installed model "llama3".
function fakeModelServer(): Server {
  const digest = 'a'.repeat(64);
  return createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const send = (v: unknown) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      switch (req.url) {
        case '/api/version':
          return send({ version: '0.5.7' });
        case '/api/tags':
          return send({ models: [{ name: 'llama3:latest', model: 'llama3:latest', digest, size: 4661224676, details: { format: 'gguf' } }] });
        case '/api/show':
          return send({ details: { format: 'gguf' }, model_info: { 'general.architecture': 'llama' }, capabilities: ['completion'] });
        case '/api/chat':
          chats++;
          return send({
            model: 'llama3', done: true, done_reason: 'stop',
            message: { role: 'assistant', content: JSON.stringify({ text: '你好', sourceLang: langs.source, targetLang: langs.target }) },
          });
        default:
          res.writeHead(404);
          res.end();
      }
    });
  });
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  media = mkdtempSync(join(tmpdir(), 'dovira-translate-'));
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'sine=frequency=300:duration=3', '-c:a', 'libmp3lame', '-y', join(media, 'talk.mp3')]);
  expect(made.status, String(made.stderr)).toBe(0);
  writeFileSync(join(media, 'talk.srt'),
    '1\n00:00:00,000 --> 00:00:01,000\nHello there.\n\n2\n00:00:01,200 --> 00:00:02,500\nSee you soon.\n');
  fake = fakeModelServer();
  await new Promise<void>((ok) => fake.listen(0, '127.0.0.1', ok));
  fakePort = (fake.address() as AddressInfo).port;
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
  await new Promise((ok) => (fake ? fake.close(ok) : ok(undefined)));
  for (const dir of [profile, media]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('translating a checked sentence', () => {
  test('the translation comes from the local model, then from the cache', async () => {
    const checked = await page.evaluate(async ({ mp3, srt }) => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        return (await r.json()) as { result?: any; error?: string };
      };
      const events = new EventSource('/bridge/events');
      await new Promise((ok) => events.addEventListener('open', ok));
      const done = new Promise<void>((ok, fail) => {
        events.addEventListener('message', (e: MessageEvent<string>) => {
          const m = JSON.parse(e.data) as { name: string; payload: { state: string; error: string } };
          if (m.name !== 'ImportProgress') return;
          if (m.payload.state === 'done') ok();
          if (m.payload.state === 'failed') fail(new Error(m.payload.error));
        });
      });
      await call('Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 });
      await done;
      events.close();
      const source = (await call('Library.List')).result[0];
      const segment = (await call('Library.Segments', source.id)).result[0];
      const submitted = await call('Practice.Submit', segment.id,
        { mode: 'full', input: segment.text, rate: 1, replays: 0, hintsUsed: 0, durationMs: 1500 });
      return { language: source.language as string, segment: segment as { id: string; text: string }, submitted };
    }, { mp3: join(media, 'talk.mp3'), srt: join(media, 'talk.srt') });
    expect(checked.submitted.error).toBeUndefined();
    langs.source = checked.language;
    const hash = createHash('sha256').update('dovira-segment-text-v1\n' + checked.segment.text).digest('hex');

    const got = await page.evaluate(async ({ endpoint, segmentId, attemptId, hash }) => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        return (await r.json()) as { result?: any; error?: string };
      };
      const added = await call('Translation.AddProfile', { name: 'Local', kind: 'ollama', endpoint, model: 'llama3' });
      const id = added.result?.id as string;
      const selected = await call('Translation.SelectProfile', id);
      const status = await call('Translation.Status');
      const query = { segmentId, checkedAttemptId: attemptId, sourceTextHash: hash };
      const before = await call('Translation.GetCached', query);
      const first = await call('Translation.Request', { ...query, requestId: 'req-1' });
      const cached = await call('Translation.GetCached', query);
      const tested = await call('Translation.Test', id);
      return { added: added.error ?? 'ok', selected: selected.error ?? 'ok', status, before, first, cached, tested };
    }, { endpoint: `http://127.0.0.1:${fakePort}`, segmentId: checked.segment.id,
      attemptId: checked.submitted.result.attemptId as string, hash });

    expect(got.added).toBe('ok');
    expect(got.selected).toBe('ok');
    expect(got.status.result).toMatchObject({ configured: true, reasonCode: '', cacheScope: 'session' });
    expect(got.before.result).toEqual({ found: false, result: null });
    expect(got.first.error).toBeUndefined();
    expect(got.first.result).toMatchObject({ text: '你好', cacheHit: false, requestId: 'req-1', segmentId: checked.segment.id });
    expect(got.cached.result.found).toBe(true);
    expect(got.cached.result.result).toMatchObject({ text: '你好', cacheHit: true, generatedAt: got.first.result.generatedAt });
    expect(got.tested.result).toMatchObject({ code: 'ok', profileRevision: 1 });
    expect(chats).toBe(1);
  });
});
