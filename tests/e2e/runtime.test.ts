// The real program in its test mode, through the launcher: the page calls a bound service
// through the real bridge and shows what came back; SIGTERM closes the runtime cleanly.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { doviraBin, launchDovira, type Launched } from './launcher';

let dovira: Launched;
let profile: string;
let browser: BrowserContext;
let page: Page;

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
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
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('the program in test mode', () => {
  test('the page reads a value that Settings.Get returned through the real bridge', async () => {
    // The page's own transport (a POST of the call), with no typed wrapper in between.
    const shown = await page.evaluate(async () => {
      const r = await fetch('/bridge/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: 'Settings.Get', args: [] }),
      });
      const reply = (await r.json()) as { result?: { reviewLimit: number; asrModel: string } };
      return `review limit ${reply.result?.reviewLimit}, model ${reply.result?.asrModel}`;
    });
    expect(shown).toBe('review limit 50, model base.en');
  });

  test('a change made through the bridge is read back, and a refused one keeps its coded text', async () => {
    const got = await page.evaluate(async () => {
      const call = async (name: string, ...args: unknown[]) => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name, args }),
        });
        return (await r.json()) as { result?: Record<string, unknown>; error?: string };
      };
      const current = (await call('Settings.Get')).result!;
      const updated = await call('Settings.Update', { ...current, reviewLimit: 7 });
      const refused = await call('Settings.Update', { ...current, rate: 2 });
      const after = (await call('Settings.Get')).result!;
      const secret = await call('Settings.SetSecret', 'Translation.DeepL', 'x');
      const stored = await call('Settings.SetSecret', 'ai.anthropic', 'sk-test');
      const has = await call('Settings.HasSecret', 'ai.anthropic');
      return { stored: stored.error ?? 'ok', has: has.result, updated: updated.error ?? 'ok', refused: refused.error, reviewLimit: after.reviewLimit, rate: after.rate, secret: secret.error };
    });
    expect(got).toEqual({
      stored: 'ok',
      has: true,
      updated: 'ok',
      refused: 'invalid.argument: Check the supplied values and try again.',
      reviewLimit: 7,
      rate: 1,
      secret: 'invalid.argument: Check the supplied values and try again.',
    });
  });

  test('SIGTERM closes the runtime: the program exits 0 and the next start opens the same data, also after SIGKILL', async () => {
    const data = mkdtempSync(join(tmpdir(), 'dovira-data-'));
    try {
      const first = await launchDovira({ dataDir: data });
      expect(await first.stop()).toBe(0);
      const second = await launchDovira({ dataDir: data });
      const output = second.output();
      expect(await second.stop()).toBe(0);
      expect(output).not.toMatch(/locked|store\./);

      // Killed outright: the next start still opens the data folder.
      const killed = await launchDovira({ dataDir: data });
      process.kill(killed.pid, 'SIGKILL');
      expect(await killed.stop()).toBe(null);
      const after = await launchDovira({ dataDir: data });
      expect(await after.stop()).toBe(0);
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  });

  test('a failed start prints its message with the code after it and exits non-zero; a second instance is refused', async () => {
    const data = mkdtempSync(join(tmpdir(), 'dovira-data-'));
    // The message leads its line; the code only follows it.
    const failure = async () => {
      const err = await launchDovira({ dataDir: data }).then(() => null, (e: Error) => e);
      expect(err?.message).toMatch(/^dovira exited with 1 /);
      return err!.message;
    };
    try {
      mkdirSync(join(data, 'dovira.db'));  // no database can open here
      expect(await failure()).toMatch(/^The database could not be upgraded\. \(store\.migrate\)$/m);
      rmSync(join(data, 'dovira.db'), { recursive: true });
      const first = await launchDovira({ dataDir: data });
      expect(await failure()).toMatch(/^Dovira is already running with this data folder\.[^\n]* \(store\.io\)$/m);
      expect(await first.stop()).toBe(0);
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  });
});
