// A data folder copied to another place with `cp -a` and the old one removed: the program started
// on the copy (DOVIRA_DATA_DIR) opens a source imported before the copy, and it plays.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, doviraBin, goTo, launchDovira, openBrowser, type Launched } from './launcher';
import { importAndAnswer, makeMedia } from './seed';

const shots = join(buildDir, 'screenshots', 'moved-data');
let work: string;
let dovira: Launched | undefined;
let profile: string;
let browser: BrowserContext;
let page: Page;
let sourceId = '';

interface State { sourceId: string; playing: boolean }

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const r = await page.evaluate(async ({ name, args }) => {
    const res = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, args }) });
    return (await res.json()) as { result?: unknown; error?: string };
  }, { name, args });
  if (r.error) throw new Error(`${name}: ${r.error}`);
  return r.result as T;
}

beforeAll(async () => {
  expect(existsSync(doviraBin), `${doviraBin} (build first)`).toBe(true);
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'dovira-moved-'));
  const before = join(work, 'old-disk', 'data');
  const after = join(work, 'new-disk', 'data');
  mkdirSync(join(work, 'new-disk'));
  ({ browser, profile } = await openBrowser());
  page = await browser.newPage();
  page.setDefaultTimeout(120_000);

  dovira = await launchDovira({ dataDir: before });
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
  ({ sourceId } = await importAndAnswer(page, makeMedia(work, ['We sat by the harbour at dawn.', 'The ships left quietly.']), [null, null]));
  expect(await dovira.stop()).toBe(0);
  dovira = undefined;

  const copied = spawnSync('cp', ['-a', before, after], { encoding: 'utf8' });
  expect(copied.status, copied.stderr).toBe(0);
  rmSync(join(work, 'old-disk'), { recursive: true, force: true });

  dovira = await launchDovira({ dataDir: after });
  await page.goto(dovira.url.href);
  await page.locator('.rail').waitFor();
});

afterAll(async () => {
  await browser?.close();
  if (dovira) await dovira.stop();
  for (const dir of [profile, work]) if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('a copied data folder', () => {
  test('a source imported before the copy plays from the copy', async () => {
    await goTo(page, `/library/${sourceId}`);
    await page.locator('.ws-controls').waitFor({ timeout: 120_000 });
    await page.keyboard.press('k');
    await expect.poll(() => call<State>('Player.State'), { timeout: 120_000 })
      .toMatchObject({ sourceId, playing: true });
    await page.getByText('Playing', { exact: true }).waitFor({ state: 'attached' });
    expect(await page.getByText('Local data could not be read or saved.').count()).toBe(0);
    await page.screenshot({ path: join(shots, 'playing.png') });
    await page.keyboard.press('k');
    await expect.poll(() => call<State>('Player.State')).toMatchObject({ playing: false });
  });
});
